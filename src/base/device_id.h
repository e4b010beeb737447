#pragma once
// The analytics device id that backend requests and the local stores use.
// The analytics SDK owns it; the program's start-up hands it down as a
// provider, so that the layers below the SDK never include it. Tests set a
// provider in their fixture.
//
// Threading: any thread. The provider must be thread-safe and never throw.
#include <functional>
#include <string>

namespace base {

using DeviceIdProvider = std::function<std::string()>;

// Installs the provider; an empty function removes it.
void SetDeviceIdProvider(DeviceIdProvider provider);

// The provider's id; empty while no provider is installed.
[[nodiscard]] std::string DeviceId();

// The id of the device-identity library, handed down the same way; empty
// while no provider is installed or the library has none.
void SetIdentityLibraryIdProvider(DeviceIdProvider provider);
[[nodiscard]] std::string IdentityLibraryId();

}  // namespace base
