#pragma once
// A real nginx on a loopback port for download tests: a generated
// configuration in a temporary folder, run in the foreground as a child of
// the test (no master process, so it stays this user's), stopped with the
// object. Its access log records status, body bytes and the Range asked for.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace teemo_test {

struct AccessLogLine {
  int status = 0;
  int64_t body_bytes = 0;
  std::string args;   // the query string, empty when none
  std::string range;  // empty when none
};

class NginxServer {
 public:
  // `rate_limit`: nginx's limit_rate per request ("0" for none, "2m" ...).
  explicit NginxServer(const std::string& rate_limit = "0");
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // True once nginx accepts connections.
  bool Start();
  std::string Url(const std::string& name) const;
  std::filesystem::path WebRoot() const { return dir_.path() / "www"; }
  std::vector<AccessLogLine> AccessLog() const;
  // Body bytes served to requests whose query string is `args`.
  int64_t BodyBytesFor(const std::string& args) const;

 private:
  test_support::TempDir dir_{"nginx"};
  std::string rate_limit_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace teemo_test
