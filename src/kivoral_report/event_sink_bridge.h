#pragma once
// Where the events of the layers below the reporting layer come in: they
// report through base::ReportEvent with their own keys, and start-up makes
// ReportLowerLayerEvent its sink. Catalogue events get the installer
// parameters (and "ry_error" of a refused device its check keys), exactly as
// the catalogue functions give them; the events the catalogue leaves bare
// ("env_status", "installer_crash", "auto_continue_install") go on as they
// are.
//
// Any thread.
#include <string>

#include "kivoral_report/reporter.h"

namespace kivoral_report {

void ReportLowerLayerEvent(const std::string& event, const ReportParams& params);

// Makes ReportLowerLayerEvent the sink of base::ReportEvent. Start-up, once,
// before other threads run.
void InstallEventSink();

// Makes the catalogue functions (install_flow_events.h, error_report.h) the
// base::Catalogue() of the layers below. Start-up, once, before other
// threads run.
void InstallReportCatalogue();

}  // namespace kivoral_report
