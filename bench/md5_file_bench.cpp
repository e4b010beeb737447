// FileMd5Hex over one host file, timed.
//   md5_file_bench <host file>
// Prints the digest in lower case (as md5sum does) and the seconds taken.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/md5.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  const WString path = platform::ToWindowsPath(std::filesystem::absolute(argv[1]));
  const auto t0 = std::chrono::steady_clock::now();
  std::string digest = FileMd5Hex(path);
  const auto t1 = std::chrono::steady_clock::now();
  for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::printf("%s %.3f\n", digest.c_str(), std::chrono::duration<double>(t1 - t0).count());
  return digest == "null" ? 1 : 0;
}
