#pragma once
// The analytics events the task model reports. Every event of this library
// leaves through here, so that moving to another reporting hook changes one
// file. Any thread; never fails towards the caller.
namespace impl {

// "installer_install_start".
void ReportInstallStart();

}  // namespace impl
