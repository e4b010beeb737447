#include "support/temp_dir.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/named_object.h"

namespace test_support {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  RemoveNamedObjectsBelow(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void RemoveNamedObjectsBelow(const fs::path& top) {
  std::error_code ec;
  // Links are not followed: a root's own dosdevices lead back into it, or
  // anywhere.
  for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::end(it); it.increment(ec)) {
    if (it->path().filename() != "objects" || it->is_symlink(ec) || !it->is_directory(ec)) continue;
    const fs::path folder = platform::ObjectFolderOf(it->path().parent_path());
    std::error_code gone;
    if (!folder.empty()) fs::remove_all(folder, gone);
  }
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::error_code ec;
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace test_support
