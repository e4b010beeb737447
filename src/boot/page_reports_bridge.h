#pragma once
// Joins the windows' page and card events to the reporting layer's
// catalogue: the windows sit below that layer and call it through
// wrapper::GetPageReports(). Start-up installs the bridge once, after the
// reporter is initialised.
namespace boot {

void InstallPageReports();

}  // namespace boot
