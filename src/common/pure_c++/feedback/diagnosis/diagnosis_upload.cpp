#include "common/pure_c++/feedback/diagnosis/diagnosis_upload.h"

#include <system_error>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/multi_inst.h"
#include "platform/paths.h"
#include "web_client/curl_request.h"
#include "web_client/endpoints.h"

namespace diagnosis {

std::string UploadUrl(const std::string& key, bool api_debug_mode) {
  const std::string host = api_debug_mode ? web_client::BackendTestUrl1() : web_client::LogHostUrl();
  return host + fmt::format(fmt::runtime(kUploadPathFormat), key);
}

bool Upload(const std::string& key, const std::filesystem::path& archive, const base::CancellationToken& cancel) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(archive, ec))) return false;
  // The archive lies in the user's temporary folder, which other programs
  // of the user can change: a folder on its way replaced by a link would
  // send whatever file lies behind it. The upload opens the archive refusing
  // a link anywhere below the drive (ELOOP) and sends what it opened.
  const std::string url = UploadUrl(key, MultiInst::Instance().IsApiDebugMode());
  const HttpResult result =
      web_client::curl::UploadFile(url, platform::ToWindowsPath(archive), kMaxUploadArchiveBytes, cancel);
  if (result.http_code < 400 && result.error_code == 0) return true;
  LogFormat("upload diagnosis fail, error code [{}], http code [{}]")(result.error_code, result.http_code);
  return false;
}

}  // namespace diagnosis
