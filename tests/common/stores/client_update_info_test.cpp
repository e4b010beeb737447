/*
 * Checks how a ClientUpdateInfo list is read from and written to JSON, and how an
 * InstallerAppInstallState is written. ListWith splices one component object and optional extra
 * top-level keys into a list, and each case is read through json::get. Accepted lists must read
 * without throwing. Rejected ones must throw json::exception: a missing key, a value of the wrong
 * JSON type, a size with a fraction, a negative size or one beyond 64 bits, a type beyond signed
 * 32 bits, or an unusable name. Written lists must read back equal, and their keys come out in
 * sorted order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/data/client_update_info.h"
#include "common/data/installer_app_install_state.h"

using data::ClientUpdateInfo;
using data::Component;
using nlohmann::json;

namespace {

// A component that reads without error, used by the cases that only vary the list's top-level
// keys.
const char kComponent[] =
    R"({"size":10,"type":2,"name":"box","url":"https://h/box.7z","md5":"AB","version":"1.0"})";

json ListWith(const std::string& component, const std::string& extra = "") {
  // The extra text lands right after the list's version, so it must begin with a comma. For
  // example, ListWith(kComponent, R"(,"exp_id":7)") parses
  // {"version":"5.1","exp_id":7,"components":[...]}.
  return json::parse(R"({"version":"5.1")" + extra + R"(,"components":[)" + component + "]}");
}

}  // namespace

// The cases pin these reading rules: exp_id may be null but not a number, and unknown keys are
// skipped. Size accepts 10.0 but refuses 10.9, 1e30, -1 and the string "1". Type refuses true and
// 4294967297, which is one past 2^32. A missing url, version or components refuses the whole list,
// as does a top level that is not an object.
TEST(ClientUpdateInfo, ReadingRules) {
  struct Case {
    const char* what;
    json input;
    bool ok;
  } cases[] = {
      {"plain list", ListWith(kComponent), true},
      {"exp_id null", ListWith(kComponent, R"(,"exp_id":null)"), true},
      {"exp_id number", ListWith(kComponent, R"(,"exp_id":7)"), false},
      {"unknown keys ignored", ListWith(kComponent, R"(,"extra":{"a":1})"), true},
      {"size whole float",
       ListWith(R"({"size":10.0,"type":2,"name":"n","url":"u","md5":"m","version":"v"})"), true},
      {"size with fraction",
       ListWith(R"({"size":10.9,"type":2,"name":"n","url":"u","md5":"m","version":"v"})"), false},
      {"size beyond 64 bits",
       ListWith(R"({"size":1e30,"type":2,"name":"n","url":"u","md5":"m","version":"v"})"), false},
      {"size negative",
       ListWith(R"({"size":-1,"type":2,"name":"n","url":"u","md5":"m","version":"v"})"), false},
      {"type beyond 32 bits",
       ListWith(R"({"size":1,"type":4294967297,"name":"n","url":"u","md5":"m","version":"v"})"), false},
      {"md5 number", ListWith(R"({"size":1,"type":2,"name":"n","url":"u","md5":5,"version":"v"})"),
       false},
      {"type boolean",
       ListWith(R"({"size":1,"type":true,"name":"n","url":"u","md5":"m","version":"v"})"), false},
      {"size string",
       ListWith(R"({"size":"1","type":1,"name":"n","url":"u","md5":"m","version":"v"})"), false},
      {"url missing", ListWith(R"({"size":1,"type":1,"name":"n","md5":"m","version":"v"})"), false},
      {"version missing", json::parse(R"({"components":[]})"), false},
      {"components missing", json::parse(R"({"version":"1"})"), false},
      {"not an object", json::parse("[1]"), false},
      {"name with dots and dashes",
       ListWith(R"({"size":1,"type":1,"name":"Pelrin_x64-1.2","url":"u","md5":"m","version":"v"})"), true},
  };
  // SCOPED_TRACE puts the case's description on any failure inside this iteration, so one loop can
  // report which case broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ok) {
      EXPECT_NO_THROW(c.input.get<ClientUpdateInfo>());
    } else {
      // The reader must signal refusal with a json::exception; any other exception type, or none
      // at all, fails the case.
      EXPECT_THROW(c.input.get<ClientUpdateInfo>(), json::exception);
    }
  }
}

// A component name becomes a folder the installer deletes and rebuilds.
TEST(ClientUpdateInfo, UnusableComponentNamesRefuseTheList) {
  // The list covers an empty name, the two dot entries, both path separators, a leading slash, a
  // space, a non-ASCII letter and a control character.
  for (const char* name : {"", ".", "..", "../x", "a/b", "a\\b", "/etc", "a b", "n\u00e9", "x\x01"}) {
    SCOPED_TRACE(name);
    const json component = {{"size", 1}, {"type", 1}, {"name", name}, {"url", "u"}, {"md5", "m"}, {"version", "v"}};
    const json list = {{"version", "1"}, {"components", json::array({component})}};
    try {
      (void)list.get<ClientUpdateInfo>();
      // ADD_FAILURE rather than FAIL, so the loop goes on and the name check below still runs for
      // this name.
      ADD_FAILURE() << "accepted";
    } catch (const json::exception& e) {
      EXPECT_NE(std::string(e.what()).find("unusable component name"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(data::IsSafeComponentName(name));
  }
}

// Here a size written as 10.0 reads as the integer 10, and a negative type such as -3 is kept as
// is.
TEST(ClientUpdateInfo, ValuesAsRead) {
  auto info = ListWith(R"({"size":10.0,"type":-3,"name":"n","url":"u","md5":"m","version":"v"})",
                       R"(,"exp_id":"e1")")
                  .get<ClientUpdateInfo>();
  ASSERT_EQ(info.components.size(), 1u);
  EXPECT_EQ(info.components[0].size, 10u);
  EXPECT_EQ(info.components[0].type, -3);
  EXPECT_EQ(info.exp_id, "e1");
  // A null exp_id reads as an empty optional rather than as an empty string.
  EXPECT_FALSE(ListWith(kComponent, R"(,"exp_id":null)").get<ClientUpdateInfo>().exp_id);

  // The largest values the fields hold are read exactly.
  auto big = ListWith(R"({"size":18446744073709551615,"type":-2147483648,"name":"n","url":"u","md5":"m","version":"v"})")
                 .get<ClientUpdateInfo>();
  // 18446744073709551615 is 2^64-1, which a double cannot hold exactly, so an exact result shows
  // the size is read as an integer.
  EXPECT_EQ(big.components[0].size, UINT64_MAX);
  EXPECT_EQ(big.components[0].type, INT32_MIN);
}

// When components is an object, the error is nlohmann's own type_error, with the message naming
// the expected and actual types.
TEST(ClientUpdateInfo, ComponentsNotAnArrayNamesTheType) {
  try {
    json::parse(R"({"version":"1","components":{}})").get<ClientUpdateInfo>();
    FAIL() << "no error";
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be array, but is object"), std::string::npos)
        << e.what();
  }
}

// with_exp carries the extreme values UINT64_MAX and -1. without_exp has no exp_id and no
// components, so both ends of each field are round-tripped.
TEST(ClientUpdateInfo, WriteAndReadBack) {
  ClientUpdateInfo with_exp{"2.0", "exp-9",
                            {{UINT64_MAX, -1, "a", "u1", "m1", "1"}, {0, 200, "b", "u2", "m2", "2"}}};
  ClientUpdateInfo without_exp{"2.0", std::nullopt, {}};
  for (const auto& info : {with_exp, without_exp}) {
    const std::string text = json(info).dump();
    EXPECT_EQ(json::parse(text).get<ClientUpdateInfo>(), info) << text;
  }
  // An absent exp_id is left out of the text rather than written as null, and keys come out sorted
  // alphabetically.
  EXPECT_EQ(json(without_exp).dump(), R"({"components":[],"version":"2.0"})");
  EXPECT_EQ(json(with_exp.components[0]).dump(),
            R"({"md5":"m1","name":"a","size":18446744073709551615,"type":-1,"url":"u1","version":"1"})");
}

// Every required field is written even when it holds only its default, while optional fields
// appear only once they hold a value.
TEST(InstallerAppInstallState, JsonHoldsRequiredKeysAndOnlyPresentOptionals) {
  InstallerAppInstallState s;
  s.pkgname = "com.rizureve.install.abc";
  EXPECT_EQ(json(s).dump(),
            R"({"actualPkgname":"","completedLength":"","downloadSpeed":"","engineProgress":false,)"
            R"("gameType":0,"installing_market":false,"percent":"","pkgname":"com.rizureve.install.abc",)"
            R"("status":"","totalLength":""})");

  s.listening_source = std::vector<std::string>{"abc"};
  // The dump below shows the positions map as percent 0.5, completed_length 1, total_length 2 and
  // download_speed 3.
  s.progress_info = ProgressInfo{0.5f, 1, 2, 3};
  s.applet_report_info = AppletReportInfo{};
  s.applet_report_info->is_vqgamead = 1;
  s.install_utc_ms = 1700000000000ull;
  // gameType holds 0 by default, so it is written in the first dump; resetting it removes the key
  // entirely.
  s.gameType.reset();
  const json j = s;
  EXPECT_EQ(j["listening_source"], json::array({"abc"}));
  EXPECT_EQ(j["progress_info"].dump(),
            R"({"completed_length":1,"download_speed":3,"percent":0.5,"total_length":2})");
  EXPECT_EQ(j["applet_report_info"].dump(), R"({"is_vqgamead":1})");
  EXPECT_EQ(j["install_utc_ms"], 1700000000000ull);
  EXPECT_FALSE(j.contains("gameType"));
  EXPECT_FALSE(j.contains("code"));
}
