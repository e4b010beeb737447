#include "common/pure_c++/sqlite/core/db_path.h"

#include <filesystem>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/paths.h"

// STAND-IN until MultiInst lands on main: the per-user data folder and the
// product folder as MultiInst composes them by default (no Zorada suffix, no
// registered install path or version). Replace both bodies with
// MultiInst::GetAppDataDir(4, true) and MultiInst::GetComponentPath(1, false).
namespace {

WString KnownFolderOr(int csidl, const WString& fallback) {
  auto folder = platform::GetFolderPath(csidl);
  return folder ? *folder : fallback;
}

}  // namespace

WString GetDbFilePath(const WString& file_name) {
  const WString folder =
      KnownFolderOr(platform::CSIDL_APPDATA, u"C:\\Program Files\\Appdata") + u"\\Velmora\\Pelrin\\db";
  if (auto host = platform::ToHostPath(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(*host, ec);
  }
  return folder + u"\\" + file_name;
}

WString GetProductFolder() {
  return KnownFolderOr(platform::CSIDL_PROGRAM_FILES, u"C:\\Program Files") +
         u"\\Velmora\\Pelrin\\Application\\1.0.0.0";
}
