/*
 * Implements the shared core of installer tasks: an atomic state word in which progress states
 * yield to final ones, a one-shot child-ready promise, and the Notify operations that log, move
 * the state, record a store status and hand a status to the window. Progress notices go through
 * SetProgressState, so a progress call after an error or cancel leaves the state word alone but
 * still records and notifies. Final notices go through SetFinalState, which stores under
 * finish_mutex_ and broadcasts so WaitTaskFinished wakes. The constructor shares the child-ready
 * future and fixes the unzip tool path before any caller can read them.
 */
#include "impl/install_impl.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/text_convert.h"
#include "impl/task_reports.h"
#include "toast/toast.h"

namespace impl {
namespace {

constexpr char16_t kUnzipToolName[] = u"7za.dll";
constexpr char kProductName[] = "Pelrin";

// Store statuses of the task's steps.
constexpr char kStoreBeginInstall[] = "BeginInstall";
constexpr char kStoreInstalling[] = "Installing";
constexpr char kStoreInstalled[] = "Installed";
// Chosen by the two-argument NotifyError while the state word is still below kStateInstallStart.
constexpr char kStoreDownloadError[] = "error";
constexpr char kStoreInstallError[] = "InstallError";
constexpr char kStoreRemoved[] = "removed";

void ShowStartToast() {
  const std::string title = fmt::format("{}开始下载", kProductName);
  const std::string body = fmt::format("{}将为您在电脑上启动手机软件，请稍候", kProductName);
  toast::ShowToast(Utf8ToWide(title), Utf8ToWide(body));
}

// Sets only the state and leaves every other field as InstallStatus's default construction gives
// it.
InstallStatus StateOnly(std::int32_t state) {
  InstallStatus status;
  status.state = state;
  return status;
}

}  // namespace

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> notify, TaskSettings settings)
    : notify_(std::move(notify)), settings_(std::move(settings)) {
  // A promise's get_future may be called only once, so it is taken here and shared; child_ready()
  // hands out copies of this one future.
  child_ready_future_ = child_ready_.get_future().share();
  WString dir = MultiInst::Instance().GetTempDir(TempFolder::kInstallResources);
  // Adds a backslash only when one is missing, so a temp dir given with or without a trailing
  // backslash yields the same tool path; an empty dir leaves the bare file name.
  if (!dir.empty() && dir.back() != u'\\') dir.push_back(u'\\');
  unzip_tool_path_ = dir + kUnzipToolName;
}

void InstallImpl::SetChildReady() {
  std::lock_guard lock(child_ready_mutex_);
  // The flag guards set_value, which throws future_error if called a second time on the same
  // promise.
  if (child_ready_set_) {
    LogFormat("child installer already announced itself; ignored")();
    return;
  }
  child_ready_set_ = true;
  child_ready_.set_value(1);
}

bool InstallImpl::WaitTaskFinished(std::unique_lock<std::mutex>& lock,
                                   std::chrono::steady_clock::time_point deadline) {
  // The predicate is rechecked on every wake, so spurious wakeups and a final state stored before
  // the wait began are both handled; the caller's lock must be on finish_mutex(), the mutex
  // SetFinalState stores under.
  finish_cond_.wait_until(lock, deadline, [this] { return IsFinalState(state_.load()); });
  return IsFinalState(state_.load());
}

std::int32_t InstallImpl::command() const {
  // Cancellation overrides the stored word without taking command_mutex_, so a paused task reads 2
  // after Cancel even while command_ still holds 1.
  if (IsCancelled()) return 2;
  std::lock_guard lock(command_mutex_);
  return command_;
}

bool InstallImpl::SetProgressState(std::int32_t state) {
  std::int32_t current = state_.load();
  while (!IsFinalState(current)) {
    // On failure compare_exchange_weak reloads current, so the loop retries with the fresh value
    // and stops once another thread has stored a final state; a spurious weak failure simply loops
    // again.
    if (state_.compare_exchange_weak(current, state)) return true;
  }
  return false;
}

void InstallImpl::SetFinalState(std::int32_t state) {
  {
    // Storing under the mutex means a waiter cannot see a non-final state and then fall asleep
    // after this notify has already been sent.
    std::lock_guard lock(finish_mutex_);
    state_.store(state);
  }
  finish_cond_.notify_all();
}

void InstallImpl::NotifyWindow(const InstallStatus& status) {
  // The window is locked only for this call; once it is destroyed the status is dropped without a
  // log line.
  if (auto window = notify_.lock()) window->NotifyInstallCtrl(status);
}

void InstallImpl::RecordStoreStatus(const std::string& status, const std::string& completed_length,
                                    const std::string& total_length, std::optional<std::int32_t> error_code) {
  tool::ReportInstallStateToStore(settings_.store, status, 0.0f, completed_length, total_length, std::string(),
                                  error_code);
}

void InstallImpl::NotifyStart() {
  LogFormat("NotifyStart")();
  SetProgressState(kStateStart);
  RecordTaskStartTime(std::chrono::steady_clock::now());
  if (settings_.show_install_tips) ShowStartToast();
  NotifyWindow(StateOnly(kStateStart));
}

void InstallImpl::NotifyInstallStart() {
  LogFormat("NotifyInstallStart")();
  install_start_ns_ = SteadyNowNs();
  SetProgressState(kStateInstallStart);
  RecordStoreStatus(kStoreBeginInstall);
  ReportInstallStart();
  NotifyWindow(StateOnly(kStateInstallStart));
}

void InstallImpl::NotifyInstalling(std::uint64_t index, std::int32_t component_type) {
  LogFormat("NotifyInstalling")();
  SetProgressState(kStateInstalling);
  const std::uint64_t count = components_.size();
  // The store receives the raw zero-based index and count, for example "1" and "4".
  RecordStoreStatus(kStoreInstalling, std::to_string(index), std::to_string(count));
  InstallStatus status = StateOnly(kStateInstalling);
  status.component_type = component_type;
  // Treats the current component as done: index 1 of 4 gives (1+1)/4*100 = 50; an empty
  // components_ gives 0 instead of dividing by zero.
  status.percent = count == 0 ? 0.0 : (static_cast<double>(index) + 1) / static_cast<double>(count) * 100;
  status.count = count;
  NotifyWindow(status);
}

void InstallImpl::NotifyInstallEnd() {
  LogFormat("NotifyInstallEnd")();
  SetProgressState(kStateInstalled);
  RecordStoreStatus(kStoreInstalled);
  NotifyWindow(StateOnly(kStateInstalled));
}

void InstallImpl::NotifyComplete() {
  LogFormat("NotifyComplete")();
  // Records no store status; only the final state and the window message.
  SetFinalState(kStateComplete);
  NotifyWindow(StateOnly(kStateComplete));
}

void InstallImpl::NotifyError(std::int32_t error_code, const std::string& caller) {
  LogFormat("NotifyError, error_code={}, caller={}")(error_code, caller);
  // Before the install phase the failure belongs to the download.
  RecordStoreStatus(state_.load() < kStateInstallStart ? kStoreDownloadError : kStoreInstallError, std::string(),
                    std::string(), error_code);
  SetFinalState(kStateError);
  NotifyWindow(StateOnly(kStateError));
}

// Lets the caller choose between a download error and an install error instead of inferring it
// from the state word.
void InstallImpl::NotifyError(std::int32_t error_code, const std::string& caller, bool is_install_error) {
  LogFormat("NotifyError, error_code={}, caller={}, is_install_error={}")(error_code, caller, is_install_error);
  RecordStoreStatus(is_install_error ? kStoreInstallError : kStoreDownloadError, std::string(), std::string(),
                    error_code);
  SetFinalState(kStateError);
  NotifyWindow(StateOnly(kStateError));
}

void InstallImpl::NotifyCancel() {
  LogFormat("NotifyCancel")();
  RecordStoreStatus(kStoreRemoved);
  SetFinalState(kStateCancelled);
  NotifyWindow(StateOnly(kStateCancelled));
}

}  // namespace impl
