#pragma once
// The skin archive: a ZIP of layouts and images held in memory (the program's
// "ZIPRES" resource, or a test's own zip), read through minizip. Entries are
// found by their path inside the archive ("kivora_install_ui.xml",
// "img/bkg_main.png"), without regard to case, as the window kit did.
//
// Owns its copy of the zip bytes. Read may run on any thread (reads are
// serialised inside). The process-wide archive that windows build from is
// set once at start-up (SetSkinArchive) and held until exit.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class SkinArchive {
 public:
  // Opens `zip_bytes` as an archive named `name` (start-up uses
  // "membuffer"). Null, with `error` set, when the bytes are no ZIP.
  [[nodiscard]] static std::shared_ptr<SkinArchive> OpenFromMemory(std::string name, std::vector<std::uint8_t> zip_bytes,
                                                                   std::string* error);
  ~SkinArchive();
  SkinArchive(const SkinArchive&) = delete;
  SkinArchive& operator=(const SkinArchive&) = delete;

  // The entry's bytes, unpacked; nullopt when there is no such entry or it
  // cannot be unpacked.
  [[nodiscard]] std::optional<std::string> Read(std::string_view entry) const;
  [[nodiscard]] bool Contains(std::string_view entry) const;
  [[nodiscard]] std::vector<std::string> EntryNames() const;
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  SkinArchive() = default;
  struct Position {
    std::string stored_name;
    std::uint64_t pos_in_zip_directory = 0;
    std::uint64_t num_of_file = 0;
  };
  std::string name_;
  std::vector<std::uint8_t> bytes_;
  void* unz_ = nullptr;
  struct Memory;
  std::unique_ptr<Memory> memory_;
  std::map<std::string, Position> entries_;  // key: lower-case name
  mutable std::mutex mutex_;
};

// The archive windows build their layouts from; null until set.
void SetSkinArchive(std::shared_ptr<SkinArchive> archive);
[[nodiscard]] std::shared_ptr<SkinArchive> GetSkinArchive();

}  // namespace ui
