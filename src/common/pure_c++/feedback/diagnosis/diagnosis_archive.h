#pragma once
// The diagnosis archive: gathers the logs and system records of the product,
// its engine, its sibling programs and the installer into a working folder of
// its own and packs that folder's files into a 7z archive.
//
// Every run gets its own working folder ("PelrinDiagnosis-XXXXXX" beside the
// archive), so runs that overlap in time never meet; it is removed at the
// end. Removing never follows a link: a link below the folder (or at the
// archive path) is removed itself, never what it points at. Links met among
// the sources (a named file, any entry below a source folder, or any folder
// on the way from the source's drive folder down to it) are not followed:
// what lies behind them is not copied. Sources that do not exist contribute
// nothing; gathering failures never change the result.
//
// Any thread; GenerateZip blocks for the top log's one-second window.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/wide.h"

namespace diagnosis {

// A filter over a file name (UTF-8).
using NameFilter = std::function<bool(const std::string& file_name)>;

// The app-store SDK log that is copied trimmed, and its limits.
inline constexpr char kSdkLogName[] = "PC_QIV_SDK.log";
inline constexpr std::uint64_t kSdkLogWholeCopyMaxBytes = 10'485'760;
inline constexpr std::int64_t kSdkLogTailLines = 50'000;

// Packs the archive at `archive` (host path). True when it was written.
[[nodiscard]] bool GenerateZip(const std::filesystem::path& archive);

// Copies `source` (a file, or every entry below a folder) that `filter`
// accepts into `destination` as label + file name; an existing destination
// file is kept. Links are neither copied nor walked: a `source` that is a
// link, to a file or a folder, or that is reached through one (any folder
// below its drive's folder), copies nothing, and so does one below it.
void CopyLogs(WStringView label, const std::filesystem::path& source, const std::filesystem::path& destination,
              const NameFilter& filter);
// The same with the log-name filter.
void CopyLogs(WStringView label, const std::filesystem::path& source, const std::filesystem::path& destination);
// The same with the name-prefix filter for `prefix`; "PC_QIV_SDK.log" met on
// the way goes through the trimmed copy of the one directly in `source`.
void CopyLogs(WStringView label, const std::filesystem::path& source, const std::filesystem::path& destination,
              const WString& prefix);
// Every log below `source`, named label + its relative path with every slash
// and backslash turned into "_"; existing destination files are replaced.
// Links are not followed, `source` itself and the folders on its way
// included.
void CopyLogsRecursive(WStringView label, const std::filesystem::path& source,
                       const std::filesystem::path& destination);

// The copy of source/PC_QIV_SDK.log: whole up to kSdkLogWholeCopyMaxBytes,
// else its last kSdkLogTailLines lines, after which the log is rotated into
// "PC_QIV_SDK.log.bak" (deleted only when no process holds it open).
void CopySdkLogTrimmed(WStringView label, const std::filesystem::path& source,
                       const std::filesystem::path& destination);

// The filters (see the table in the .cpp).
[[nodiscard]] bool IsLogName(const std::string& name);
[[nodiscard]] bool IsBoxFolderName(const std::string& name);
// Four dot-separated runs of digits ("5.2.1.1042").
[[nodiscard]] bool IsVersionFolderName(const std::string& name);

}  // namespace diagnosis
