/*
 * Asks the back end whether a newer installer exists, downloads and verifies it, and unpacks the
 * images and icon a self-update window uses. GetInstallerUpdateInfo posts environment and report
 * data, tries curl first and then WinHTTP, and parses "data" through from_json. GetLatestInstaller
 * takes the answer's URL and MD5 and returns a path only when the file there hashes to that MD5.
 * It either reuses an existing file or downloads under a size cap after a free-space check.
 * ReleaseResourceForSelfUpdate writes the skin images from the embedded zip resource, plus the app
 * icon, under installer_res/<app id> in the product's temporary folder.
 */
#include "tool/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>

#include "base/env_info.h"
#include "base/install_paths.h"
#include "base/installer_version.h"
#include "base/logger.h"
#include "base/md5.h"
#include "base/multi_inst.h"
#include "base/text_convert.h"
#include "platform/json_input.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "platform/private_folder.h"
#include "platform/resources.h"
#include "platform/volumes.h"
#include "platform/seven_zip.h"
#include "tool/icon_resource.h"
#include "web_client/curl_request.h"
#include "web_client/endpoints.h"
#include "web_client/winhttp_client.h"

namespace tool {
namespace {

constexpr char16_t kUpdateFolder[] = u"install_update";
constexpr char16_t kResourcesFolder[] = u"installer_res";
constexpr std::uint32_t kNoTotalTimeoutMs = 0;
constexpr char16_t kSkinZipType[] = u"ZIPRES";
constexpr std::uint16_t kSkinZipId = 102;

// Starts at kMaxInstallerBytes. It is atomic so that the test setter and a download on another
// thread never race on it.
std::atomic<std::uint64_t> g_max_installer_bytes{kMaxInstallerBytes};

// A number of the answer: a boolean, or any JSON number whose whole part an
// int32 holds (a fraction is dropped as a conversion would). A number out of
// that range is the library's type error, never a value cut down to fit:
// 4294967297 is no "1".
std::int32_t NumberOrBool(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = j.at(key);
  // true counts as 1 and false as 0.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return platform::JsonIntegerTruncated<std::int32_t>(v);
}

// An empty body counts as a failure only for the policy request. The download's bytes go to the
// file, so its body is not checked.
bool Failed(const HttpResult& r) { return r.http_code >= 400 || r.error_code != 0 || r.body.empty(); }
bool DownloadFailed(const HttpResult& r) { return r.http_code >= 400 || r.error_code != 0; }

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

const std::string& InstallerVersionOnce() {
  // Read once per process and reused in every policy request.
  static const std::string version = GetInstallerVersion();
  return version;
}

WString ProductTempDir() { return MultiInst::Instance().GetTempDir(TempFolder::kProduct); }

// Makes the checked installer runnable by its owner only.
bool MakeExecutable(const WString& path) {
  const auto host = platform::ToHostPath(path);
  // False when the path has no host form or chmod fails.
  return host && chmod(host->c_str(), 0700) == 0;
}

void RemoveFile(const WString& path) {
  if (const auto host = platform::ToHostPath(path)) {
    std::error_code ec;
    // The error-code overload ignores a missing file and any failure instead of throwing.
    std::filesystem::remove(*host, ec);
  }
}

}  // namespace

void from_json(const nlohmann::json& j, InstallerUpdateInfo& info) {
  // A missing key (out_of_range) or a wrong type (type_error) throws. GetInstallerUpdateInfo
  // catches both and returns nothing.
  info.need_update = NumberOrBool(j, "need_update");
  info.policy_id = NumberOrBool(j, "policy_id");
  info.supply_id = NumberOrBool(j, "supply_id");
  info.download_url = j.at("download_url").get<std::string>();
  info.md5 = j.at("md5").get<std::string>();
}

bool IsMd5Text(std::string_view text) {
  // Exactly 32 hex digits of either case. Upper-case text yields a different folder name than its
  // lower-case form.
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool IsSafeFolderName(std::string_view name) {
  // Keeps the app id a single path component under installer_res: no separators, drive colon,
  // control bytes, or "." and "..".
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':';
  });
}

std::optional<InstallerUpdateInfo> GetInstallerUpdateInfo(const std::string& report_json,
                                                          const base::CancellationToken& cancel) {
  const std::string url =
      web_client::ChooseBackendUrl(web_client::TestHost::kFirst, MultiInst::Instance().IsApiDebugMode()) +
      kInstallerPolicyPath;
  const nlohmann::json request{{"env_info", nlohmann::json(base::GetEnvInfo())},
                               {"report_data", report_json},
                               {"version", InstallerVersionOnce()},
                               {"enableNewPolicy", true}};
  const std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  LogFormat("self update req: {}")(body);
  HttpResult result = web_client::curl::SignedPost(url, body, cancel);
  if (Failed(result)) {
    // A cancelled request is not retried with the second back end.
    if (cancel.IsCancelled()) {
      LogFormat("self update request cancelled")();
      return std::nullopt;
    }
    result = web_client::WinHttpPost(url, body, std::string(), cancel);
    if (Failed(result)) {
      LogFormat("http request fail, error_code: {}, http_code: {}")(result.error_code, result.http_code);
      return std::nullopt;
    }
  }
  LogFormat("self update body: {}")(result.body);
  try {
    const nlohmann::json answer = platform::ParseJson(result.body);
    // Any "msg" other than exactly "SUCCESS" returns nothing without a log line.
    if (answer.at("msg").get<std::string>() != "SUCCESS") return std::nullopt;
    return answer.at("data").get<InstallerUpdateInfo>();
  } catch (const nlohmann::json::exception& e) {
    LogFormat("json parse fail, message: {}")(e.what());
    return std::nullopt;
  }
}

void SetMaxInstallerBytesForTesting(std::uint64_t bytes) { g_max_installer_bytes.store(bytes); }

WString LatestInstallerPath(const std::string& md5) {
  // The path is the temporary folder, then install_update, then the MD5 text, then the installer
  // file name, so each distinct MD5 has its own folder.
  return base::JoinPath(base::JoinPath(base::JoinPath(ProductTempDir(), kUpdateFolder), Utf8ToWide(md5)),
                        kInstallerFileName);
}

std::optional<WString> GetLatestInstaller(const std::string& url, const std::string& md5,
                                          const base::CancellationToken& cancel) {
  // The md5 names a folder: only an MD5 text may.
  if (!IsMd5Text(md5)) {
    LogFormat("installer md5 \"{}\" is no md5 text, not used")(md5);
    return std::nullopt;
  }
  const WString target = LatestInstallerPath(md5);
  LogFormat("expect target {}")(WideToUtf8(target));
  // Everything before the target's last backslash is the MD5 folder.
  const WString folder = target.substr(0, target.rfind(u'\\'));
  // The update root is made private before the MD5 folder inside it.
  if (!platform::EnsurePrivateFolder(base::JoinPath(ProductTempDir(), kUpdateFolder)) ||
      !platform::EnsurePrivateFolder(folder)) {
    LogFormat("installer folder {} is not private to this user, not used")(WideToUtf8(folder));
    return std::nullopt;
  }
  // Both sides are lowered, so the comparison ignores letter case.
  const std::string expected = Lower(md5);
  const auto host = platform::ToHostPath(target);
  std::error_code ec;
  // An existing file is reused only when its hash matches and chmod succeeds; otherwise it is
  // downloaded over.
  if (host && std::filesystem::exists(*host, ec)) {
    LogFormat("target install exist")();
    const std::string local = Lower(FileMd5Hex(target));
    if (local == expected && MakeExecutable(target)) {
      LogFormat("target install md5 check success")();
      return target;
    }
    LogFormat("target install md5 check failed {} {}")(local, expected);
  }
  // The file system the installer is written to (the temporary folder may
  // be a mount of its own, far smaller than its drive) must hold the
  // largest download taken, so that no answer can fill it.
  const std::uint64_t max_bytes = g_max_installer_bytes.load();
  const auto space = platform::GetDiskFreeSpace(folder);
  // With no free-space answer, 0 is assumed and the download is refused. Likewise, with a 200 MB
  // cap and 150 MB free, it is refused.
  const std::uint64_t free_bytes = space ? space->free_to_caller : 0;
  if (free_bytes < max_bytes) {
    LogFormat("installer download needs {} bytes free, {} has {}")(max_bytes, WideToUtf8(folder), free_bytes);
    return std::nullopt;
  }
  LogFormat("download latest installer")();
  // The cap is passed so that curl refuses a body larger than the space checked above.
  HttpResult result = web_client::curl::DownloadToFile(url, target, kNoTotalTimeoutMs, cancel, max_bytes);
  if (DownloadFailed(result)) {
    if (cancel.IsCancelled()) {
      LogFormat("installer download cancelled")();
      return std::nullopt;
    }
    // A body refused for its size is not retried, since the second back end would get the same
    // file.
    if (web_client::curl::RefusedForSize(result)) {
      LogFormat("installer download larger than {} bytes, not asked again")(max_bytes);
      return std::nullopt;
    }
    // The second back end keeps its own connect and stall limits.
    result = web_client::WinHttpGet(url, target, {}, std::nullopt, cancel, max_bytes);
    if (DownloadFailed(result)) {
      LogFormat("http download fail, error_code: {}, http_code: {}")(result.error_code, result.http_code);
      return std::nullopt;
    }
  }
  // What is started must be what the backend named.
  const std::string downloaded = Lower(FileMd5Hex(target));
  if (downloaded != expected) {
    LogFormat("downloaded installer md5 check failed {} {}")(downloaded, expected);
    RemoveFile(target);
    return std::nullopt;
  }
  if (!MakeExecutable(target)) {
    LogFormat("downloaded installer cannot be made executable")();
    return std::nullopt;
  }
  return target;
}

WString GetInstallerResPath(const std::string& sub_folder, const std::string& file_name) {
  std::string name = file_name;
  // Zip entry names use '/', so "img/bg.png" becomes "img\bg.png" below the sub folder.
  std::replace(name.begin(), name.end(), '/', '\\');
  return base::JoinPath(base::JoinPath(base::JoinPath(ProductTempDir(), kResourcesFolder), Utf8ToWide(sub_folder)),
                        Utf8ToWide(name));
}

std::optional<std::string_view> SkinZip() {
  using namespace platform;
  const HMODULE module = GetModuleHandleW(nullptr);
  // Looks in the running executable's own resources (module handle nullptr) for the zip type and
  // id.
  const HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(kSkinZipId), kSkinZipType);
  if (res == nullptr) return std::nullopt;
  const void* data = LockResource(LoadResource(module, res));
  if (data == nullptr) return std::nullopt;
  // The view points into the loaded image; nothing is copied.
  return std::string_view(static_cast<const char*>(data), SizeofResource(module, res));
}

void ReleaseDuiResource(const std::string& app_id, std::optional<std::string_view> skin_zip) {
  if (!skin_zip) {
    LogFormat("get zip res handle failed")();
    return;
  }
  for (const char* name : kSelfUpdateImages) {
    const WString target = GetInstallerResPath(app_id, name);
    std::string why;
    const auto bytes = platform::ReadZipEntryFromMemory(skin_zip->data(), skin_zip->size(), name, &why);
    // A missing entry is skipped with its own log line. Any other read failure falls through to
    // "release resource failed".
    if (!bytes && why == platform::kZipEntryNotFound) {
      LogFormat("could not find {} in zip res")(name);
      continue;
    }
    const auto host = platform::ToHostPath(target);
    bool ok = bytes.has_value() && host.has_value();
    if (ok) {
      std::error_code ec;
      // A failure to create the directories is ignored here; the write that follows reports it.
      std::filesystem::create_directories(host->parent_path(), ec);
      ok = platform::WriteFileNoFollow(*host, *bytes, 0644);
    }
    if (!ok) {
      LogFormat("release resource failed {}")(name);
    } else {
      LogFormat("success release {} to {}")(name, WideToUtf8(target));
    }
  }
}

void ReleaseResourceForSelfUpdate(bool should_install_app, const std::string& app_id) {
  if (!should_install_app) return;
  if (!IsSafeFolderName(app_id)) {
    LogFormat("app id \"{}\" is no folder name, resources not released")(app_id);
    return;
  }
  // Images are written first, then the icon, even when no image could be written.
  ReleaseDuiResource(app_id, SkinZip());
  const auto host = platform::ToHostPath(GetInstallerResPath(app_id, kAppIconFileName));
  int out = -1;
  if (host) {
    std::error_code ec;
    std::filesystem::create_directories(host->parent_path(), ec);
    // O_TRUNC replaces an icon left by an earlier run.
    out = platform::OpenRegularNoFollow(*host, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (out < 0) {
    LogFormat("release icon failed. create file failed")();
    return;
  }
  std::ostringstream icon;
  // The icon is gathered in memory and written in one call, and the descriptor is then closed.
  ReleaseIconResource(icon);
  (void)platform::WriteAllToFd(out, icon.view());
  ::close(out);
}

}  // namespace tool
