/*
 * Table-driven check of WinErrorFromErrno: the same errno maps to different Windows codes
 * depending on the ErrnoContext, and a context rule wins over the general one. An errno with no
 * rule becomes ERROR_GEN_FAILURE, or ERROR_WRITE_FAULT in the write context.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/win_error.h"

namespace {

using platform::ErrnoContext;

TEST(WinErrorFromErrno, ContextRulesComeBeforeTheGeneralOnes) {
  // Each row is one input pair and the code it must give.
  struct Case {
    int err;
    ErrnoContext context;
    platform::WinError expected;
  } cases[] = {
      {0, ErrnoContext::kAny, platform::ERROR_SUCCESS},
      {ENOENT, ErrnoContext::kAny, platform::ERROR_FILE_NOT_FOUND},
      {ENOENT, ErrnoContext::kCreateFile, platform::ERROR_PATH_NOT_FOUND},  // the folder is missing
      {ENOENT, ErrnoContext::kNamedObject, platform::ERROR_FILE_NOT_FOUND},
      {EACCES, ErrnoContext::kWriteFile, platform::ERROR_ACCESS_DENIED},
      {ENOSPC, ErrnoContext::kWriteFile, platform::ERROR_DISK_FULL},
      {ENOSPC, ErrnoContext::kNamedObject, platform::ERROR_NOT_ENOUGH_MEMORY},
      {EIO, ErrnoContext::kAny, platform::ERROR_GEN_FAILURE},
      {EIO, ErrnoContext::kWriteFile, platform::ERROR_WRITE_FAULT},
      {EINVAL, ErrnoContext::kAny, platform::ERROR_INVALID_PARAMETER},
      {EINVAL, ErrnoContext::kNamedObject, platform::ERROR_INVALID_NAME},
      {ENAMETOOLONG, ErrnoContext::kAny, platform::ERROR_FILENAME_EXCED_RANGE},
      {EPIPE, ErrnoContext::kAny, platform::ERROR_GEN_FAILURE},       // unlisted
      {EPIPE, ErrnoContext::kWriteFile, platform::ERROR_WRITE_FAULT},  // unlisted while writing
  };
  for (const Case& c : cases) {
    // The enum class has no stream operator, so the context is printed as its integer.
    EXPECT_EQ(platform::WinErrorFromErrno(c.err, c.context), c.expected)
        << "errno " << c.err << " context " << static_cast<int>(c.context);
  }
}

}  // namespace
