/*
 * Keeps one error code per thread, starting at zero, for GetLastError.
 */
#include "platform/last_error.h"

namespace platform {
namespace {
thread_local DWORD t_last_error = 0;
}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

}  // namespace platform
