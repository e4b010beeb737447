#pragma once
// The tools of the self update: the installer-policy request that tells
// whether a newer installer should take over, the download (or reuse) of
// that installer, and the images and icon left for it in the resources
// folder. The hand-over itself is the install task's (impl/self_update_step.h).
//
// Stateless apart from the installer version, read once per process; any
// thread, one call at a time per file. Nothing throws; failures are logged
// and come back as empty results.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "platform/wide.h"

namespace tool {

inline constexpr char kInstallerPolicyPath[] = "/pc_qiv/pelrin_get_downloader_policy";
inline constexpr char16_t kInstallerFileName[] = u"PelrinInstaller.exe";
// The images of the skin zip the new installer gets, in this order.
inline constexpr const char* kSelfUpdateImages[] = {"img/app_logo.png", "img/main_app_btn_normal.png",
                                                    "img/main_app_btn_hover.png", "img/main_app_btn_disable.png"};
inline constexpr char kAppIconFileName[] = "app.ico";

// The backend's answer: all five keys required; the numbers may come as a
// boolean or any JSON number whose whole part fits an int32.
struct InstallerUpdateInfo {
  std::int32_t need_update = 0;
  std::int32_t policy_id = 0;
  std::int32_t supply_id = 0;
  std::string download_url;
  std::string md5;
};
// Throws nlohmann::json errors for a missing key, a value of the wrong type
// or a number out of range.
void from_json(const nlohmann::json& j, InstallerUpdateInfo& info);

// Exactly 32 hexadecimal digits.
[[nodiscard]] bool IsMd5Text(std::string_view text);
// Usable as one folder name: not empty, not "." or "..", no path separator
// ('\\', '/', ':') and no control character.
[[nodiscard]] bool IsSafeFolderName(std::string_view name);

// The installer-policy request (signed POST, then once more through the
// second back end) with the body {"env_info", "report_data":
// `report_json`, "version", "enableNewPolicy": true}. The answer's "msg"
// must be "SUCCESS"; its "data" is the result. A cancel of `cancel` ends
// the request at once and starts no second one: empty.
[[nodiscard]] std::optional<InstallerUpdateInfo> GetInstallerUpdateInfo(const std::string& report_json,
                                                                       const base::CancellationToken& cancel = {});

// The newer installer is a program of a few MB: 256 MiB is far above any
// real one, and a download that goes past it is a broken or hostile answer
// that would otherwise be written until the disk is full.
inline constexpr std::uint64_t kMaxInstallerBytes = 256ULL * 1024 * 1024;
// Lowers (or restores, with kMaxInstallerBytes) the cap for tests; before
// their downloads start.
void SetMaxInstallerBytesForTesting(std::uint64_t bytes);

// Windows path of the new installer for `md5`: the product's temporary
// folder, "install_update\<md5>\PelrinInstaller.exe".
[[nodiscard]] WString LatestInstallerPath(const std::string& md5);
// The new installer, ready to start: a copy left by an earlier run whose MD5
// equals `md5` (ignoring case), else a fresh download from `url` that must
// have that MD5 too. The folder is private to the running user (no one else
// can swap the file after the check) and the file is made executable. Empty
// when `md5` is no MD5 text, the folder cannot be made private, the
// download fails or its MD5 differs (the file is then removed). The
// download is at most kMaxInstallerBytes and starts only when the drive has
// that much free space; one refused for its size is not asked of the second
// back end (it would only write as much again). A cancel of `cancel` ends
// the download at once and starts no second one: empty, no file.
[[nodiscard]] std::optional<WString> GetLatestInstaller(const std::string& url, const std::string& md5,
                                                        const base::CancellationToken& cancel = {});

// Windows path of `file_name` (UTF-8, '/' as a separator allowed) in the
// resources folder of `sub_folder` (the app id): the product's temporary
// folder, "installer_res\<sub_folder>\<file_name>".
[[nodiscard]] WString GetInstallerResPath(const std::string& sub_folder, const std::string& file_name);

// The skin zip as the program holds it (the resource "ZIPRES" 102); empty
// while the program embeds none.
[[nodiscard]] std::optional<std::string_view> SkinZip();
// Writes the four images out of `skin_zip` below the resources folder of
// `app_id`; without a zip logs "get zip res handle failed".
void ReleaseDuiResource(const std::string& app_id, std::optional<std::string_view> skin_zip);
// When `should_install_app`: the images (from SkinZip) and the program's
// icon as "app.ico" for `app_id`. An app id that is no safe folder name
// skips both (logged).
void ReleaseResourceForSelfUpdate(bool should_install_app, const std::string& app_id);

}  // namespace tool
