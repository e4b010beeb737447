#pragma once
// Sends one diagnosis archive to the backend's log-collection endpoint as a
// multipart form upload, under the key the feedback module made for it.
// Stateless; any thread; blocks for the upload (the HTTP client's limits).
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/cancellation.h"

namespace diagnosis {

// The path and query of the upload, formatted with the key unchanged (its
// slashes stay literal).
inline constexpr char kUploadPathFormat[] = "/upload/callback_log?remote_path={}";

// The URL of the upload of `key`: on the first test host when
// `api_debug_mode` is on, else on the log host.
[[nodiscard]] std::string UploadUrl(const std::string& key, bool api_debug_mode);

// The largest archive sent. An archive packs trimmed logs (the app-store
// SDK log at most kSdkLogWholeCopyMaxBytes whole) and compresses them
// several times over, so a file past this is no archive of ours.
inline constexpr std::uint64_t kMaxUploadArchiveBytes = 64ULL << 20;

// Uploads `archive` (host path) under `key`; a link, a path on which a
// folder is a link (below its drive's folder: platform::OpenExistingNoLinkOnTheWay),
// anything but a regular file, and a file over kMaxUploadArchiveBytes are
// not sent. True when the backend answered
// below 400 without a transport error. A missing archive gives false without
// any request; failures are logged. The archive stays on disk either way.
// Once `cancel` is cancelled the request ends within about a second, as a
// failure.
[[nodiscard]] bool Upload(const std::string& key, const std::filesystem::path& archive,
                          const base::CancellationToken& cancel = {});

}  // namespace diagnosis
