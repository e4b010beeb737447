/*
 * Finds the skin package among the module's resources, copies its bytes into an in-memory archive
 * and sets that archive as the UI kit's process-wide skin. When an archive with the same name is
 * already set, it only frees the resource.
 */
#include "boot/skin_resource.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/logger.h"
#include "platform/resources.h"
#include "ui/skin_archive.h"

namespace boot {
namespace {

constexpr std::uint16_t kSkinResourceId = 102;
constexpr char16_t kSkinResourceType[] = u"ZIPRES";

}  // namespace

void LoadSkinResource(platform::HMODULE instance) {
  using namespace platform;
  const HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(kSkinResourceId), kSkinResourceType);
  if (found == nullptr) {
    LogFormat("skin resource not found")();
    return;
  }
  const HGLOBAL loaded = LoadResource(instance, found);
  const auto* data = static_cast<const std::uint8_t*>(LockResource(loaded));
  const std::uint32_t size = SizeofResource(instance, found);
  // A resource that cannot be locked or has no bytes is logged and freed; the kit is then left
  // with no archive from this call.
  if (data == nullptr || size == 0) {
    LogFormat("skin resource empty")();
    if (loaded != nullptr) (void)FreeResource(loaded);
    return;
  }
  const std::shared_ptr<ui::SkinArchive> held = ui::GetSkinArchive();
  // A repeated call finds the archive already set under kSkinArchiveName and frees the resource
  // without parsing it again, so the skin is loaded once per process.
  if (held && held->name() == kSkinArchiveName) {
    (void)FreeResource(loaded);
    return;
  }
  std::string error;
  // The bytes are copied into a vector because the resource is freed when this function ends,
  // while the archive lives on.
  std::shared_ptr<ui::SkinArchive> archive =
      ui::SkinArchive::OpenFromMemory(kSkinArchiveName, std::vector<std::uint8_t>(data, data + size), &error);
  if (archive) {
    ui::SetSkinArchive(std::move(archive));
  } else {
    LogFormat("skin resource is no archive: {}")(error);
  }
  (void)FreeResource(loaded);
}

}  // namespace boot
