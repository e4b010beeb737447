#pragma once
// Where the events of the layers below the reporting layer come in. The
// catalogue's install-flow and error events reach the catalogue functions
// themselves through base::Catalogue() (InstallReportCatalogue). Every other
// event is reported through base::ReportEvent with its own keys, and
// start-up makes ReportLowerLayerEvent its sink: such an event gets the
// installer parameters (and a "ry_error" of a refused device its check
// keys), as the catalogue functions give them; the events the catalogue
// leaves bare ("env_status", "installer_crash", "auto_continue_install") go
// on as they are.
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
