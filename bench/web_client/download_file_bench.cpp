// One DownloadToFile, timed.
//   download_file_bench <url> <host file>
// Prints the HTTP status, the error code and the seconds taken. Trusts the
// CA that $PELRIN_CA_FILE names.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/paths.h"
#include "web_client/curl_request.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <url> <file>\n", argv[0]);
    return 2;
  }
  const WString path = platform::ToWindowsPath(std::filesystem::absolute(argv[2]));
  const auto t0 = std::chrono::steady_clock::now();
  const HttpResult r = web_client::curl::DownloadToFile(argv[1], path, 0);
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("%d %d %.3f\n", r.http_code, r.error_code,
              std::chrono::duration<double>(t1 - t0).count());
  return r.error_code == 0 && r.http_code == 200 ? 0 : 1;
}
