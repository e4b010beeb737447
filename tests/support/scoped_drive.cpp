/*
 * Adds a drive to the test's environment by linking its lower-case dosdevices entry to a scratch
 * folder, and removes the link at the end.
 */
#include "support/scoped_drive.h"

#include <cctype>
#include <string>
#include <system_error>

#include "platform/env_root.h"

namespace test_support {

ScopedDrive::ScopedDrive(char letter)
    : letter_(static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))),
      folder_(std::string("drive-") + static_cast<char>(std::tolower(static_cast<unsigned char>(letter)))),
      link_(platform::EnvRoot() / "dosdevices" /
            (std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(letter)))) + ":")) {
  // This throws when the link already exists, so a letter the environment already has is refused.
  std::filesystem::create_directory_symlink(folder_.path(), link_);
}

ScopedDrive::~ScopedDrive() {
  std::error_code ec;
  std::filesystem::remove(link_, ec);
}

WString ScopedDrive::root() const {
  WString root(1, static_cast<WChar>(letter_));
  root += u":\\";
  return root;
}

}  // namespace test_support
