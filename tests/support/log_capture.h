#pragma once
// The program log of this test process: starts the logger as the program
// does, and reads back what was written. The logger runs once per case,
// so a test takes at most one capture; the destructor stops the logger when
// the test did not read the log.
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class LogCapture {
 public:
  // Starts the logger under `program_name` (the log file's name).
  explicit LogCapture(std::string_view program_name = "pelrin_install");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Stops the logger (everything queued is written) and returns the file.
  [[nodiscard]] std::string StopAndRead();
  // The same, as lines without their newlines.
  [[nodiscard]] std::vector<std::string> StopAndReadLines();
  // The lines that hold `text`.
  [[nodiscard]] std::vector<std::string> StopAndReadLinesWith(std::string_view text);

 private:
  bool stopped_ = false;
};

}  // namespace test_support
