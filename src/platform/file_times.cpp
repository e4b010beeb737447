/*
 * Converts the Windows path to a host path and asks statx for both birth and change times. The
 * birth time wins when the file system reports one.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/paths.h"

namespace platform {

std::optional<int64_t> GetFileCreationTime(WStringView windows_path) {
  const auto host = ToHostPath(windows_path);
  if (!host) return std::nullopt;
  struct statx info {};
  if (::statx(AT_FDCWD, host->c_str(), 0, STATX_BTIME | STATX_CTIME, &info) != 0) return std::nullopt;
  // stx_mask tells which of the requested times the file system actually filled in.
  if ((info.stx_mask & STATX_BTIME) != 0) return static_cast<int64_t>(info.stx_btime.tv_sec);
  if ((info.stx_mask & STATX_CTIME) != 0) return static_cast<int64_t>(info.stx_ctime.tv_sec);
  return std::nullopt;
}

}  // namespace platform
