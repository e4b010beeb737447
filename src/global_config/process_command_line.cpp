/*
 * Rebuilds this process's arguments from the NUL-separated /proc/self/cmdline, then joins and
 * splits them by Windows quoting rules, so the result matches what a Windows program would parse.
 */
#include "global_config/process_command_line.h"

#include <fstream>
#include <iterator>
#include <string>

#include "platform/command_line.h"

std::vector<WString> GetProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<WString> argv;
  size_t start = 0;
  // Each NUL ends one argument; the last NUL moves start to raw.size(), so "a\0b\0" gives two
  // arguments and no empty third.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    argv.push_back(platform::FromUtf8(std::string_view(raw).substr(start, end - start)));
    start = end + 1;
  }
  if (argv.empty()) return argv;
  return platform::SplitCommandLine(platform::JoinCommandLine(argv));
}
