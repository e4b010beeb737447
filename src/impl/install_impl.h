#pragma once
// The base of the installer tasks (Install, Reinstall): the task's state
// word, its one cancellation source, its command word for pause and resume,
// the wait for its end, the
// components it installs and the notifications that tell the window, the
// app store and analytics about each step.
//
// Ownership: the task holds the window only weakly and never keeps it
// alive; a notification whose window is gone is skipped, while store
// statuses and events are still recorded. The destructor stops and joins
// nothing.
//
// Threads: Main runs on the task thread; Cancel, Pause and Resume come from
// the window's thread and IPC handler threads; the notification operations
// run on the task thread, and the progress ones (states 2 to 7) also on the
// install thread and download callbacks. The state word is atomic. Once it
// holds a final state (8, 100, 101) progress states no longer replace it, so
// a waiter in WaitTaskFinished cannot miss the end; the final states
// themselves are set under finish_mutex_ with a broadcast and may replace
// each other (a later error or cancel wins).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "base/logger.h"
#include "common/data/client_update_info.h"
#include "impl/component_steps.h"
#include "impl/install_notify.h"
#include "impl/install_status.h"
#include "impl/registry_steps.h"
#include "impl/task_settings.h"
#include "platform/wide.h"

namespace impl {

// The log lines of a pass over the components (serial or parallel): its
// prefix ("[parallel] ") before every line, and the function the lines
// name, which is the pass's own however deep the step that logs.
struct PassLog {
  std::string_view prefix;
  std::source_location site;

  template <typename... Args>
  void operator()(std::string_view text, const Args&... args) const {
    const std::string format = std::string(prefix) + std::string(text);
    LogFormat(std::string_view(format), Logger::CurrentThreadId(), site)(args...);
  }
};

class InstallImpl {
 public:
  InstallImpl(std::weak_ptr<IInstallNotify> notify, TaskSettings settings);
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;
  virtual ~InstallImpl() = default;

  // Runs the task; returns an InstErrorCode.
  virtual std::int32_t Main() = 0;
  virtual void Cancel() = 0;
  // The child installer of a self update announced itself: the child-ready
  // future gets 1. Only the first call counts; later ones are logged.
  virtual void SetChildReady();
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  // With `lock` held on finish_mutex(): waits until the state is final or
  // the deadline passes; true when the state is final.
  [[nodiscard]] bool WaitTaskFinished(std::unique_lock<std::mutex>& lock,
                                      std::chrono::steady_clock::time_point deadline);
  std::mutex& finish_mutex() { return finish_mutex_; }

  [[nodiscard]] std::int32_t state() const { return state_.load(); }
  // 0 run, 1 paused, 2 cancelled: the pause word, read as 2 once the task's
  // source is cancelled (cancelling is one-way; Pause and Resume after it
  // leave the task cancelled).
  [[nodiscard]] std::int32_t command() const;
  [[nodiscard]] std::shared_future<std::int32_t> child_ready() const { return child_ready_future_; }
  const std::vector<data::Component>& components() const { return components_; }
  const WString& unzip_tool_path() const { return unzip_tool_path_; }

 protected:
  // The component steps (component_steps.cpp), on the task or install
  // thread. ReleaseUnzipTool: true when the archive reader can read 7z
  // (nothing is written or loaded from a file); else logs, reports error 8
  // and the task ends with 8.
  [[nodiscard]] bool ReleaseUnzipTool();
  // Rebuilds `dir` from the component's archive, up to three attempts; the
  // last failure is reported as error 5.
  [[nodiscard]] bool UnzipComponent(const ComponentStepConfig& config, const data::Component& component,
                                    const WString& dir);

  // What differs between the passes that install components (the serial
  // InstallComps and the parallel mode's install thread): what they tell
  // the window, analytics and the log around the steps. The steps, their
  // order and their codes are the pipeline's own.
  struct ComponentPassVoice {
    PassLog log;
    // The install thread's step lines name its own function and the
    // component ("extract file success: {}"); the serial ones name
    // InstallComponent alone.
    bool step_lines_in_pass = false;
    // Component install start and end events (the serial pass only).
    bool reports_component_events = false;
    // Before the "start install" line: the pass announces the component.
    std::function<void()> announce;
    // After a step that marks progress: the fraction of the component done.
    std::function<void(double)> on_progress;
    // The folder of the main-version file, asked once the product's Setup
    // ran; empty function: the config's main_version_dir.
    std::function<WString()> product_folder;
  };
  // The step chain of one component, in this order: extraction, file check,
  // Setup. An InstErrorCode: 0, or the code of the first failing step (the
  // later ones do not run).
  [[nodiscard]] std::int32_t InstallComponent(const ComponentStepConfig& config, const data::Component& component,
                                              const WString& dir, const ComponentPassVoice& voice);
  // One component from its verified archive to installed: the announce,
  // the installer stage and component events, the step chain, the
  // main-version file of the product and the archive's removal. A box
  // component (kind 2) is announced and its archive removed, nothing else.
  // Sets component_install_start_ns_. 0, or the chain's failure code (the
  // archive then stays).
  [[nodiscard]] std::int32_t RunComponentPipeline(const ComponentStepConfig& config,
                                                  const data::Component& component, const ComponentPassVoice& voice);
  // Every component of components_ in order: 0, or the InstErrorCode of the
  // first failing one (later ones are not touched). `product_folder`: as
  // ComponentPassVoice's (empty: the config's main_version_dir).
  [[nodiscard]] std::int32_t InstallComps();
  [[nodiscard]] std::int32_t InstallComps(const ComponentStepConfig& config,
                                          std::function<WString()> product_folder = {});
  // The registry steps (registry_steps.cpp), on the task thread. The
  // overloads without a config read it with ReadRegistryStepConfig.
  // SetPreRegistry / SetKivoralRegisteryPost: false (error 4 reported) ends
  // the task with 4.
  [[nodiscard]] bool SetPreRegistry();
  [[nodiscard]] bool SetPreRegistry(const RegistryStepConfig& config);
  [[nodiscard]] bool SetKivoralRegisteryPost();
  [[nodiscard]] bool SetKivoralRegisteryPost(const RegistryStepConfig& config);
  void ApplyLinksAndProtocol();
  void ApplyLinksAndProtocol(const RegistryStepConfig& config);
  void SetSettingValues();
  void SetSettingValues(const RegistryStepConfig& config);
  // Deletes the product's keys after a failed fresh install; a reinstall
  // and a download-only run keep them.
  void RollbackRegistry();
  void RollbackRegistry(const RegistryStepConfig& config);

  // True once the task was cancelled.
  [[nodiscard]] bool IsCancelled() const;
  // What every wait and request of the task watches.
  [[nodiscard]] base::CancellationToken CancelToken() const { return cancel_source_.Token(); }

  void NotifyStart();
  void NotifyInstallStart();
  void NotifyInstalling(std::uint64_t index, std::int32_t component_type);
  void NotifyInstallEnd();
  void NotifyComplete();
  void NotifyError(std::int32_t error_code, const std::string& caller);
  void NotifyError(std::int32_t error_code, const std::string& caller, bool is_install_error);
  void NotifyCancel();

  // Puts a progress state (1 to 7) into the state word unless it already
  // holds a final state; true when it was stored.
  bool SetProgressState(std::int32_t state);
  // Puts a final state (8, 100, 101) into the state word under
  // finish_mutex_ and wakes WaitTaskFinished; nothing else (no message, store
  // status or event). The notification operations end with it; a way out of
  // Main whose notices were given elsewhere calls it itself, so that every
  // end of the task is one the window's exit wait sees.
  void SetFinalState(std::int32_t state);
  // Hands `status` to the window when it still exists.
  void NotifyWindow(const InstallStatus& status);
  // Records the store status of the task's package (virtual so that a task
  // may also keep what it reported).
  virtual void RecordStoreStatus(const std::string& status, const std::string& completed_length = std::string(),
                         const std::string& total_length = std::string(),
                         std::optional<std::int32_t> error_code = std::nullopt);

  std::atomic<std::int32_t> state_{kStateNone};
  // The task's one stop signal: Cancel cancels it; every other stop (the
  // pause wait, the download kit, the install queue, the Setup wait, HTTP
  // requests) hangs on its token.
  base::CancellationSource cancel_source_;
  std::int32_t command_ = 0;  // 0 run, 1 paused; under command_mutex_
  mutable std::mutex command_mutex_;
  std::condition_variable command_cond_;  // a change of command_, or the cancel
  std::mutex finish_mutex_;
  std::condition_variable finish_cond_;
  std::vector<data::Component> components_;
  std::weak_ptr<IInstallNotify> notify_;
  std::int64_t install_start_ns_ = 0;
  std::int64_t component_install_start_ns_ = 0;
  std::int64_t download_start_ns_ = 0;
  std::int64_t component_download_start_ns_ = 0;
  WString unzip_tool_path_;
  const TaskSettings settings_;

 private:
  std::mutex child_ready_mutex_;
  bool child_ready_set_ = false;  // under child_ready_mutex_
  std::promise<std::int32_t> child_ready_;
  std::shared_future<std::int32_t> child_ready_future_;
  // Wakes waits on command_cond_ (a paused task) when the task is cancelled.
  // Last, so it goes first.
  base::CancellationCallback wake_command_waits_{cancel_source_.Token(), [this] {
    { std::lock_guard lock(command_mutex_); }  // a waiter between its check and its sleep is not missed
    command_cond_.notify_all();
  }};
};

// Steady-clock time now, in ns.
[[nodiscard]] std::int64_t SteadyNowNs();

}  // namespace impl
