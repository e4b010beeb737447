#pragma once
// The installer's feedback module: opens a support link or the product's page
// on the feedback site, starts a diagnosis archive and its upload in the
// background (at most one per kDiagnosisIntervalTicks), and puts a short text
// naming the uploaded archive, the channel and the exit code on the
// clipboard.
//
// Threads: the Open* and StartDiagnosisUpload calls come from the window's
// thread; the time of the last archive is guarded all the same. Each archive
// is packed and uploaded as a task of the runner SetDiagnosisUploadTasks
// gave (the run's background work, which the way out cancels and waits for:
// a cancelled upload's request ends within about a second).
#include <cstdint>
#include <functional>
#include <string>

#include "base/task_runner.h"

namespace diagnosis {

// The runner that archives and their uploads run on (the run's background
// work), or nullptr: no upload starts from then on. `tasks` must outlive its
// setting; once the call returns no upload is posted to the runner it
// replaced. Any thread.
void SetDiagnosisUploadTasks(base::TaskRunner* tasks);

// 60 s in the system clock's 100-ns ticks.
inline constexpr std::uint64_t kDiagnosisIntervalTicks = 600'000'000;

// Starts an archive and its upload unless one was started within the last
// kDiagnosisIntervalTicks; returns the key of the archive started now or of
// the last one. Throws std::system_error when there is no runner or it
// refuses the task (it was cancelled).
[[nodiscard]] std::string StartDiagnosisUpload();

// "pelrin/diagnosis/<local date %Y/%m/%d>/<device id>/<ticks>.7z"
[[nodiscard]] std::string MakeDiagnosisUploadKey(const std::string& ticks);

// "code-<exit code>-d0-0-d1-0-d2-0-d3-0"
[[nodiscard]] std::string FormatErrorCodeText();

// "Diagnosis Path: <key>\nChannel Id: <channel>\n<error-code text>" as the
// clipboard's text. Never throws; failures leave the clipboard as it was.
void CopyDiagnosisInfoToClipboard(const std::string& key, const std::string& error_code_text);

// Opens `url` in the desktop user's browser, only when it is an http or
// https URL (never a file path or another scheme); with `diagnosis` starts an
// upload and fills the clipboard.
void OpenFeedbackLink(const std::string& url, bool diagnosis);

// Opens the product's page on the feedback site, with the upload key (or,
// without diagnosis, the error-code text) in its customInfo.
void OpenFeedbackPage(bool diagnosis);

// The feedback page's URL (values inserted as they are).
[[nodiscard]] std::string BuildFeedbackUrl(const std::string& device_id, const std::string& tag,
                                           const std::string& custom_text, const std::string& spare_text,
                                           const std::string& version);

// Tests only: the clock (system-clock ticks of 100 ns since 1970) that the
// rate limit reads; an empty function restores the system clock.
void SetTickClockForTesting(std::function<std::uint64_t()> clock);
// Tests only: the number of archive threads still running.
[[nodiscard]] int RunningDiagnosisUploadsForTesting();

}  // namespace diagnosis
