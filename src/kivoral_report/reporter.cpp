#include "kivoral_report/reporter.h"

namespace kivoral_report {

Reporter& Reporter::GetInstance() {
  static Reporter* const instance = new Reporter();  // used until exit, also by late threads
  return *instance;
}

void Reporter::Report(const std::string& event, const ReportParams& params) { base::RecordEvent(event, params); }

std::vector<std::pair<std::string, ReportParams>> Reporter::RecentEvents() const { return base::RecentEvents(); }

}  // namespace kivoral_report
