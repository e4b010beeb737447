#include "impl/task_reports.h"

#include "base/event_sink.h"

namespace impl {

void ReportInstallStart() { base::ReportEvent("installer_install_start", {}); }

}  // namespace impl
