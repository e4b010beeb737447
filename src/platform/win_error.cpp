#include "platform/win_error.h"

namespace platform {
namespace {
thread_local WinError t_last_error = ERROR_SUCCESS;
}  // namespace

WinError GetLastError() { return t_last_error; }
void SetLastError(WinError code) { t_last_error = code; }

}  // namespace platform
