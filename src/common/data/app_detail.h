#pragma once
// The details of one app that the installer window presents in the
// app-install mode, and their JSON form (the backend's answer and the copy
// kept in Configs.db share it).
//
// Plain values; reading and writing are stateless and may run on any thread.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;
  std::int32_t game_type = 0;
  std::optional<std::string> developer;
  std::optional<std::string> size;
  std::optional<std::string> editor_intro;

  bool operator==(const AppDetail&) const = default;
};

// Reads the five required keys (strings, and game_type a number whose
// fraction is dropped) and each optional key that is present and not null.
// Throws the JSON library's error for a missing or mistyped key, leaving
// `detail` partly filled.
void from_json(const nlohmann::json& j, AppDetail& detail);
// The five required keys, and each optional key only when it holds a value.
void to_json(nlohmann::json& j, const AppDetail& detail);
