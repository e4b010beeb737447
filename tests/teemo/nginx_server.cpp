/*
 * Runs a real nginx for the download tests and reads back what it served. Start picks a free
 * loopback port, writes a configuration that keeps every file nginx touches inside the temporary
 * folder, spawns nginx and polls until the port accepts a connection. Start must run first: Url
 * uses the port it chose. AccessLog parses the access log in the custom format that the
 * configuration defines, and BodyBytesFor sums one query string's bytes from it. The destructor
 * sends SIGTERM to the child and reaps it, unless it was never spawned or has already been reaped.
 */
#include "teemo/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace teemo_test {
namespace {

// Binds to port 0 on loopback so the kernel assigns a free port, reads that port back with
// getsockname, then closes the socket so nginx can bind it. Returns 0 if bind or getsockname
// fails.
int FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

bool Accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A successful connect means nginx is listening on the port.
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

NginxServer::NginxServer(const std::string& rate_limit) : rate_limit_(rate_limit) {}

NginxServer::~NginxServer() {
  // pid_ is -1 when the spawn failed or when Start has already reaped an exited child, so no other
  // process is signalled. waitpid reaps the child so it does not linger as a zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool NginxServer::Start() {
  const auto d = dir_.path();
  std::filesystem::create_directories(d / "www");
  std::filesystem::create_directories(d / "tmp");
  port_ = FreeLoopbackPort();
  std::ofstream conf(d / "nginx.conf");
  // daemon off and master_process off keep the spawned process itself serving, so pid_ is the
  // process to stop. The bytes log format must match the field order that AccessLog parses.
  conf << "daemon off;\nmaster_process off;\npid " << (d / "nginx.pid").string() << ";\n"
       << "error_log " << (d / "error.log").string() << " warn;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n"
       << "  log_format bytes '$status $body_bytes_sent \"$args\" \"$http_range\"';\n"
       << "  access_log " << (d / "access.log").string() << " bytes;\n"
       << "  client_body_temp_path " << (d / "tmp").string() << ";\n"
       << "  proxy_temp_path " << (d / "tmp").string() << ";\n"
       << "  fastcgi_temp_path " << (d / "tmp").string() << ";\n"
       << "  uwsgi_temp_path " << (d / "tmp").string() << ";\n"
       << "  scgi_temp_path " << (d / "tmp").string() << ";\n"
       << "  sendfile on;\n"
       << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << (d / "www").string() << ";\n"
       << "    location / { limit_rate " << rate_limit_ << "; }\n  }\n}\n";
  conf.close();
  const std::string prefix = d.string() + "/";
  const std::string conf_path = (d / "nginx.conf").string();
  const std::string err = (d / "error.log").string();
  // -p and -e point the prefix and the early error log into the folder before the configuration is
  // read.
  std::vector<std::string> args = {"nginx", "-p", prefix, "-c", conf_path, "-e", err};
  std::vector<char*> argv;
  // posix_spawnp takes non-const char* arguments; args must outlive argv because argv points into
  // its strings.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 10 ms for up to 30 s. A child that exits early is reaped and pid_ is reset. On
  // timeout pid_ is kept, so the destructor still stops the process.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string NginxServer::Url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::vector<AccessLogLine> NginxServer::AccessLog() const {
  std::vector<AccessLogLine> lines;
  std::ifstream in(dir_.path() / "access.log");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    AccessLogLine l;
    // A line looks like 206 1048576 "run=2" "bytes=0-1048575": status and body bytes are read
    // first, and rest holds the two quoted fields.
    s >> l.status >> l.body_bytes >> std::ws;
    std::string rest;
    std::getline(s, rest);
    // "<args>" "<range>", nginx writes "-" for an empty value.
    const size_t mid = rest.find("\" \"");
    // For rest = "-" "bytes=0-0" (15 chars), mid is 2, args = substr(1, 1) = -, and range =
    // substr(5, 9) = bytes=0-0. The size check makes sure a closing quote follows. A line that
    // does not match still yields an entry, with empty args and range.
    if (mid != std::string::npos && rest.size() >= mid + 4) {
      l.args = rest.substr(1, mid - 1);
      l.range = rest.substr(mid + 3, rest.size() - mid - 4);
    }
    if (l.args == "-") l.args.clear();
    if (l.range == "-") l.range.clear();
    lines.push_back(l);
  }
  return lines;
}

// Rereads the whole log on each call. Because - is mapped to empty, passing "" sums the requests
// that had no query string.
int64_t NginxServer::BodyBytesFor(const std::string& args) const {
  int64_t sum = 0;
  for (const auto& line : AccessLog()) {
    if (line.args == args) sum += line.body_bytes;
  }
  return sum;
}

}  // namespace teemo_test
