/*
 * Tests how InstallSource converts to and from JSON. from_json reads each member by its type and
 * throws json::type_error for a value of the wrong kind, and to_json writes members back out. A
 * table-driven parameterized test checks what each group of members accepts. The other tests check
 * converted values, that defaults survive null or missing keys and non-object input, that
 * auto_authorize is kept out of JSON in both directions, that unset optional members are not
 * written, and that assignment copies an absent optional.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "global_config/install_source.h"

namespace {

using nlohmann::json;

// Fills a default-constructed InstallSource, so any key the reader skips keeps its default. Parse
// and type errors propagate to the calling test.
InstallSource Read(const std::string& text) {
  InstallSource source;
  from_json(json::parse(text), source);
  return source;
}

// What the reader accepts for each group of members.
struct TypeCase {
  const char* text;
  bool throws;
  // Searched for as a substring anywhere in what(), not only at its start, and ignored when throws
  // is false.
  const char* error_prefix;  // when it throws
};

// Lets gtest name a failing parameter by its JSON text instead of dumping the struct's bytes.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class InstallSourceTypes : public testing::TestWithParam<TypeCase> {};

TEST_P(InstallSourceTypes, ReadsOrRefuses) {
  const TypeCase& c = GetParam();
  InstallSource source;
  if (c.throws) {
    try {
      from_json(json::parse(c.text), source);
      // Reached only if from_json accepted the input. Only json::type_error is caught, so a
      // parse_error or any other exception fails the test as uncaught.
      FAIL() << "no error for " << c.text;
    } catch (const json::type_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_prefix), std::string::npos) << e.what();
    }
  } else {
    EXPECT_NO_THROW(from_json(json::parse(c.text), source)) << c.text;
  }
}

// The bounds follow each member's own width and signedness. install_mode takes -3 but refuses
// 2147483648 (2^31), build_id refuses -1, and ctrl_code takes 4294967295 (2^32-1) but refuses
// 4294967297.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallSourceTypes,
    testing::Values(
        // 32-bit flags take booleans, enums and 64-bit members do not.
        TypeCase{R"({"create_desktop_link":true})", false, ""},
        TypeCase{R"({"ctrl_code":false})", false, ""},
        TypeCase{R"({"install_mode":true})", true, "type must be number, but is boolean"},
        TypeCase{R"({"client_type":false})", true, "type must be number, but is boolean"},
        TypeCase{R"({"channel_id":true})", true, "type must be number, but is boolean"},
        TypeCase{R"({"channel_id":"719"})", true, "type must be number, but is string"},
        TypeCase{R"({"auto_start_market":"1"})", true, "type must be number, but is string"},
        TypeCase{R"({"app_id":5})", true, "type must be string, but is number"},
        TypeCase{R"({"carousel_image_url":"a"})", true, "type must be array, but is string"},
        TypeCase{R"({"carousel_image_url":[1]})", true, "type must be string, but is number"},
        TypeCase{R"({"report_info":[1,"x",null]})", false, ""},
        // Numbers are taken when the member's type holds them, whole floating
        // ones included; anything else is a value of the wrong kind.
        TypeCase{R"({"channel_id":12.0,"install_mode":-3,"build_id":1e3,"ctrl_code":4294967295})", false, ""},
        TypeCase{R"({"channel_id":1e300})", true, "type must be an integer the field can hold"},
        TypeCase{R"({"channel_id":12.9})", true, "type must be an integer the field can hold"},
        TypeCase{R"({"build_id":-1})", true, "type must be an integer the field can hold"},
        TypeCase{R"({"install_mode":2147483648})", true, "type must be an integer the field can hold"},
        TypeCase{R"({"pullup_type":-1e10})", true, "type must be an integer the field can hold"},
        TypeCase{R"({"ctrl_code":4294967297})", true, "type must be an integer the field can hold"}));

TEST(InstallSource, ValuesReadAndConverted) {
  // channel_id 4100100002 is past the signed 32-bit range and still reads back exactly, and
  // install_mode 2.0 becomes the integer 2. recommend_id is not given, so it stays empty.
  const InstallSource s = Read(
      R"({"create_desktop_link":true,"create_start_menu_link":false,"channel_id":4100100002,)"
      R"("install_mode":2.0,"client_type":-5,"app_id":"com.x","carousel_image_url":["a","b"],)"
      R"("report_info":{"b":2},"pkgname":"p"})");
  EXPECT_EQ(s.create_desktop_link, 1u);
  EXPECT_EQ(s.create_start_menu_link, 0u);
  EXPECT_EQ(s.channel_id, 4100100002u);
  EXPECT_EQ(s.install_mode, 2);
  EXPECT_EQ(s.client_type, -5);
  EXPECT_EQ(s.app_id, "com.x");
  EXPECT_EQ(s.carousel_image_url, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.report_info, json::parse(R"({"b":2})"));
  EXPECT_EQ(s.pkgname, "p");
  EXPECT_FALSE(s.recommend_id);
}

TEST(InstallSource, NullAndMissingKeepDefaults) {
  // null counts as missing, so each member keeps its default and report_info stays unset. Members
  // never named keep their defaults as well.
  const InstallSource s = Read(R"({"channel_id":null,"pullup_type":null,"app_id":null,"report_info":null})");
  EXPECT_EQ(s.channel_id, 719u);
  EXPECT_EQ(s.pullup_type, 1);
  EXPECT_EQ(s.app_id, "");
  EXPECT_FALSE(s.report_info);
  EXPECT_EQ(s.kivoral_main_version, "1.0.0.0");
  EXPECT_EQ(s.client_type, -1);
}

TEST(InstallSource, NonObjectsLeaveDefaults) {
  // A root that is not an object, JSON null included, is ignored without throwing. Comparing the
  // re-serialised objects checks every written member at once.
  for (const char* text : {"[1,2]", "5", "null", "\"x\""}) {
    const InstallSource s = Read(text);
    EXPECT_EQ(json(s), json(InstallSource())) << text;
  }
}

TEST(InstallSource, AutoAuthorizeNeverInJson) {
  // The value 7 in the input is not read, and the 3 set below is not written.
  InstallSource s = Read(R"({"auto_authorize":7})");
  EXPECT_EQ(s.auto_authorize, 0);
  s.auto_authorize = 3;
  EXPECT_FALSE(json(s).contains("auto_authorize"));
}

TEST(InstallSource, WritesPresentMembersOnly) {
  InstallSource s;
  const json defaults = s;
  // nlohmann::json objects keep their keys sorted, so this dump is alphabetical whatever order the
  // writer uses. report_info, recommend_id and pkgname are absent because they start unset.
  EXPECT_EQ(defaults.dump(),
            R"({"app_id":"","app_pullup_type":0,"app_type":0,"auto_start_market":1,"build_id":0,)"
            R"("carousel_image_url":[],"channel_id":719,"client_pseudo_protocol":"","client_type":-1,)"
            R"("create_desktop_link":1,"create_start_menu_link":1,"ctrl_code":0,"display_name":"",)"
            R"("enable_ai_starter":0,"install_mode":0,"install_priority":0,"kivoral_main_version":"1.0.0.0",)"
            R"("pullup_type":1,"source_trace":""})");
  s.report_info = json::parse(R"({"a":1})");
  s.recommend_id = "r";
  s.pkgname = "p";
  // A reset optional drops its key instead of writing null.
  s.channel_id.reset();
  const json j = s;
  EXPECT_EQ(j["report_info"], json::parse(R"({"a":1})"));
  EXPECT_EQ(j["recommend_id"], "r");
  EXPECT_EQ(j["pkgname"], "p");
  EXPECT_FALSE(j.contains("channel_id"));
  // Enums come out signed, unsigned members unsigned.
  s.client_type = -1;
  // 18446744073709551615 is the largest 64-bit unsigned value, and it must stay an unsigned
  // integer in the JSON.
  s.channel_id = 18446744073709551615ull;
  const json k = s;
  EXPECT_TRUE(k["client_type"].is_number_integer() && k["client_type"].get<int>() == -1);
  EXPECT_TRUE(k["channel_id"].is_number_unsigned());
}

TEST(InstallSource, AssignmentCarriesAbsence) {
  InstallSource a;
  a.channel_id.reset();
  InstallSource b;
  // b starts with channel_id 719, so this passes only if assignment overwrites it with absence.
  b = a;
  EXPECT_FALSE(b.channel_id);
}

}  // namespace
