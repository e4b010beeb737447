/*
 * Opens feedback links and the feedback site's product page in the browser, starts diagnosis
 * archives at most once per interval, and puts the archive's upload key on the clipboard.
 * StartDiagnosisUpload reads the clock under the shared state's mutex. It then either reuses the
 * last archive's tick count or records a new one, builds the key from that count, and posts a task
 * that packs the archive into the product's temp folder and uploads it. The same tick count names
 * both the upload key and the local archive file, so a repeat call within the interval gets a key
 * with the tick count of the archive already started. A global counter of running uploads goes up
 * before each post and goes down when the task ends or the post fails.
 */
#include "tool/feedback.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/clipboard_guard.h"
#include "base/device_id.h"
#include "base/installer_version.h"
#include "base/multi_inst.h"
#include "base/task_runner.h"
#include "base/text_convert.h"
#include "common/pure_c++/feedback/diagnosis/diagnosis_archive.h"
#include "common/pure_c++/feedback/diagnosis/diagnosis_upload.h"
#include "common/pure_c++/feedback/diagnosis/system_info_log.h"
#include "global_config/global_config.h"
#include "platform/clipboard.h"
#include "platform/host_facts.h"
#include "platform/launch.h"
#include "platform/paths.h"
#include "sysinfo/machine_probes.h"
#include "web_client/endpoints.h"

namespace diagnosis {
namespace {

constexpr char kUploadKeyFormat[] = "pelrin/diagnosis/{}/{}/{}.7z";
constexpr char kArchiveNameFormat[] = "{}-{}.7z";
constexpr char kArchiveStem[] = "PelrinDiagnosis";
constexpr char kFeedbackTag[] = "kivoral-install";
constexpr char kAvatarPath[] = "/static/desktop/img/products/def-product-logo.png";
constexpr std::size_t kNicknameIdChars = 4;

// State shared by the rate limit and the runner setting; the setters change its fields only while
// holding `mutex`.
struct DiagnosisState {
  std::mutex mutex;
  std::uint64_t last_archive_ticks = 0;
  std::function<std::uint64_t()> clock;
  base::TaskRunner* tasks = nullptr;
};
DiagnosisState& State() {
  // Never deleted, so no destructor runs at exit and a thread using it during shutdown still finds
  // it.
  static DiagnosisState* const state = new DiagnosisState();
  return *state;
}
std::atomic<int> g_running_uploads{0};

// 100-ns ticks since the system clock's epoch, the unit kDiagnosisIntervalTicks uses; for example,
// 1.5 s after the epoch gives 15'000'000.
std::uint64_t SystemTicks() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::uint64_t NowTicks() {
  auto& state = State();
  return state.clock ? state.clock() : SystemTicks();
}

// Only the web's own schemes leave the program; a file path or another
// scheme could start a local program through the desktop's opener.
bool IsWebUrl(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (scheme == "http" || scheme == "https") && url.size() > colon + 3;
}

void OpenInBrowser(const std::string& url) {
  if (!IsWebUrl(url)) return;
  // The opener's result is dropped, so a browser that fails to open is not reported.
  static_cast<void>(platform::ShellOpen(Utf8ToWide(url), u"", u"", /*unelevated=*/true));
}

const std::string& CachedInstallerVersion() {
  static const std::string version = GetInstallerVersion();
  return version;
}

}  // namespace

void SetTickClockForTesting(std::function<std::uint64_t()> clock) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.clock = std::move(clock);
  // Clearing the last archive time lets the next StartDiagnosisUpload start a new archive under
  // the new clock.
  state.last_archive_ticks = 0;
}

void SetDiagnosisUploadTasks(base::TaskRunner* tasks) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  state.tasks = tasks;
}

int RunningDiagnosisUploadsForTesting() { return g_running_uploads.load(); }

std::string MakeDiagnosisUploadKey(const std::string& ticks) {
  // Dividing the ticks by 10'000'000 gives seconds for localtime_r; for example,
  // 17'000'000'000'000'000 ticks is 1'700'000'000 s.
  const std::time_t seconds = static_cast<std::time_t>(NowTicks() / 10'000'000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y/%m/%d", &local);
  return fmt::format(kUploadKeyFormat, date, base::DeviceId(), ticks);
}

std::string StartDiagnosisUpload() {
  auto& state = State();
  std::unique_lock lock(state.mutex);
  const std::uint64_t now = NowTicks();
  // A last time of 0 means no archive yet. For example, with the last archive at 1'000'000'000
  // ticks and now at 1'500'000'000, the difference of 500'000'000 is under 600'000'000, so the old
  // ticks are reused and nothing is posted. A clock set back makes the unsigned difference wrap to
  // a large value, so a new archive starts.
  if (state.last_archive_ticks != 0 && now - state.last_archive_ticks < kDiagnosisIntervalTicks) {
    const std::string ticks = std::to_string(state.last_archive_ticks);
    lock.unlock();
    return MakeDiagnosisUploadKey(ticks);
  }
  state.last_archive_ticks = NowTicks();
  const std::string ticks = std::to_string(state.last_archive_ticks);
  // The lock is released while the key and the archive path are built, and taken again only to
  // post.
  lock.unlock();
  std::string key = MakeDiagnosisUploadKey(ticks);
  const auto temp = platform::ToHostPath(MultiInst::Instance().GetTempDir(TempFolder::kProduct));
  // Without a temp folder the key is still returned but nothing is archived or uploaded, and the
  // interval counts from now all the same.
  if (!temp) return key;
  const std::filesystem::path archive = *temp / fmt::format(kArchiveNameFormat, kArchiveStem, ticks);
  // Posted under the lock: SetDiagnosisUploadTasks(nullptr) returns only
  // once no upload can be posted to the runner it takes away.
  std::lock_guard tasks_lock(state.mutex);
  // The count goes up before the post, so a task that finishes at once never brings it below zero;
  // the failed-post branch lowers it again.
  ++g_running_uploads;
  if (state.tasks == nullptr ||
      !state.tasks->Post("diagnosis upload", [key, archive](const base::CancellationToken& cancel) {
        // Its destructor lowers the count on every way out of the task, including the return after
        // a cancellation.
        struct Ended {
          ~Ended() { --g_running_uploads; }
        } ended;
        static_cast<void>(GenerateZip(archive));
        // A run cancelled while the archive was being packed skips the upload.
        if (cancel.IsCancelled()) return;
        static_cast<void>(Upload(key, archive, cancel));
      })) {
    --g_running_uploads;
    // This is thrown when there is no runner or the runner refused the task. The new tick count
    // stays recorded, so calls within the interval return its key without posting.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "diagnosis upload");
  }
  return key;
}

std::string FormatErrorCodeText() {
  // The exit code is 0 when there is no global configuration; for example, exit code 5 gives
  // "code-5-d0-0-d1-0-d2-0-d3-0".
  const std::int32_t code = g_global_config != nullptr ? g_global_config->exit_code.load() : 0;
  return fmt::format("code-{}-d0-0-d1-0-d2-0-d3-0", code);
}

void CopyDiagnosisInfoToClipboard(const std::string& key, const std::string& error_code_text) {
  const std::string text = fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", key,
                                       static_cast<std::uint32_t>(MultiInst::Instance().GetChannelId()),
                                       error_code_text);
  // The guard closes the clipboard and frees the block on every path; each is handed to it only
  // after its step has succeeded.
  base::clipboard::ClipboardGuard guard;
  try {
    if (!platform::OpenClipboard(nullptr)) throw base::clipboard::ClipboardException("OpenClipboard fail", 0);
    guard.opened = true;
    platform::EmptyClipboard();
    // The extra byte holds the terminator that CF_TEXT text needs.
    guard.block = platform::GlobalAlloc(platform::GMEM_MOVEABLE | platform::GMEM_ZEROINIT, text.size() + 1);
    if (guard.block == nullptr) throw base::clipboard::ClipboardException("GlobalAlloc fail", 0);
    void* data = platform::GlobalLock(guard.block);
    if (data == nullptr) throw base::clipboard::ClipboardException("GlobalLock fail", 0);
    std::memcpy(data, text.c_str(), text.size() + 1);
    platform::GlobalUnlock(guard.block);  // no lock count here: never a failure
    if (platform::SetClipboardData(platform::CF_TEXT, guard.block) == nullptr) {
      throw base::clipboard::ClipboardException("SetClipboardData fail", 0);
    }
    guard.block = nullptr;  // the clipboard owns it now
  } catch (const base::clipboard::ClipboardException&) {
    // The clipboard stays as it was; the guard closes and frees.
  }
}

void OpenFeedbackLink(const std::string& url, bool diagnosis) {
  OpenInBrowser(url);
  // The browser opens before the upload starts, so if StartDiagnosisUpload throws, the page is
  // already open but the clipboard is left alone.
  if (diagnosis) CopyDiagnosisInfoToClipboard(StartDiagnosisUpload(), FormatErrorCodeText());
}

void OpenFeedbackPage(bool diagnosis) {
  std::string custom;
  if (diagnosis) {
    // Here the upload starts first, so if it throws, the page is not opened.
    custom = StartDiagnosisUpload();
    CopyDiagnosisInfoToClipboard(custom, FormatErrorCodeText());
  } else {
    custom = FormatErrorCodeText();
  }
  OpenInBrowser(BuildFeedbackUrl(base::DeviceId(), kFeedbackTag, custom, "", CachedInstallerVersion()));
}

std::string BuildFeedbackUrl(const std::string& device_id, const std::string& tag, const std::string& custom_text,
                             const std::string& spare_text, const std::string& version) {
  const std::string site = web_client::FeedbackSiteUrl();
  // The last four characters of the device id, or the whole id when it is shorter; for example,
  // "a1b2c3d4" gives "c3d4".
  const std::string suffix =
      device_id.size() > kNicknameIdChars ? device_id.substr(device_id.size() - kNicknameIdChars) : device_id;
  std::int32_t vendor = 0;
  std::string brand;
  sysinfo::GetCpuVendorAndBrand(vendor, brand);
  std::string adapters;
  for (const auto& name : DisplayAdapterNames()) {
    if (!adapters.empty()) adapters += ";";
    adapters += name;
  }
  // Shifting the byte count right by 30 gives whole GiB, rounded down, and unknown memory gives 0;
  // for example, 17'179'869'184 bytes gives 16.
  const std::uint64_t memory_gib = platform::GetTotalPhysicalMemoryBytes().value_or(0) >> 30;
  // Empty fields are written as null, the same word used for the fixed parts that follow them.
  auto or_null = [](const std::string& s) { return s.empty() ? std::string("null") : s; };
  // Values are inserted without URL encoding: adapter names are joined with ';' and the
  // client-info fields with '|'.
  return fmt::format(
      "{}/product/{}?nickname={}{}&avatar=\"{}{}\"&openid={}&clientInfo={}|{}|{}&clientVersion={}"
      "&osVersion=windows|{}&customInfo={}|{}|{}|null|null|0",
      site, web_client::FeedbackProductId(), "隐士", suffix, site, kAvatarPath, device_id, brand, adapters,
      memory_gib, version, sysinfo::GetOsVersionText(), or_null(tag), or_null(custom_text), or_null(spare_text));
}

}  // namespace diagnosis
