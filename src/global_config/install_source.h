#pragma once
// The install-source parameters of one installer run and their JSON form.
//
// A plain value: every member is optional (a value and a presence flag) and
// starts present with its default, so that a key that the JSON lacks, or
// holds as null, keeps the default. Copying takes every member with its
// presence. Not synchronised; GlobalConfig says who may write which member.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct InstallSource {
  std::optional<uint64_t> channel_id = 719;
  std::optional<uint64_t> build_id = 0;
  std::optional<std::string> source_trace = std::string();
  std::optional<int32_t> client_type = -1;  // enum; -1 names none
  std::optional<std::string> kivoral_main_version = std::string("1.0.0.0");
  std::optional<uint32_t> ctrl_code = 0;
  std::optional<int32_t> app_type = 0;  // enum
  std::optional<std::string> app_id = std::string();
  std::optional<std::string> display_name = std::string();
  std::optional<uint32_t> enable_ai_starter = 0;
  std::optional<uint32_t> auto_start_market = 1;
  std::optional<uint32_t> create_desktop_link = 1;
  std::optional<uint32_t> create_start_menu_link = 1;
  // Set only by the command line; never read from or written to JSON.
  std::optional<int32_t> auto_authorize = 0;
  std::optional<std::string> client_pseudo_protocol = std::string();
  std::optional<std::vector<std::string>> carousel_image_url = std::vector<std::string>();
  std::optional<int32_t> install_mode = 0;      // enum; 2 starts the AI-starter thread
  std::optional<int32_t> pullup_type = 1;       // enum
  std::optional<int32_t> app_pullup_type = 0;   // enum; 2: do not install the app
  std::optional<int32_t> install_priority = 0;  // enum
  std::optional<nlohmann::json> report_info;
  std::optional<std::string> recommend_id;
  std::optional<std::string> pkgname;
};

// Reads the keys of a JSON object that are present and not null into
// `source`, which should hold the defaults. Unsigned members take any number;
// the five 32-bit flags also take booleans, the enum members do not.
// Throws nlohmann::json::type_error on a value of the wrong kind, leaving
// `source` partly filled. A value that is not an object changes nothing.
void from_json(const nlohmann::json& j, InstallSource& source);

// Replaces `j` with an object of every present member except auto_authorize.
void to_json(nlohmann::json& j, const InstallSource& source);
