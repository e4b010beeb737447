/*
 * Tests the data-protection seal: a sealed blob hides its bytes, gives its description back, and
 * opens only under the owner-only key file of the current environment root. OtherProfile points
 * that root at a temporary folder so that a second key can be made and tried. Other cases plant a
 * foreign key file and race forked processes that each create the key.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;

fs::path KeyFile() { return *platform::ToHostPath(*platform::DataProtectionKeyPath()); }

// Runs the body with another environment root, as another user's profile.
class OtherProfile {
 public:
  // The constructor body runs after dir_ is built, so its path exists to point the root at; the
  // destructor body resets the variable before dir_ is removed.
  OtherProfile() : saved_(std::getenv("PELRIN_WINROOT")) { setenv("PELRIN_WINROOT", (dir_.path() / "root").c_str(), 1); }
  ~OtherProfile() { setenv("PELRIN_WINROOT", saved_.c_str(), 1); }

 private:
  std::string saved_;
  test_support::TempDir dir_{"pelrin-other-user"};
};

TEST(DataProtection, RoundTripsWithItsDescriptionUnderAnOwnerOnlyKey) {
  // The length is given explicitly so the NUL inside is kept in the 26-byte string.
  const std::string plain("guid=0123&mac=\0x&hashway=1", 26);
  const auto blob = platform::CryptProtectData(plain, u"VireloGuidData");
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->find("guid="), std::string::npos) << "the bytes must not be readable in the blob";
  WString description;
  EXPECT_EQ(platform::CryptUnprotectData(*blob, &description), plain);
  EXPECT_EQ(description, u"VireloGuidData");
  // Sealing twice gives different blobs (fresh nonce), both readable.
  const auto again = platform::CryptProtectData(plain, u"VireloGuidData");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(platform::CryptUnprotectData(*again), plain);
  // An empty plaintext with an empty description still seals, and opens to an empty string.
  EXPECT_EQ(platform::CryptUnprotectData(*platform::CryptProtectData("", u"")), std::string());

  struct stat st;
  ASSERT_EQ(lstat(KeyFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key is 32 bytes with mode 0600 inside a 0700 folder; the next test shows that a key file
  // of another size is refused.
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(lstat(KeyFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DataProtection, ABlobOpensOnlyUnderItsOwnKeyAndUnaltered) {
  const auto blob = platform::CryptProtectData("secret record", u"desc");
  ASSERT_TRUE(blob.has_value());
  {
    OtherProfile other;
    // The other root has no key file yet, so the blob cannot be opened; the sealing call on the
    // next line creates a key there.
    EXPECT_FALSE(platform::CryptUnprotectData(*blob).has_value()) << "no key yet in the other profile";
    ASSERT_TRUE(platform::CryptProtectData("x", u"").has_value());  // now it has one of its own
    EXPECT_FALSE(platform::CryptUnprotectData(*blob).has_value()) << "another user's key must not open it";
  }
  EXPECT_EQ(platform::CryptUnprotectData(*blob), "secret record");

  // Every byte counts: magic, nonce, description, ciphertext and tag.
  const std::vector<size_t> positions = {0, 5, 17, 19, blob->size() - 20, blob->size() - 1};
  for (size_t at : positions) {
    std::string altered = *blob;
    altered[at] = static_cast<char>(altered[at] ^ 0x01);
    EXPECT_FALSE(platform::CryptUnprotectData(altered).has_value()) << "byte " << at;
  }
  // Dropping only the last byte is enough to fail, and so is an empty input.
  EXPECT_FALSE(platform::CryptUnprotectData(blob->substr(0, blob->size() - 1)).has_value());
  EXPECT_FALSE(platform::CryptUnprotectData("").has_value());
}

TEST(DataProtection, AKeyFileThatIsNotOursIsNotUsed) {
  fs::create_directories(KeyFile().parent_path());
  test_support::TempDir elsewhere;
  test_support::WriteFile(elsewhere.path() / "planted.key", std::string(32, 'k'));
  // A key path that is a symbolic link is refused even though its target has the right size, and
  // so is a regular file of the wrong length.
  fs::create_symlink(elsewhere.path() / "planted.key", KeyFile());
  EXPECT_FALSE(platform::CryptProtectData("x", u"").has_value());
  fs::remove(KeyFile());
  test_support::WriteFile(KeyFile(), "short");
  EXPECT_FALSE(platform::CryptProtectData("x", u"").has_value());
}

TEST(DataProtection, ProcessesMakingTheKeyAtOnceAgreeOnOne) {
  test_support::TempDir out;
  std::vector<test_support::ChildProcess> children;
  constexpr int kChildren = 4;
  for (int i = 0; i < kChildren; ++i) {
    const fs::path file = out.path() / std::to_string(i);
    children.push_back(test_support::ChildProcess::Fork([file] {
      const auto blob = platform::CryptProtectData("same user", u"");
      if (!blob) return 1;
      test_support::WriteFile(file, *blob);
      return 0;
    }));
  }
  for (int i = 0; i < kChildren; ++i) {
    ASSERT_EQ(children[static_cast<size_t>(i)].Wait(), 0);
    // Each child sealed its own blob, so the parent opening every one of them under its own key
    // shows that all the children ended up with the same key file.
    EXPECT_EQ(platform::CryptUnprotectData(test_support::ReadFile(out.path() / std::to_string(i))), "same user");
  }
}

}  // namespace
