#include "impl/task_reports.h"

#include "kivoral_report/reporter.h"

namespace impl {

void ReportInstallStart() { kivoral_report::Reporter::Instance().Report("installer_install_start", {}); }

}  // namespace impl
