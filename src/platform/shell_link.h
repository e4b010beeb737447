#pragma once
// Shell links: ".lnk" files in Microsoft's Shell Link Binary File Format
// (MS-SHLLINK), as IShellLinkW, IPersistFile and IPropertyStore make and read
// them. The link's target, arguments, description and icon location are kept
// as Windows paths and texts; the application user model id goes into the
// property-store extra data block (PKEY_AppUserModel_ID, VT_LPWSTR).
//
// What is written: the header, LinkInfo with the target as local base path
// (ANSI and Unicode), the string data in UTF-16, and the extra data blocks.
// What is read back besides: LinkInfo paths of either form and network
// paths, ANSI string data, and the id from any property store of the file.
// No LinkTargetIDList is written; one in a file read is skipped.
//
// A ShellLink object belongs to one thread at a time. Save replaces the file
// as a whole (a reader never sees half a link); after a failed Save the old
// file, if any, is unchanged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "platform/wide.h"

namespace platform {

inline constexpr std::size_t MAX_PATH = 260;

// IShellLinkW::GetPath flags.
inline constexpr std::uint32_t SLGP_SHORTPATH = 0x1;
inline constexpr std::uint32_t SLGP_UNCPRIORITY = 0x2;
inline constexpr std::uint32_t SLGP_RAWPATH = 0x4;

// IPersistFile::Load modes.
inline constexpr std::uint32_t STGM_READ = 0x0;

// The contents of one link.
struct ShellLinkData {
  WString target_path;
  WString arguments;
  WString description;
  WString working_directory;
  WString icon_location;
  std::int32_t icon_index = 0;
  std::int32_t show_command = 1;  // SW_SHOWNORMAL
  WString app_user_model_id;
  // Facts of the target when the link was made (0 when it did not exist).
  std::uint32_t file_attributes = 0;
  std::uint32_t file_size = 0;
  std::uint64_t write_time = 0;  // FILETIME
};

// The file bytes of a link; empty when a text is too long for the format
// (65535 UTF-16 units).
[[nodiscard]] std::string EncodeShellLink(const ShellLinkData& link);
// The link in `bytes`; nothing when they are not a well-formed shell link.
[[nodiscard]] std::optional<ShellLinkData> DecodeShellLink(std::string_view bytes);

class ShellLink {
 public:
  // CoCreateInstance(CLSID_ShellLink): CO_E_NOTINITIALIZED on a thread that
  // joined no apartment (see platform/com.h), else S_OK and a new object.
  [[nodiscard]] static HRESULT Create(std::unique_ptr<ShellLink>* link);

  // IShellLinkW. The setters keep the value for Save; a text longer than
  // the format holds gives E_INVALIDARG and keeps the old one.
  HRESULT SetPath(WStringView path);
  HRESULT SetArguments(WStringView arguments);
  HRESULT SetDescription(WStringView description);
  HRESULT SetWorkingDirectory(WStringView directory);
  HRESULT SetIconLocation(WStringView path, std::int32_t index);
  // The target, cut to `max_chars` - 1 characters: S_OK, or S_FALSE with an
  // empty text when the link has no target. Network paths first with
  // SLGP_UNCPRIORITY.
  HRESULT GetPath(WString* path, std::size_t max_chars, std::uint32_t flags) const;
  HRESULT GetArguments(WString* arguments) const;
  HRESULT GetDescription(WString* description) const;
  HRESULT GetIconLocation(WString* path, std::int32_t* index) const;

  // IPropertyStore for PKEY_AppUserModel_ID: the value set is written by
  // Commit; an empty id removes it.
  HRESULT SetAppUserModelId(WStringView id);
  HRESULT Commit();
  HRESULT GetAppUserModelId(WString* id) const;

  // IPersistFile. Save writes the link to the Windows path `file`
  // (HRESULT_FROM_WIN32 of the failure: a missing folder, no access);
  // Load reads it (STG-style failures as E_FAIL for a malformed file).
  HRESULT Save(WStringView file, bool remember);
  HRESULT Load(WStringView file, std::uint32_t mode);

  const ShellLinkData& data() const { return data_; }

 private:
  ShellLink() = default;

  ShellLinkData data_;
  WString pending_app_user_model_id_;
  bool app_user_model_id_pending_ = false;
  WString network_path_;  // the UNC form of the target read by Load
};

}  // namespace platform
