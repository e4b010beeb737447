/*
 * Loads the identity library, lets it start once, and reads its id, keeping module, key and id
 * buffer in the process-wide ZorpaDllState. Init takes the state's init lock and calls Load, which
 * returns the stored module or finds and vets the file before loading it. If the "a3" export
 * answers 0, Init marks the state initialised. After releasing the lock, Init hands its result to
 * the test observer. GetId copies the state under the init lock, then, under the id lock, asks "b"
 * while the id buffer is still empty. JsonConfigText builds the text that Init passes to "a3".
 */
#include "common/zorpa_vexo/zorpa_dll.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/install_paths.h"
#include "base/logger.h"
#include "global_config/analytics_defaults.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/private_folder.h"
#include "report/analytics_keys.h"
#include "report/utils/vireloutils.h"

namespace zorpa_vexo {
namespace {

// The library's entry points; both answer 0 for success.
using InitEntry = std::int32_t (*)(const char* app_key, std::int32_t zero, const char* empty1, const char* json,
                                   const char* empty2, std::uint8_t flag, const char* empty3, std::string* scratch);
using IdEntry = std::int32_t (*)(const char* app_key, char* buffer, std::int32_t size);

// A program path of 1024 characters or more fills the buffer and is then treated as unreadable.
constexpr std::size_t kMaxProgramPathChars = 1024;
// Longer folder arguments are cut to this many characters rather than refused.
constexpr std::size_t kMaxFolderChars = 1023;

// The state is made on the heap and never freed, so the reference stays valid for the whole
// process.
ZorpaDllState& Record() { return *::ZorpaDll; }

std::mutex g_observer_mutex;
ZorpaDll::InitObserver g_observer;

std::string Utf8(const WString& text) {
  return report::Utf16ToUtf8(text.c_str(), static_cast<std::int64_t>(text.size()));
}

// The folder of the program file, as a host path; empty when unknown.
std::filesystem::path ProgramHostFolder() {
  std::array<WChar, kMaxProgramPathChars> buf{};
  const std::uint32_t n = platform::GetModuleFileNameW(nullptr, buf.data(), buf.size());
  // A zero count means the call failed; a count that reaches the buffer size means the path was
  // cut, so neither yields a folder.
  if (n == 0 || n >= buf.size()) return {};
  const auto host = platform::ToHostPath(WStringView(buf.data(), n));
  return host ? host->parent_path() : std::filesystem::path();
}

// Whether the library at `file` (in `folder`) may be loaded: the folder is
// the program's own and nobody else can change the file or the folder.
bool MayLoad(const WString& folder, const WString& file) {
  std::error_code ec;
  const auto host_folder = platform::ToHostPath(WStringView(folder));
  const std::filesystem::path program_folder = ProgramHostFolder();
  // equivalent compares the two folders on disk; an error while comparing lands in `ec` and counts
  // as not the same folder.
  const bool own_folder = host_folder && !program_folder.empty() &&
                          std::filesystem::equivalent(*host_folder, program_folder, ec);
  if (own_folder && platform::OnlyUserCanChangeFile(file)) return true;
  // Only the first refusal in the process is logged; later refusals return false silently.
  static std::once_flag told;
  std::call_once(told, [&] {
    LogFormat("[{}]{} not loaded: {}")("ZorpaDll::Load", Utf8(file),
                                       own_folder ? "others can change the file or its folder"
                                                  : "not in the program's folder");
  });
  return false;
}

// Holds the observer lock while calling, so replacing the observer waits for a running call to
// finish.
void Notify(int result, bool flag, const std::string& json) {
  std::lock_guard lock(g_observer_mutex);
  if (g_observer) g_observer(result, flag, json);
}

}  // namespace

platform::HMODULE ZorpaDll::Load(int& error, const WChar* folder) {
  ZorpaDllState& record = Record();
  // A module loaded earlier is returned whatever folder is passed now, even null.
  if (record.module != nullptr) {
    error = kOk;
    return static_cast<platform::HMODULE>(record.module);
  }
  if (folder == nullptr) {
    error = kNoFolder;
    return nullptr;
  }
  WString dir;
  // An empty folder means the folder of the running program, taken up to the last backslash:
  // "C:\App\setup.exe" gives "C:\App".
  if (folder[0] == u'\0') {
    std::array<WChar, kMaxProgramPathChars> buf{};
    const std::uint32_t n = platform::GetModuleFileNameW(nullptr, buf.data(), buf.size());
    if (n == 0 || n >= buf.size()) {
      error = kNoProgramPath;
      return nullptr;
    }
    const WString path(buf.data(), n);
    const std::size_t slash = path.rfind(u'\\');
    if (slash == WString::npos) {
      error = kNoBackslash;
      return nullptr;
    }
    dir = path.substr(0, slash);
  } else {
    dir = WString(WStringView(folder).substr(0, kMaxFolderChars));
  }
  const WString file = base::JoinPath(dir, kFileName);
  // A missing file is reported as kNotFound before the folder and permission checks run.
  if (platform::GetFileAttributes(file) == platform::INVALID_FILE_ATTRIBUTES) {
    error = kNotFound;
    return nullptr;
  }
  // A refusal by MayLoad and a failed LoadLibraryW both end as kLoadFailed.
  platform::HMODULE module = MayLoad(dir, file) ? platform::LoadLibraryW(file.c_str()) : nullptr;
  if (module == nullptr) {
    error = kLoadFailed;
    return nullptr;
  }
  // Stored only on success, so a failed attempt is retried by the next call; nothing here unloads
  // the module.
  record.module = module;
  error = kOk;
  return module;
}

int ZorpaDll::Init(const std::map<std::string, std::string>& json_map, bool flag, const WChar* folder) {
  ZorpaDllState& record = Record();
  // The JSON is built before taking the lock, and Notify receives it even when no attempt was
  // made.
  const std::string json = json_map.empty() ? std::string() : JsonConfigText(json_map);
  int result = kOk;
  {
    std::lock_guard lock(record.mutex);
    // An already initialised state returns kOk straight away, without reaching Notify.
    if (record.initialised) return kOk;
    int error = kOk;
    platform::HMODULE module = Load(error, folder);
    if (error != kOk) {
      result = error;
    } else if (auto a3 = reinterpret_cast<InitEntry>(platform::GetProcAddress(module, "a3")); a3 == nullptr) {
      result = kNoInitExport;
    } else {
      const std::string app_key = report::AnalyticsAppKey();
      std::string scratch;  // the library may fill it; nothing reads it
      if (a3(app_key.c_str(), 0, "", json.c_str(), "", flag ? 1 : 0, "", &scratch) == 0) {
        // GetId passes this key to "b", so it is stored only together with the initialised mark.
        record.text = app_key;
        record.initialised = true;
      } else {
        result = kInitRefused;
      }
    }
  }
  // Runs after the init lock is released, so the observer may call Init or GetId itself.
  Notify(result, flag, json);
  return result;
}

const std::uint8_t* ZorpaDll::GetId() {
  ZorpaDllState& record = Record();
  bool initialised = false;
  platform::HMODULE module = nullptr;
  std::string app_key;
  {
    std::lock_guard lock(record.mutex);  // written under the init lock
    initialised = record.initialised;
    module = static_cast<platform::HMODULE>(record.module);
    app_key = record.text;
  }
  std::lock_guard lock(record.second_mutex);
  // A zero first byte counts as no id yet, so an answer from "b" that starts with 0 is asked for
  // again on the next call.
  if (initialised && record.identity[0] == 0 && module != nullptr) {
    if (auto b = reinterpret_cast<IdEntry>(platform::GetProcAddress(module, "b")); b != nullptr) {
      std::array<char, kIdBytes> answer{};
      if (b(app_key.c_str(), answer.data(), static_cast<std::int32_t>(answer.size())) == 0) {
        // All 70 bytes are copied, including any left zero by "b".
        std::memcpy(record.identity.get(), answer.data(), kIdBytes);
      }
    }
  }
  // The buffer lives in the never-freed state, so the pointer stays valid after return.
  return record.identity.get();
}

// Walks the map in key order: {"a":"x\"y","b":"1"} for a="x"y" and b="1".
std::string ZorpaDll::JsonConfigText(const std::map<std::string, std::string>& json_map) {
  if (json_map.empty()) return std::string();
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : json_map) {
    if (!first) text += ',';
    first = false;
    text += '"';
    // Keys are inserted without escaping, unlike values.
    text += key;
    text += "\":\"";
    for (const char c : value) {
      switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\b': text += "\\b"; break;
        case '\f': text += "\\f"; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            text += escaped;
          } else {
            text += c;
          }
      }
    }
    text += '"';
  }
  text += '}';
  return text;
}

// Holds the same lock as Notify, so an observer is never swapped out while it runs.
void ZorpaDll::SetInitObserverForTesting(InitObserver observer) {
  std::lock_guard lock(g_observer_mutex);
  g_observer = std::move(observer);
}

}  // namespace zorpa_vexo
