#include "platform/module.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/paths.h"
#include "platform/win_error.h"

namespace platform {

struct ModuleObject {
  std::filesystem::path host_file;  // empty: the main program
};

namespace {
namespace fs = std::filesystem;

ModuleObject* MainModule() {
  static ModuleObject main_module;
  return &main_module;
}

fs::path MainProgramFile() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

}  // namespace

HMODULE GetModuleHandleW(const WChar* module_name) { return module_name == nullptr ? MainModule() : nullptr; }

bool GetModuleHandleExW(std::uint32_t flags, const void* address, HMODULE* module) {
  if (module == nullptr) return false;
  *module = nullptr;
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) {
    *module = GetModuleHandleW(static_cast<const WChar*>(address));
    return *module != nullptr;
  }
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  std::error_code ec;
  const fs::path file = ResolveHostPath(info.dli_fname, ec);
  if (file.empty() || file == MainProgramFile()) {
    *module = MainModule();
    return true;
  }
  static std::mutex mu;
  static std::map<fs::path, std::unique_ptr<ModuleObject>> libraries;
  std::lock_guard lock(mu);
  auto& slot = libraries[file];
  if (!slot) slot = std::make_unique<ModuleObject>(ModuleObject{file});
  *module = slot.get();
  return true;
}

std::uint32_t GetModuleFileNameW(HMODULE module, WChar* buffer, std::uint32_t size, std::uint32_t* error) {
  if (error) *error = ERROR_SUCCESS;
  if (module == nullptr) module = MainModule();
  const fs::path host = module->host_file.empty() ? MainProgramFile() : module->host_file;
  if (host.empty() || buffer == nullptr || size == 0) {
    if (error) *error = host.empty() ? ERROR_FILE_NOT_FOUND : ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  const WString path = ToWindowsPath(host);
  if (path.size() + 1 > size) {
    path.copy(buffer, size - 1);
    buffer[size - 1] = u'\0';
    if (error) *error = ERROR_INSUFFICIENT_BUFFER;
    return size;
  }
  path.copy(buffer, path.size());
  buffer[path.size()] = u'\0';
  return static_cast<std::uint32_t>(path.size());
}

}  // namespace platform
