/*
 * Establishes the installer's install-source JSON and fills GlobalConfig::source from it. The text
 * comes from the first of these that yields any: a pending continuation task, a lookup by the
 * source id found in the program's file name, the program's embedded resource, or a built-in
 * default. The from-source command-line option is then merged in as a JSON patch. From the result
 * the code derives the carousel entries, ctrl_flags and the main version, and in install mode 2 it
 * starts a background check that may switch the AI starter on. ExtractRid reads the
 * pseudo-protocol afterwards, so it must run after InitInstallConfig.
 */
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/exe_path.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/task_runner.h"
#include "base/text_convert.h"
#include "base/url.h"
#include "base/windows_version.h"
#include "global_config/global_config.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "platform/json_input.h"

namespace {

constexpr uint16_t kInstallSourceResourceId = 109;
// A longer id is cut to this many characters before the lookup.
constexpr size_t kMaxSourceIdLength = 16;
// Pieces shorter than this are not taken as a source id.
constexpr size_t kMinSourceIdPieceLength = 16;
// A program of this name carries no source id.
constexpr char kPlainInstallerName[] = "PelrinInstaller";

// Used only when the embedded resource is missing or empty.
constexpr char kDefaultInstallSource[] =
    R"({"app_id":"","app_type":0,"channel_id":719,"install_priority":0,"display_name":"Pelrin","pullup_type":1,)"
    R"("app_pullup_type":0,"install_mode":0,"report_info":{},"extra_info":{},"oem_type":0,"oem_preinstall":0,)"
    R"("kivoral_main_version":"","co_tracing_info":{},"create_desktop_link":0,"auto_start_market":1,)"
    R"("client_pseudo_protocol":"","show_tray_icon":1,"ctrl_code":0})";

// All bytes of this program's install-source resource; empty without one.
std::string LoadInstallSourceResource() {
  using namespace platform;
  // A null module name gives the running executable. The resource bytes live in its mapped image
  // and are copied into the returned string.
  const HMODULE module = GetModuleHandleW(nullptr);
  const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(kInstallSourceResourceId), RT_RCDATA);
  if (found == nullptr) return {};
  const HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

// The background task that asks for the device condition once more and may
// switch the AI starter on.
void StartAiStarterThread(GlobalConfig* config, std::function<AiStarterStatusResult()> fetch,
                          base::TaskRunner& background) {
  // Without a fetch lookup nothing is posted, and enable_ai_starter stays whatever the source
  // gave.
  if (!fetch) return;
  // The task keeps the raw config pointer, so that GlobalConfig must outlive the task.
  if (!background.Post("ai starter status", [config, fetch = std::move(fetch)](const base::CancellationToken&) {
        if (IsWindows7()) return;
        const AiStarterStatusResult status = fetch();
        // Only a positive code changes the flag, and the task only ever switches it on, never off.
        if (status.code > 0) {
          LogFormat("fetch ai starter status is true, set install_params enable_ai_starter to true")();
          config->SetEnableAiStarter(1);
        }
      })) {
    // Post returned false, meaning the task did not run; the source value stands.
    LogFormat("ai starter status not asked again: no thread")();
  }
}

}  // namespace

// The first listed prefix found anywhere in the stem wins, and everything after it is returned, so
// "x_qivinstaller_abc" gives "abc". Otherwise "setup_0123456789abcdef_x" gives the 16-character
// middle piece. A stem without a long enough piece is returned whole, so an empty stem gives an
// empty id.
WString ExtractSourceId(WStringView stem) {
  for (const WStringView prefix : {WStringView(u"qivinstaller_"), WStringView(u"vavid_installer_")}) {
    const size_t at = stem.find(prefix);
    if (at != WStringView::npos) return WString(stem.substr(at + prefix.size()));
  }
  // The last piece between underscores that is long enough to be an id.
  std::vector<WStringView> pieces;
  for (size_t start = 0;;) {
    const size_t underscore = stem.find(u'_', start);
    pieces.push_back(stem.substr(start, underscore == WStringView::npos ? WStringView::npos : underscore - start));
    if (underscore == WStringView::npos) break;
    start = underscore + 1;
  }
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (it->size() >= kMinSourceIdPieceLength) return WString(*it);
  }
  return WString(stem);
}

// A null target becomes an object. A patch object recurses only into a key the target already
// holds; any other patch value replaces the target's value, arrays and null included. Example:
// target {"a":{"b":1,"c":2}} with patch {"a":{"b":3},"d":4} gives {"a":{"b":3,"c":2},"d":4}. A
// patch of {"a":{}} against {"a":5} throws.
void MergeJson(nlohmann::json& target, const nlohmann::json& patch) {
  if (target.is_null()) target = nlohmann::json::object();
  if (!target.is_object() || !patch.is_object()) {
    throw nlohmann::json::type_error::create(302, "merge needs two objects", &patch);
  }
  for (const auto& [key, value] : patch.items()) {
    const auto it = target.find(key);
    if (value.is_object() && it != target.end()) {
      if (!it->is_object()) throw nlohmann::json::type_error::create(302, "cannot merge into " + key, &*it);
      MergeJson(*it, value);
    } else {
      target[key] = value;
    }
  }
}

// A non-empty lookup answer ends the search; an empty answer falls through to the resource.
// from_source always mirrors the chosen text.
void GlobalConfig::ReadInstallConfig() {
  WString id = ExtractSourceId(GetExeStem());
  if (id.size() > kMaxSourceIdLength) id.resize(kMaxSourceIdLength);
  const std::string source_id = WideToUtf8(id);
  // The plain-name check is made after truncation, and that name skips the lookup entirely.
  if (source_id != kPlainInstallerName) {
    std::string answer = lookups_.install_source ? lookups_.install_source(source_id) : std::string();
    if (!answer.empty()) {
      install_source_json = std::move(answer);
      from_source = install_source_json;
      return;
    }
  }
  install_source_json = LoadInstallSourceResource();
  if (install_source_json.empty()) {
    LogFormat("get install source from resource failed! use default")();
    install_source_json = kDefaultInstallSource;
  }
  from_source = install_source_json;
}

// Returns false only on the continuation path, when no task with count 1 or 2 exists. In that case
// install_source_json and source are not filled at all, and Init skips the registry writes.
bool GlobalConfig::InitInstallConfig() {
  if (cmdline.exist("auto-continue-install")) {
    const std::optional<ContinueInstallTaskInfo> task =
        lookups_.read_continue_task ? lookups_.read_continue_task() : std::nullopt;
    if (!task || (task->count != 1 && task->count != 2)) {
      LogFormat("auto continue install but not find task info. abort!!")();
      if (lookups_.report_missing_continue_task) lookups_.report_missing_continue_task(task);
      return false;
    }
    install_source_json = task->installer_param;
    from_source = install_source_json;
    auto_continue_count = task->count;
    // The task is removed before its JSON is parsed, so it is consumed even if that text proves
    // unusable.
    if (lookups_.remove_continue_task) lookups_.remove_continue_task(from_source, task->count);
  } else {
    ReadInstallConfig();
  }
  LogFormat("install source: {}")(install_source_json);

  nlohmann::json value;
  try {
    value = platform::ParseJson(install_source_json);
  } catch (const std::exception& e) {
    LogFormat("parse install json failed: {} raw: {}")(e.what(), install_source_json);
    // A parse failure leaves null. MergeJson turns null into an object, so a from-source patch
    // still applies, and from_json of null leaves source unchanged.
    value = nlohmann::json();
  }

  if (cmdline.exist("from-source")) {
    const std::string patch_text = WideToUtf8(cmdline.get<WString>("from-source").value_or(WString()));
    LogFormat("from source cmd: {}")(patch_text);
    try {
      MergeJson(value, platform::ParseJson(patch_text));
    } catch (const std::exception&) {
      // Keys merged before the throw stay in value.
      LogFormat("merge install json failed. raw: {}")(patch_text);
    }
  }

  bool dumped = false;
  try {
    // Filling a local first means a failing from_json, or a strict dump rejecting invalid UTF-8,
    // leaves source and the text untouched. In that case dumped stays false and the text remains
    // the unmerged one.
    InstallSource filled;
    from_json(value, filled);
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    {
      std::lock_guard lock(ai_starter_mutex);
      source = filled;
    }
    install_source_json = std::move(text);
    from_source = install_source_json;
    dumped = true;
  } catch (const std::exception&) {
    LogFormat("json to struct error")();
  }
  LogFormat("install source after merge: {}")(install_source_json);

  if (source.carousel_image_url) {
    // Each image starts not ready; the download thread sets ready later.
    for (const std::string& url : *source.carousel_image_url) carousel.push_back({false, url, WString()});
  }
  // The lookups' runner is used when given; otherwise the task goes to base::DetachedTasks.
  if (source.install_mode.value_or(0) == 2) {
    StartAiStarterThread(this, lookups_.fetch_ai_starter_status,
                         lookups_.background != nullptr ? *lookups_.background : base::DetachedTasks());
  }

  // The pseudo-protocol is handed to the product on its own; the texts that
  // are reported and handed on leave its value out. Taken out of the parsed
  // object, so that no other key and no JSON syntax can be hit.
  const std::string protocol = source.client_pseudo_protocol.value_or("");
  // The value is blanked only when the text was dumped from value and the stored string equals the
  // parsed protocol. source itself keeps the protocol, which ExtractRid reads.
  if (!protocol.empty() && dumped && value.is_object()) {
    const auto it = value.find("client_pseudo_protocol");
    if (it != value.end() && it->is_string() && it->get_ref<const std::string&>() == protocol) {
      *it = std::string();
      install_source_json = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      from_source = install_source_json;
    }
  }

  const auto& main_version = source.kivoral_main_version;
  // This call fixes IsProductInstalled's cached answer for the run.
  if ((!main_version || *main_version == "1.0.0.0") && IsProductInstalled()) {
    source.kivoral_main_version = WideToUtf8(MultiInst::Instance().GetMainVersion());
  }
  // An unset ctrl_code gives no kCtrl bits.
  ctrl_flags = source.ctrl_code.value_or(0);
  return true;
}

void GlobalConfig::ExtractRid() {
  const std::string protocol = source.client_pseudo_protocol.value_or("");
  if (protocol.empty()) return;
  const ParsedUrl url = ParseUrl(protocol);
  const auto it = url.query.find("rid");
  // A protocol without a rid query parameter clears rid to empty.
  rid = it == url.query.end() ? std::string() : it->second;
}
