#pragma once
// The installer's event reporter: events are a name and text parameters.
//
// Until the analytics SDK is part of the program, Report writes each event
// to the log and keeps the last kKeptEvents of them in memory, where
// RecentEvents shows them. Thread-safe; one instance per process.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kivoral_report {

using ReportParams = std::map<std::string, std::string>;

class Reporter {
 public:
  static Reporter& Instance();

  void Report(const std::string& event, const ReportParams& params);

  // The events reported so far (at most kKeptEvents, the newest last).
  std::vector<std::pair<std::string, ReportParams>> RecentEvents() const;

  static constexpr std::size_t kKeptEvents = 256;

 private:
  Reporter() = default;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, ReportParams>> events_;
};

// The event "installer_disk_confirm" with the given pairs.
void ReportDiskConfirm(const ReportParams& params);

}  // namespace kivoral_report
