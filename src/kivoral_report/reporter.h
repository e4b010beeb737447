#pragma once
// The installer's event reporter: events are a name and text parameters.
//
// Layers below this one report through base::ReportEvent; start-up calls
// InstallEventSink once, so that their events reach Reporter::Report.
//
// Until the analytics SDK is part of the program, Report records each event
// the way base::RecordEvent does (the log, and the last kKeptEvents events in
// memory, where RecentEvents shows them). Thread-safe; one instance per
// process.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/event_sink.h"

namespace kivoral_report {

using ReportParams = base::EventParams;

class Reporter {
 public:
  static Reporter& GetInstance();

  void Report(const std::string& event, const ReportParams& params);

  // The events reported so far (at most kKeptEvents, the newest last).
  [[nodiscard]] std::vector<std::pair<std::string, ReportParams>> RecentEvents() const;

  static constexpr std::size_t kKeptEvents = base::kKeptEvents;

 private:
  Reporter() = default;
};

}  // namespace kivoral_report
