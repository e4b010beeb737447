/*
 * Installs the components one after another: it extracts each archive under the data directory,
 * checks that the product's required files exist and runs the component's Setup.exe, with reports
 * and progress around that chain. ReadComponentStepConfig copies the global settings once, so a
 * whole pass works from one fixed ComponentStepConfig. InstallComps walks components_ in order and
 * stops at the first failure. RunComponentPipeline wraps one component in stage and event reports,
 * writes MAIN_VERSION for the product and deletes the archive when install_ui is 1. A cancel seen
 * while Setup runs ends its process group and returns kInstUserCancelled, not a step failure.
 */
#include "impl/component_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <source_location>
#include <system_error>

#include <fmt/format.h>

#include "base/command_line.h"
#include "base/install_layout.h"
#include "base/install_paths.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/text_convert.h"
#include "global_config/global_config.h"
#include "impl/install_impl.h"
#include "impl/task_reports.h"
#include "platform/launch.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/seven_zip.h"

namespace impl {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kErrorSetup = 3;
constexpr std::int32_t kErrorIntegrity = 9;
// How often a running Setup is checked for a cancelled task.
constexpr std::uint32_t kSetupCancelPollMs = 100;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr char kMainVersionFile[] = "MAIN_VERSION";

// The product component's files that must exist after extraction, in the
// order they are tested.
constexpr std::array<const char16_t*, 3> kRequiredProductFiles = {u"PelrinLauncher.exe", u"Uninstall.exe",
                                                                   u"resources/icon/apk.ico"};

// Owner may run it: archives made on Windows carry no execute bits.
void MakeRunnable(const fs::path& program) {
  std::error_code ec;
  // symlink_status means a link at this path is never followed. Missing or non-regular paths are
  // left alone, and errors are ignored.
  if (!fs::is_regular_file(fs::symlink_status(program, ec))) return;
  // With perm_options::add the existing bits are kept and only the execute bits are turned on.
  fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
}

void ReportSetupFailure(std::uint32_t code) {
  LogFormat("execute setup fail, code: {}")(code);
  ErrorReportInfo info;
  info.error_code = kErrorSetup;
  // detail_code[0] carries either the launch error or Setup's exit code; error_code marks the
  // report as a Setup failure.
  info.detail_code[0] = static_cast<std::int32_t>(code);
  ReportError(info);
}

}  // namespace

ComponentStepConfig ReadComponentStepConfig() {
  ComponentStepConfig config;
  config.main_version_dir = MultiInst::Instance().GetComponentPath(ComponentKind::kProduct, false);
  // Without a global config only main_version_dir is set, and every other field keeps the default
  // that ComponentStepConfig declares.
  if (g_global_config == nullptr) return config;
  GlobalConfig& global = *g_global_config;
  config.layout = global.install_layout.Get();
  config.install_ui = global.install_ui;
  config.ctrl_flags = global.ctrl_flags;
  // A copy of the source, so later writes to the global source do not change this config.
  const InstallSource source = global.SourceSnapshot();
  config.auto_start_market = source.auto_start_market.value_or(1);
  config.main_version = source.kivoral_main_version.value_or(std::string());
  // Captures `global` by reference, so the callback must not be called after that object is gone.
  config.set_current_component = [&global](const std::string& name) { global.current_component.Set(name); };
  return config;
}

WString ComponentExtractDir(const ComponentStepConfig& config, const data::Component& component) {
  // An unsafe name yields empty text, and UnzipComponent rejects that as an unusable target.
  if (!data::IsSafeComponentName(component.name)) return {};
  return base::JoinPath(base::JoinPath(config.layout.data_dir, base::kComponentFolderName),
                        Utf8ToWide(component.name));
}

bool CheckComponentIntegrity(const data::Component& component, const WString& dir) {
  // Only the product kind is checked. The first missing file ends the check, so one run reports at
  // most one file. A path with no host form counts as missing.
  if (component.type != ComponentKind::kProduct) return true;
  for (const char16_t* file : kRequiredProductFiles) {
    const WString path = base::JoinPath(dir, file);
    const auto host = platform::ToHostPath(path);
    std::error_code ec;
    if (!host || !fs::exists(*host, ec)) {
      LogFormat("{} not exist")(WideToUtf8(path));
      ErrorReportInfo info;
      info.error_code = kErrorIntegrity;
      info.error_message = WideToUtf8(path);
      ReportError(info);
      return false;
    }
  }
  return true;
}

WString SetupCommandLine(const ComponentStepConfig& config, const data::Component& component) {
  std::map<std::string, std::string> options{{"install", "1"},
                                             {"no-create-desktop-link", "1"},
                                             {"no-create-start-menu-link", "1"}};
  // With the product kind, kCtrlInstallProductEngine set and auto_start_market 0, the options gain
  // install-engine=1 and an empty no-create-service next to the three fixed ones.
  if (component.type == ComponentKind::kProduct && (config.ctrl_flags & kCtrlInstallProductEngine) != 0) {
    options["install-engine"] = "1";
  }
  if (config.auto_start_market == 0) options["no-create-service"] = "";
  return BuildCommandLine(options);
}

// Returns true only when Setup exits with code 0. Launch errors and non-zero exit codes are
// reported here; a cancel is not.
bool ExecuteSetup(const ComponentStepConfig& config, const data::Component& component, const WString& dir,
                  const std::function<bool()>& cancelled) {
  const WString program = base::JoinPath(dir, u"Setup.exe");
  const auto host = platform::ToHostPath(program);
  if (!host) {
    ReportSetupFailure(kErrorPathNotFound);
    return false;
  }
  MakeRunnable(*host);
  platform::LaunchOptions options;
  options.directory = dir;
  // A group of its own, so that a cancel ends whatever the Setup started.
  options.detached = true;
  const WString command_line = u"\"" + program + u"\" " + SetupCommandLine(config, component);
  platform::LaunchResult launched = platform::CreateProcess(program, command_line, options);
  if (launched.error != platform::ERROR_SUCCESS) {
    ReportSetupFailure(launched.error);
    return false;
  }
  // Polling every kSetupCancelPollMs means a cancel is noticed within about that time. An empty
  // `cancelled` just waits for Setup to exit.
  while (launched.process.Wait(kSetupCancelPollMs) == platform::WAIT_TIMEOUT) {
    if (cancelled && cancelled()) {
      platform::KillProcessGroup(launched.process);
      // Waits until the killed process has exited before the cancel is returned.
      launched.process.Wait(platform::INFINITE);
      // The task reports the cancel itself; a Setup it ended did not fail.
      LogFormat("execute setup cancelled")();
      return false;
    }
  }
  std::uint32_t exit_code = 0;
  // An exit code that cannot be read becomes STILL_ACTIVE, which is non-zero and so is reported as
  // a failure.
  if (!launched.process.GetExitCode(&exit_code)) exit_code = platform::STILL_ACTIVE;
  if (exit_code != 0) {
    ReportSetupFailure(exit_code);
    return false;
  }
  return true;
}

void DeleteComponentArchive(const ComponentStepConfig& config, const data::Component& component) {
  // The archive is deleted only when install_ui is 1; otherwise it stays in component_dir. A
  // removal error is ignored.
  if (config.install_ui != 1 || !data::IsSafeComponentName(component.name)) return;
  const auto host =
      platform::ToHostPath(base::JoinPath(config.layout.component_dir, Utf8ToWide(component.name + ".7z")));
  std::error_code ec;
  if (host) fs::remove(*host, ec);
}

void WriteMainVersionFile(const ComponentStepConfig& config) {
  // The file is written only into a folder that already exists. It is opened without following a
  // link and truncated, and may end up empty when main_version is empty. Errors are logged, never
  // returned.
  if (config.main_version_dir.empty()) return;
  const auto folder = platform::ToHostPath(config.main_version_dir);
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return;
  const WString path = base::JoinPath(config.main_version_dir, u"MAIN_VERSION");
  const fs::path file = *folder / kMainVersionFile;
  const int out = platform::OpenRegularNoFollow(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    LogFormat("[ERROR] create main_version file error: {}, {}")(WideToUtf8(path), errno);
    return;
  }
  const bool written = platform::WriteAllToFd(out, config.main_version);
  // errno is saved before close(), because close() may change it.
  const int write_errno = errno;
  ::close(out);
  if (!written) LogFormat("[ERROR] write main_version file error: {}, {}")(WideToUtf8(path), write_errno);
}

}  // namespace impl

namespace impl {
namespace {

constexpr int kUnzipAttempts = 3;
constexpr std::int32_t kErrorExtract = 5;
constexpr std::int32_t kErrorUnzipTool = 8;
constexpr std::int32_t kInstallStage = 3;

// Whole milliseconds, truncated: 2,500,000 ns gives 2.
std::int32_t MsSince(std::int64_t start_ns) {
  return static_cast<std::int32_t>((SteadyNowNs() - start_ns) / 1000000);
}

}  // namespace

bool InstallImpl::IsCancelled() const { return cancel_source_.IsCancelled(); }

bool InstallImpl::ReleaseUnzipTool() {
  std::string message;
  // Only checks that the 7-Zip reader can be used; unzip_tool_path_ appears only in the log and
  // the report.
  if (platform::SevenZipReaderReady(&message)) return true;
  LogFormat("ReleaseRC false, file path: {}, native code: {}")(WideToUtf8(unzip_tool_path_), message);
  ErrorReportInfo info;
  info.error_code = kErrorUnzipTool;
  info.error_message = WideToUtf8(unzip_tool_path_);
  ReportError(info);
  return false;
}

bool InstallImpl::UnzipComponent(const ComponentStepConfig& config, const data::Component& component,
                                 const WString& dir) {
  ErrorReportInfo kept;
  kept.error_code = kErrorExtract;
  const auto archive = data::IsSafeComponentName(component.name)
                           ? platform::ToHostPath(
                                 base::JoinPath(config.layout.component_dir, Utf8ToWide(component.name + ".7z")))
                           : std::nullopt;
  const auto target = dir.empty() ? std::nullopt : platform::ToHostPath(dir);
  // Path problems are reported at once and are not retried.
  if (!archive || !target) {
    kept.detail_code[0] = kErrorPathNotFound;
    kept.error_message = "unusable component name: " + component.name;
    LogFormat("extract file fail, error code: {}, error message: {}")(kept.detail_code[0], kept.error_message);
    ReportError(kept);
    return false;
  }
  // Each attempt first clears the target, so a partial earlier extraction cannot mix with the new
  // one. Only the last failure's code and message are reported, once, after all kUnzipAttempts
  // attempts fail.
  for (int attempt = 0; attempt < kUnzipAttempts; ++attempt) {
    // remove_all removes a link itself, never what it leads to.
    std::error_code ec;
    fs::remove_all(*target, ec);
    const platform::ExtractResult result = platform::ExtractSevenZip(*archive, *target);
    if (result.ok()) return true;
    kept.detail_code[0] = result.error_code;
    kept.error_message = result.message;
    LogFormat("extract file fail, error code: {}, error message: {}")(result.error_code, result.message);
  }
  ReportError(kept);
  return false;
}

namespace {

// One step of the chain: what it returns when it fails, what it logs after
// success (nothing when empty) and what fraction of the component is done
// then (none when negative).
struct InstallStep {
  std::int32_t failure_code;
  std::string_view success_line;
  double progress_after;
  std::function<bool()> run;
};

}  // namespace

// Runs the steps in table order and stops at the first one that fails. Success lines go to the
// pass's own log when step_lines_in_pass is set, and otherwise to the global logger with this
// function's source location.
std::int32_t InstallImpl::InstallComponent(const ComponentStepConfig& config, const data::Component& component,
                                           const WString& dir, const ComponentPassVoice& voice) {
  // | step       | fails with           | logged after success    | progress after |
  // |------------|----------------------|-------------------------|----------------|
  // | extraction | kInstExtractFailed   | "extract file success"  | 0.5            |
  // | file check | kInstIntegrityFailed | -                       | -              |
  // | Setup      | kInstSetupFailed     | "execute setup success" | -              |
  const std::array<InstallStep, 3> steps = {{
      {kInstExtractFailed, "extract file success", 0.5, [&] { return UnzipComponent(config, component, dir); }},
      {kInstIntegrityFailed, {}, -1.0, [&] { return CheckComponentIntegrity(component, dir); }},
      {kInstSetupFailed, "execute setup success", -1.0,
       [&] { return ExecuteSetup(config, component, dir, [this] { return IsCancelled(); }); }},
  }};
  const std::source_location own_site = std::source_location::current();
  for (const InstallStep& step : steps) {
    // A step that ends after a cancel (the Setup is ended by it) ends the
    // component as cancelled, not as failed.
    if (!step.run()) return IsCancelled() ? kInstUserCancelled : step.failure_code;
    if (!step.success_line.empty()) {
      if (voice.step_lines_in_pass) {
        voice.log(std::string(step.success_line) + ": {}", component.name);
      } else {
        LogFormat(step.success_line, Logger::CurrentThreadId(), own_site)();
      }
    }
    // Only extraction reports progress, at 0.5; the remaining half is left to the caller.
    if (step.progress_after >= 0.0 && voice.on_progress) voice.on_progress(step.progress_after);
  }
  return kInstOk;
}

std::int32_t InstallImpl::RunComponentPipeline(const ComponentStepConfig& config, const data::Component& component,
                                               const ComponentPassVoice& voice) {
  // The clock starts on entry, so both durations include the announce and the start reports.
  component_install_start_ns_ = SteadyNowNs();
  const WString dir = ComponentExtractDir(config, component);
  if (voice.announce) voice.announce();
  voice.log("start install {}, {}", component.name, component.version);
  // The engine-box kind skips install, reports and version file, and only has its archive deleted.
  if (component.type != ComponentKind::kEngineBox) {
    ReportInstallerStage(kInstallStage, true, component.type, 0, 0);
    if (voice.reports_component_events) ReportComponentInstallStart(component.name, component.type);
    const std::int32_t result = InstallComponent(config, component, dir, voice);
    const std::int32_t cost_ms = MsSince(component_install_start_ns_);
    if (result != kInstOk) {
      voice.log("install component failed: {}, {}, err={}", component.name, component.version, result);
      if (voice.reports_component_events) {
        ReportComponentInstallEnd(component.name, component.type, -1, result, fmt::format("install_error={}", result),
                                  cost_ms);
      }
    } else {
      voice.log("install component success: {}, {}", component.name, component.version);
      if (voice.reports_component_events) {
        ReportComponentInstallEnd(component.name, component.type, 0, 0, std::string(), cost_ms);
      }
    }
    // The duration is measured again here, so it also covers the end-event reporting.
    ReportInstallerStage(kInstallStage, false, component.type, MsSince(component_install_start_ns_), result);
    // A failed component keeps its archive and gets no version file.
    if (result != kInstOk) return result;
    if (component.type == ComponentKind::kProduct) {
      // When product_folder is given, it replaces the folder that ReadComponentStepConfig found.
      if (voice.product_folder) {
        ComponentStepConfig asked = config;
        asked.main_version_dir = voice.product_folder();
        WriteMainVersionFile(asked);
      } else {
        WriteMainVersionFile(config);
      }
    }
  }
  DeleteComponentArchive(config, component);
  return kInstOk;
}

std::int32_t InstallImpl::InstallComps() { return InstallComps(ReadComponentStepConfig()); }

// The first failing component returns at once and stays named as the current component. Only a
// full pass clears that name to empty.
std::int32_t InstallImpl::InstallComps(const ComponentStepConfig& config, std::function<WString()> product_folder) {
  const auto set_current = [&config](const std::string& name) {
    if (config.set_current_component) config.set_current_component(name);
  };
  ComponentPassVoice voice;
  voice.log.site = std::source_location::current();
  voice.reports_component_events = true;
  voice.product_folder = std::move(product_folder);
  for (std::size_t i = 0; i < components_.size(); ++i) {
    const data::Component& component = components_[i];
    set_current(component.name);
    // announce is rebuilt for each component, so NotifyInstalling receives that component's index.
    voice.announce = [this, i, &component] { NotifyInstalling(i, component.type); };
    const std::int32_t result = RunComponentPipeline(config, component, voice);
    if (result != kInstOk) return result;
    LogFormat("install success {}")(component.name);
  }
  set_current(std::string());
  return kInstOk;
}

}  // namespace impl
