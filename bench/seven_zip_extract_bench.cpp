// ExtractSevenZip of one archive into a fresh folder, timed.
//   seven_zip_extract_bench <archive> <target folder>
// Prints the seconds taken; fails when the extraction fails.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/seven_zip.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <archive> <target folder>\n", argv[0]);
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const platform::ExtractResult result = platform::ExtractSevenZip(argv[1], argv[2]);
  const auto t1 = std::chrono::steady_clock::now();
  if (!result.ok()) {
    std::fprintf(stderr, "extraction failed: %d %s\n", result.error_code, result.message.c_str());
    return 1;
  }
  std::printf("%.3f\n", std::chrono::duration<double>(t1 - t0).count());
  return 0;
}
