#include "kivoral_report/reporter.h"

namespace kivoral_report {

Reporter& Reporter::Instance() {
  static Reporter* const instance = new Reporter();  // used until exit, also by late threads
  return *instance;
}

void Reporter::Report(const std::string& event, const ReportParams& params) { base::RecordEvent(event, params); }

std::vector<std::pair<std::string, ReportParams>> Reporter::RecentEvents() const { return base::RecentEvents(); }

void InstallEventSink() {
  base::SetEventSink(
      [](const std::string& event, const base::EventParams& params) { Reporter::Instance().Report(event, params); });
}

}  // namespace kivoral_report
