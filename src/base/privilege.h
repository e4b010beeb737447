#pragma once
// Elevation, privileges and the security attributes of the program's named
// objects.
#include "platform/security.h"
#include "platform/wide.h"

// Whether the process runs elevated: started as root, also when it has since
// given up root for the user it runs for (platform::StartedElevated).
bool IsProcessElevated();

// Enables or disables one privilege of the process token; false when the
// token cannot be opened or the name is not a privilege.
bool EnablePrivilege(bool enable, const WChar* privilege_name);

// The one attributes object every named object of the program is created
// with: objects only their owner may open (the user the program runs for).
// The same pointer on every call; null when building it failed.
platform::SECURITY_ATTRIBUTES* NullDaclSecurityAttributes();
