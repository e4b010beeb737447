/*
 * Emulates Windows module handles on top of the dynamic loader. The main program is one static
 * ModuleObject, and each library file gets one ModuleObject in a mutex-guarded map that keeps it
 * until exit. A handle is a pointer to such an object. GetModuleHandleExW finds the file that
 * holds an address with dladdr. LoadLibraryW dlopens a file once and keeps the handle in its
 * object, where GetProcAddress looks up symbols with dlsym.
 */
#include "platform/module.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/win_error.h"

namespace platform {

struct ModuleObject {
  std::filesystem::path host_file;  // empty: the main program
  void* library = nullptr;          // dlopen handle of a loaded library
};

namespace {
namespace fs = std::filesystem;

ModuleObject* MainModule() {
  static ModuleObject main_module;
  return &main_module;
}

fs::path MainProgramFile() {
  std::error_code ec;
  // On error the result is an empty path, which GetModuleFileNameW reports as
  // ERROR_FILE_NOT_FOUND.
  return fs::read_symlink("/proc/self/exe", ec);
}

// One module object per library file, for both the address lookup and
// LoadLibraryW; objects live until exit.
std::mutex g_libraries_mutex;
std::map<fs::path, std::unique_ptr<ModuleObject>> g_libraries;

ModuleObject* LibraryModuleLocked(const fs::path& file) {
  auto& slot = g_libraries[file];
  // The caller must hold g_libraries_mutex. An object made here by an address lookup has no dlopen
  // handle, so GetProcAddress finds nothing in it until LoadLibraryW loads that file.
  if (!slot) slot = std::make_unique<ModuleObject>(ModuleObject{file});
  return slot.get();
}

}  // namespace

HMODULE GetModuleHandleW(const WChar* module_name) { return module_name == nullptr ? MainModule() : nullptr; }

bool GetModuleHandleExW(std::uint32_t flags, const void* address, HMODULE* module) {
  if (module == nullptr) return false;
  *module = nullptr;
  // Without FROM_ADDRESS, `address` is read as a name, so only a null address succeeds.
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) {
    *module = GetModuleHandleW(static_cast<const WChar*>(address));
    return *module != nullptr;
  }
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  std::error_code ec;
  const fs::path file = ResolveHostPath(info.dli_fname, ec);
  // Addresses in the program file, or whose file cannot be resolved, all map to the one static
  // main object.
  if (file.empty() || file == MainProgramFile()) {
    *module = MainModule();
    return true;
  }
  std::lock_guard lock(g_libraries_mutex);
  *module = LibraryModuleLocked(file);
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
  // For example, a 10-character path with size 8 copies 7 characters and the zero, then returns 8.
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

HMODULE LoadLibraryW(const WChar* file_name) {
  const auto host = file_name != nullptr ? ToHostPath(WStringView(file_name)) : std::nullopt;
  std::error_code ec;
  const fs::path file = host ? ResolveHostPath(*host, ec) : fs::path();
  if (file.empty() || !fs::is_regular_file(file, ec)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard lock(g_libraries_mutex);
  ModuleObject* module = LibraryModuleLocked(file);
  // A later load of the same file reuses the handle. A failed dlopen leaves the entry with a null
  // library, so the next call tries again.
  if (module->library == nullptr) {
    // RTLD_LOCAL: a library's symbols never stand in for another's.
    module->library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->library == nullptr) {
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
    }
  }
  return module;
}

void* GetProcAddress(HMODULE module, const char* name) {
  void* handle = nullptr;
  if (module == nullptr || module == MainModule()) {
    // The handle is made once, and thread-safely, by the static initialisation.
    static void* const main_program = dlopen(nullptr, RTLD_NOW);
    handle = main_program;
  } else {
    // The lock is held because LoadLibraryW may be writing `library` at the same time.
    std::lock_guard lock(g_libraries_mutex);
    handle = module->library;
  }
  void* address = handle != nullptr && name != nullptr ? dlsym(handle, name) : nullptr;
  if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return address;
}

}  // namespace platform
