#pragma once
// Whether the backend request trace is on: the REG_QWORD value
// DEV_enable_backend_debug under the product's base key in
// HKEY_LOCAL_MACHINE is 1. Read once per process (thread-safe); later changes
// take effect at the next start.
namespace web_client {

bool BackendTraceEnabled();

// Tests only: the next BackendTraceEnabled reads the value again, as the
// first call of a new process does. Any thread.
void ForgetBackendTraceSwitchForTesting();

}  // namespace web_client
