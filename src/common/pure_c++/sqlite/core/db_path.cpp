/*
 * Builds paths from folders that MultiInst reports: store files under the data folder, and the
 * product folder.
 */
#include "common/pure_c++/sqlite/core/db_path.h"

#include "base/multi_inst.h"

WString GetDbFilePath(const WString& file_name) {
  WString folder = MultiInst::Instance().GetAppDataDir(AppDataFolder::kDb, true);
  // An empty folder yields the bare file name.
  if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
  return folder + file_name;
}

WString GetProductFolder() {
  return MultiInst::Instance().GetComponentPath(ComponentKind::kProduct, false);
}
