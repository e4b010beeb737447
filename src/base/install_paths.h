#pragma once
// Text operations on the Windows paths of the installation layout. They
// work on the text alone (ReadFirstLine and AllFilesExist excepted, which
// read the disk). Stateless; any thread.
#include <vector>

#include "platform/wide.h"

// Lexical normalisation without touching the disk: '/' becomes '\', runs of
// separators fold into one (a leading "\\name" root stays), "." components
// go, each name followed by ".." goes with it, ".." right after the root
// goes, and an empty result becomes ".". A trailing separator stays. Then a
// leading "\\?\" or "\\.\" is dropped from a result longer than 4
// characters. An empty path stays empty.
WString NormalizePath(WStringView path);

namespace base {

// Joins as a path: `name` after one backslash, unless `left` already ends in
// a separator ('\' or '/'); an empty left side still gets the backslash, and
// an empty name leaves a trailing separator.
[[nodiscard]] WString JoinPath(WStringView left, WStringView name);

}  // namespace base

// The first line of a text file (LF or CR LF), at most 30 bytes of it,
// converted from UTF-8; empty when the file cannot be opened or read.
WString ReadFirstLine(WStringView path);

// The installation root that a program folder belongs to: a last component
// of four dotted numbers (a version folder) is dropped, then a last
// component "Application" (without regard to case). Dropping never removes
// the root.
WString GetInstallRootFromExeDir(WStringView folder);

// True when every name exists in `folder` (following links); true for no
// names; false at the first name that is missing or whose status cannot be
// read.
bool AllFilesExist(WStringView folder, const std::vector<WString>& names);
