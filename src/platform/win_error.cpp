/*
 * Maps a POSIX errno and the context of the failed call to a Windows result code by scanning one
 * ordered table. Rows tied to a context come first, so they shadow the kAny row of the same errno.
 * An errno with no matching row falls back to a code chosen by context.
 */
#include "platform/win_error.h"

#include <cerrno>

namespace platform {
namespace {

// One row of the table: it matches when err is equal and its context is either the call's context
// or kAny.
struct ErrnoRule {
  int err;
  ErrnoContext context;  // kAny: applies unless a rule of the call's context matches first
  WinError error;
};

// Context rules first: the first matching row wins.
constexpr ErrnoRule kErrnoRules[] = {
    {ENOENT, ErrnoContext::kCreateFile, ERROR_PATH_NOT_FOUND},
    {EIO, ErrnoContext::kWriteFile, ERROR_WRITE_FAULT},
    {ENOSPC, ErrnoContext::kNamedObject, ERROR_NOT_ENOUGH_MEMORY},
    {EINVAL, ErrnoContext::kNamedObject, ERROR_INVALID_NAME},
    {ENAMETOOLONG, ErrnoContext::kNamedObject, ERROR_INVALID_NAME},

    {0, ErrnoContext::kAny, ERROR_SUCCESS},
    {ENOENT, ErrnoContext::kAny, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ErrnoContext::kAny, ERROR_PATH_NOT_FOUND},
    {EMFILE, ErrnoContext::kAny, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ErrnoContext::kAny, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ErrnoContext::kAny, ERROR_ACCESS_DENIED},
    {EPERM, ErrnoContext::kAny, ERROR_ACCESS_DENIED},
    {EROFS, ErrnoContext::kAny, ERROR_ACCESS_DENIED},
    {EBADF, ErrnoContext::kAny, ERROR_INVALID_HANDLE},
    {ENOMEM, ErrnoContext::kAny, ERROR_NOT_ENOUGH_MEMORY},
    {ENOEXEC, ErrnoContext::kAny, ERROR_BAD_EXE_FORMAT},
    {EEXIST, ErrnoContext::kAny, ERROR_ALREADY_EXISTS},
    {EINVAL, ErrnoContext::kAny, ERROR_INVALID_PARAMETER},
    {ENAMETOOLONG, ErrnoContext::kAny, ERROR_FILENAME_EXCED_RANGE},
    {EISDIR, ErrnoContext::kAny, ERROR_DIRECTORY},
    {ENOTEMPTY, ErrnoContext::kAny, ERROR_DIR_NOT_EMPTY},
    {ENOSPC, ErrnoContext::kAny, ERROR_DISK_FULL},
    {EDQUOT, ErrnoContext::kAny, ERROR_DISK_FULL},
    {EBUSY, ErrnoContext::kAny, ERROR_BUSY},
    {ETXTBSY, ErrnoContext::kAny, ERROR_BUSY},
    {ETIMEDOUT, ErrnoContext::kAny, ERROR_TIMEOUT},
};

// What an unlisted errno becomes.
WinError Fallback(ErrnoContext context) {
  // An unlisted errno gives ERROR_WRITE_FAULT while writing and ERROR_GEN_FAILURE anywhere else.
  return context == ErrnoContext::kWriteFile ? ERROR_WRITE_FAULT : ERROR_GEN_FAILURE;
}

}  // namespace

WinError WinErrorFromErrno(int err, ErrnoContext context) {
  for (const ErrnoRule& rule : kErrnoRules) {
    // Order decides the result. ENOENT in kCreateFile hits its context row (ERROR_PATH_NOT_FOUND)
    // before the kAny row (ERROR_FILE_NOT_FOUND). ENOSPC in kWriteFile has no context row, so it
    // gets ERROR_DISK_FULL.
    if (rule.err == err && (rule.context == context || rule.context == ErrnoContext::kAny)) return rule.error;
  }
  return Fallback(context);
}

}  // namespace platform
