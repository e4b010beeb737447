#pragma once
// The install engine's in-memory record of one package's app detail. Reading
// it from the backend's answer belongs to the app-detail fetch.
#include <cstdint>
#include <optional>
#include <string>

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;
  std::int32_t game_type = 0;
  std::optional<std::string> developer;
  std::optional<std::string> size;
  std::optional<std::string> editor_intro;
};
