/*
 * Finds which drive's host folder a path lies in, then walks the path below that folder part by
 * part without following links. The walk tells whether any part is a symbolic link or the path
 * climbs out with "..", and ReachedThroughLink joins the two steps.
 */
#include "platform/link_walk.h"

#include <system_error>

#include "platform/paths.h"

namespace platform {
namespace fs = std::filesystem;

fs::path DriveHostRootOf(const fs::path& host_path) {
  const fs::path normal = host_path.lexically_normal();
  fs::path best("/");
  for (const WChar letter : GetDriveLetters()) {
    const auto root = DriveHostRoot(letter);
    // Only roots longer than the best so far are tried, so the longest matching drive folder wins
    // and "/" is kept when none matches.
    if (!root || root->native().size() <= best.native().size()) continue;
    const fs::path relative = normal.lexically_relative(root->lexically_normal());
    if (!relative.empty() && *relative.begin() != "..") best = *root;
  }
  return best;
}

bool LinkBelow(const fs::path& root, const fs::path& relative) {
  fs::path current = root;
  for (const auto& part : relative.lexically_normal()) {
    if (part == "..") return true;
    if (part.empty() || part == ".") continue;
    current /= part;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(current, ec);
    if (fs::is_symlink(status)) return true;
    if (!fs::exists(status)) return false;
  }
  return false;
}

bool ReachedThroughLink(const fs::path& host_path) {
  const fs::path root = DriveHostRootOf(host_path);
  return LinkBelow(root, host_path.lexically_normal().lexically_relative(root.lexically_normal()));
}

}  // namespace platform
