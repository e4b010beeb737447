// The local test backend as a program: serves until SIGINT or SIGTERM.
//   pelrin_test_backend --state-dir DIR [--port N] [--static DIR]
//                       [--generated /url/path=BYTES]... [--manifest FILE]
//                       [--installer FILE] [--rate BYTES_PER_SECOND]
//                       [--collector-key PEM_FILE [--collector-port N]]
// Writes DIR/ca.pem (the CA to trust) and DIR/port (the port it listens on),
// prints the base URL on standard output, and writes DIR/ready once every
// route is in place; it logs every request as it arrives to DIR/requests.log
// ("<method> <path> <Range header or ->"). It answers the device-condition request with full
// capability, the recall request with a support-group configuration, the
// app-detail request with one demo app and, given a manifest, the
// component-list request with the manifest's list, whose component archives
// it builds first (DIR/components, the completed list in
// DIR/listed_manifest.json; see README.md beside this file). The
// installer-policy request offers FILE (served at /files/PelrinInstaller.exe
// with its MD5) as the newer installer when --installer names one, and no
// update otherwise. --rate bounds how fast files are served. With
// --collector-key it also runs the analytics collector, writes its port to
// DIR/collector_port and prints "collector 127.0.0.1:PORT"; when it stops it
// writes the events it decoded to DIR/collected_events, one line each,
// "<seq> <event code> <parameters as one JSON object>", in the order the
// sender made them (its "seq").
#include <openssl/evp.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_backend/backend_api.h"
#include "test_backend/component_archives.h"
#include "test_backend/collector.h"
#include "test_backend/test_backend.h"
#include "platform/json_input.h"

// Under AddressSanitizer, freed memory held back to catch use after free
// makes every chunk of a multi-GiB download fresh memory; the program's
// in-process use by tests keeps that check.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// Builds the manifest's archives and writes the list with their MD5, size
// and URL path to `listed`.
bool BuildArchives(const std::string& manifest, const std::string& state_dir, test_backend::TestBackend& backend,
                   const std::filesystem::path& listed, std::string* error) {
  std::ifstream in(manifest, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json list;
  try {
    list = platform::ParseJson(text.str());
  } catch (const nlohmann::json::exception& e) {
    *error = std::string("the manifest is not JSON: ") + e.what();
    return false;
  }
  const std::filesystem::path manifest_dir = std::filesystem::absolute(manifest).parent_path();
  if (!test_backend::BuildComponentArchives(list, manifest_dir, state_dir, backend, error)) return false;
  std::ofstream out(listed, std::ios::binary | std::ios::trunc);
  out << list.dump(2);
  if (!out) *error = "cannot write " + listed.string();
  return static_cast<bool>(out);
}

int Usage() {
  fprintf(stderr,
          "usage: pelrin_test_backend --state-dir DIR [--port N] [--static DIR]"
          " [--generated /url/path=BYTES]... [--manifest FILE] [--installer FILE] [--rate BYTES_PER_SECOND]"
          " [--collector-key PEM_FILE [--collector-port N]]\n");
  return 2;
}

// The decoded events, ordered by their sender's sequence number.
void WriteCollectedEvents(const test_backend::Collector& collector, const std::string& file) {
  struct Line {
    long long seq = -1;
    std::string code;
    std::string params;
  };
  std::vector<Line> lines;
  for (const test_backend::CollectedRequest& request : collector.Requests()) {
    for (const test_backend::CollectedEvent& event : request.events) {
      Line line{-1, event.event_code, {}};
      nlohmann::json params = nlohmann::json::object();
      for (const auto& [key, value] : event.params) {
        if (key == "seq") line.seq = std::atoll(value.c_str());
        params[key] = value;
      }
      line.params = params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      lines.push_back(std::move(line));
    }
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.seq < b.seq; });
  std::ofstream out(file);
  for (const Line& line : lines) out << line.seq << ' ' << line.code << ' ' << line.params << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::string state_dir;
  std::string static_dir;
  std::string manifest;
  std::string installer;
  int port = 0;
  uint64_t rate = 0;
  std::string collector_key_file;
  int collector_port = 0;
  std::vector<std::pair<std::string, uint64_t>> generated;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--state-dir") {
      state_dir = argv[++i];
    } else if (arg == "--port") {
      port = std::atoi(argv[++i]);
    } else if (arg == "--collector-key") {
      collector_key_file = argv[++i];
    } else if (arg == "--collector-port") {
      collector_port = std::atoi(argv[++i]);
    } else if (arg == "--static") {
      static_dir = argv[++i];
    } else if (arg == "--installer") {
      installer = argv[++i];
    } else if (arg == "--rate") {
      char* end = nullptr;
      rate = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0') return Usage();
    } else if (arg == "--manifest") {
      manifest = argv[++i];
    } else if (arg == "--generated") {
      const std::string spec = argv[++i];
      const size_t eq = spec.rfind('=');
      if (eq == std::string::npos || spec.empty() || spec[0] != '/') return Usage();
      char* end = nullptr;
      const unsigned long long bytes = std::strtoull(spec.c_str() + eq + 1, &end, 10);
      if (end == spec.c_str() + eq + 1 || *end != '\0') return Usage();
      generated.emplace_back(spec.substr(0, eq), bytes);
    } else {
      return Usage();
    }
  }
  if (state_dir.empty() || port < 0 || port > 65535) return Usage();

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(state_dir) / "ready", ec);
  }
  test_backend::TestBackend backend;
  if (!static_dir.empty()) backend.AddHostDirectory(static_dir);
  for (const auto& [path, bytes] : generated) backend.AddGeneratedFile(path, bytes);
  test_backend::AddDeviceConditionRoute(backend, test_backend::DefaultDeviceConditionAnswer());
  test_backend::AddRecallRoute(backend, test_backend::DefaultRecallAnswer());
  test_backend::AddAppDetailRoutes(backend, test_backend::DefaultAppDetailAnswer());
  // Uploaded diagnosis archives are kept below the state folder.
  test_backend::AddLogUploadRoute(backend, std::filesystem::path(state_dir) / "uploads", test_backend::CannedAnswer(200, R"({"code":0})"));
  backend.SetFileRateLimit(rate);
  backend.SetRequestLog(std::filesystem::path(state_dir) / "requests.log");
  if (!backend.Start(state_dir, port)) return 1;
  if (installer.empty()) {
    test_backend::AddInstallerPolicyRoute(backend, test_backend::InstallerPolicyAnswer(0, "", ""));
  } else {
    std::ifstream in(installer, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const std::string content = bytes.str();
    if (!in || EVP_Digest(content.data(), content.size(), digest, &len, EVP_md5(), nullptr) != 1) {
      fprintf(stderr, "test_backend: cannot read %s\n", installer.c_str());
      backend.Stop();
      return 1;
    }
    std::string md5;
    for (unsigned int k = 0; k < len; ++k) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", digest[k]);
      md5 += hex;
    }
    backend.AddFile("/files/PelrinInstaller.exe", content);
    test_backend::AddInstallerPolicyRoute(
        backend, test_backend::InstallerPolicyAnswer(1, backend.BaseUrl() + "/files/PelrinInstaller.exe", md5));
  }
  if (!manifest.empty()) {
    std::string error;
    const std::filesystem::path listed = std::filesystem::path(state_dir) / "listed_manifest.json";
    if (!BuildArchives(manifest, state_dir, backend, listed, &error)) {
      fprintf(stderr, "test_backend: %s\n", error.c_str());
      backend.Stop();
      return 1;
    }
    const auto list = test_backend::LoadComponentManifest(listed, backend.BaseUrl(), &error);
    if (!list) {
      fprintf(stderr, "test_backend: %s\n", error.c_str());
      backend.Stop();
      return 1;
    }
    test_backend::AddComponentListRoute(backend, test_backend::ComponentListAnswer(*list));
  }
  printf("%s\n", backend.BaseUrl().c_str());
  std::unique_ptr<test_backend::Collector> collector;
  if (!collector_key_file.empty()) {
    std::ifstream key_in(collector_key_file, std::ios::binary);
    std::ostringstream key;
    key << key_in.rdbuf();
    collector = std::make_unique<test_backend::Collector>(key.str());
    if (!key_in || collector_port < 0 || collector_port > 65535 || !collector->Start(collector_port)) return 1;
    std::ofstream(state_dir + "/collector_port") << collector->port();
    printf("collector 127.0.0.1:%d\n", collector->port());
  }
  fflush(stdout);
  // Written last: whoever waits for it finds every route in place.
  std::ofstream(state_dir + "/ready") << backend.BaseUrl() << "\n";
  while (!g_stop) pause();
  if (collector) {
    collector->Stop();
    WriteCollectedEvents(*collector, state_dir + "/collected_events");
  }
  backend.Stop();
  return 0;
}
