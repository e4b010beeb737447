/*
 * Starts the shared Logger in append mode for one test and reads its file back. Every read stops
 * the logger first so that queued lines reach the file, then maps the log's path to a host path,
 * and gives empty text when that mapping fails.
 */
#include "support/log_capture.h"

#include <ios>
#include <sstream>

#include "base/logger.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace test_support {

LogCapture::LogCapture(std::string_view program_name) { Logger::Instance().Start(program_name, std::ios::app); }

LogCapture::~LogCapture() {
  if (!stopped_) Logger::Instance().Stop();
}

std::string LogCapture::StopAndRead() {
  Logger::Instance().Stop();
  // Set so that the destructor does not stop the logger a second time.
  stopped_ = true;
  const auto host = platform::ToHostPath(Logger::Instance().log_path());
  return host ? ReadFile(*host) : std::string();
}

std::vector<std::string> LogCapture::StopAndReadLines() {
  std::istringstream in(StopAndRead());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> LogCapture::StopAndReadLinesWith(std::string_view text) {
  std::vector<std::string> found;
  for (std::string& line : StopAndReadLines()) {
    if (line.find(text) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

}  // namespace test_support
