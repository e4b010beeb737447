#include "report/virelo_client.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>

#include "platform/env_root.h"
#include "report/utils/vireloutils.h"

namespace {
namespace fs = std::filesystem;

constexpr size_t kDeviceIdBytes = 16;
constexpr size_t kDeviceIdChars = 2 * kDeviceIdBytes;
constexpr const char* kDeviceIdFolder = "virelo";
constexpr const char* kDeviceIdFile = "device_id";

bool IsDeviceId(const std::string& text) {
  return text.size() == kDeviceIdChars &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string NewDeviceId() {
  uint8_t bytes[kDeviceIdBytes];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<uint8_t>(rd());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

std::string ReadId(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[kDeviceIdChars + 1];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n != static_cast<ssize_t>(kDeviceIdChars)) return {};
  return std::string(buf, kDeviceIdChars);
}

// Publishes `id` as the stored id unless another process got there first;
// returns the id that is stored afterwards (or `id` when nothing could be
// stored).
std::string StoreId(const fs::path& file, const std::string& id) {
  const fs::path tmp = file.string() + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return id;
  bool written = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
  ::close(fd);
  std::string result = id;
  if (written) {
    // link() fails when the file exists: the first writer wins and every
    // process ends up with that one id.
    if (::link(tmp.c_str(), file.c_str()) != 0 && errno == EEXIST) {
      std::string stored = ReadId(file);
      if (IsDeviceId(stored)) {
        result = stored;
      } else {
        ::rename(tmp.c_str(), file.c_str());  // replace a damaged file
      }
    }
  }
  ::unlink(tmp.c_str());
  platform::GiveToInvokingUser(file);
  return result;
}

std::string LoadOrCreateDeviceId() {
  std::error_code ec;
  const fs::path file = platform::EnvSubdir(kDeviceIdFolder) / kDeviceIdFile;
  std::string stored = ReadId(file);
  if (IsDeviceId(stored)) return stored;
  return StoreId(file, NewDeviceId());
}

}  // namespace

const std::string& VireloClient::VireloDeviceId() {
  static const std::string id = LoadOrCreateDeviceId();
  return id;
}

const VireloConfig& VireloClient::config() { return report::StoredVireloConfig(); }

const std::string& VireloClient::VireloSessionId() {
  static const std::string id = report::GenerateGuidText();
  return id;
}

const std::string& VireloClient::GetProcessName() {
  static const std::string name = [] {
    const WString file = report::CurrentExeFileName();
    return report::Utf16ToUtf8(file.c_str(), static_cast<std::int64_t>(file.size()));
  }();
  return name;
}
