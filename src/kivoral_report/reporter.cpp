#include "kivoral_report/reporter.h"

#include <nlohmann/json.hpp>

#include "base/logger.h"

namespace kivoral_report {

Reporter& Reporter::Instance() {
  static Reporter* const instance = new Reporter();  // used until exit, also by late threads
  return *instance;
}

void Reporter::Report(const std::string& event, const ReportParams& params) {
  LogFormat("report {} {}")(event, nlohmann::json(params).dump(-1, ' ', false,
                                                               nlohmann::json::error_handler_t::replace));
  std::lock_guard lock(mutex_);
  if (events_.size() == kKeptEvents) events_.erase(events_.begin());
  events_.emplace_back(event, params);
}

std::vector<std::pair<std::string, ReportParams>> Reporter::RecentEvents() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void ReportDiskConfirm(const ReportParams& params) { Reporter::Instance().Report("installer_disk_confirm", params); }

}  // namespace kivoral_report
