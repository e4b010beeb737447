#pragma once
// A test backend started for one test, trusted through PELRIN_CA_FILE
// (support/backend_fixture.h), with a scratch folder for the files the HTTP
// back ends download.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/device_id.h"
#include "platform/paths.h"
#include "support/backend_fixture.h"
#include "support/temp_dir.h"
#include "test_backend/test_backend.h"
#include "web_client/http_result.h"

inline constexpr char kTestDeviceId[] = "00112233445566778899aabbccddeeff";

class BackendTest : public test_support::StartedBackendFixture {
 protected:
  void SetUp() override {
    // The program's start-up hands the analytics device id down; here a fixed one.
    base::SetDeviceIdProvider([] { return std::string(kTestDeviceId); });
    ASSERT_NO_FATAL_FAILURE(test_support::StartedBackendFixture::SetUp());
  }
  // The provider is the process's: the next case finds none installed. In
  // the destructor, as some fixtures below have a TearDown of their own.
  ~BackendTest() override { base::SetDeviceIdProvider({}); }

  std::string Url(const std::string& path) const { return backend_.BaseUrl() + path; }

  // A Windows path for a host file in this test's scratch folder, named
  // without links on its way (an upload refuses a path through one), wherever
  // the system's temporary folder lies.
  WString WinPath(const std::string& name) const {
    return platform::ToWindowsPath(std::filesystem::canonical(files_.path()) / name);
  }
  std::filesystem::path HostPath(const std::string& name) const { return files_.path() / name; }

  // An answer cut short is no answer, whether its length was announced or
  // only the end of the connection would have told it: `post(url)` and
  // `download(url, windows_path)` of one HTTP back end fail on both cuts and
  // leave no file; the same answers, whole and ended properly, pass. Returns
  // the whole POST's result for the back end's own checks.
  template <typename Post, typename Download>
  HttpResult ExpectOnlyWholeAnswersPass(Post post, Download download) {
    using test_backend::Fault;
    const std::string body(64 * 1024, 'b');
    for (const Fault::Kind kind : {Fault::Kind::kDropMidBody, Fault::Kind::kCutUnannounced}) {
      SCOPED_TRACE(static_cast<int>(kind));
      backend_.AddRoute("POST", "/p", {200, body});
      backend_.AddRoute("GET", "/d", {200, body, "application/octet-stream"});
      backend_.SetFault("/p", {kind});
      backend_.SetFault("/d", {kind});
      EXPECT_NE(post(Url("/p")).error_code, 0);
      EXPECT_NE(download(Url("/d"), WinPath("d")).error_code, 0);
      EXPECT_FALSE(std::filesystem::exists(HostPath("d")));
    }
    backend_.SetFault("/p", {Fault::Kind::kUnannounced});
    backend_.SetFault("/d", {Fault::Kind::kUnannounced});
    HttpResult whole = post(Url("/p"));
    EXPECT_EQ(whole.error_code, 0);
    EXPECT_EQ(whole.body, body);
    EXPECT_EQ(download(Url("/d"), WinPath("d")).error_code, 0);
    EXPECT_EQ(test_support::ReadFile(HostPath("d")), body);
    return whole;
  }

  // Once a hop of a request was https, no later hop may be plain http: along
  // the chain http -> https -> http, `post(url)` and `download(url,
  // windows_path)` of one HTTP back end both fail with `refused` before the
  // third request goes out, and leave no file.
  template <typename Post, typename Download>
  void ExpectNoHopBackToPlainHttp(Post post, Download download, int32_t refused) {
    ASSERT_TRUE(backend_.StartPlainHttp());
    backend_.AddFile("/hop3", "over plain http again");
    backend_.AddRoute("POST", "/hop3", {200, "{}"});
    backend_.AddRedirect("/hop2", backend_.PlainBaseUrl() + "/hop3");
    backend_.AddRedirect("/hop1", Url("/hop2"));
    const std::string start = backend_.PlainBaseUrl() + "/hop1";
    EXPECT_EQ(download(start, WinPath("d")).error_code, refused);
    EXPECT_FALSE(std::filesystem::exists(HostPath("d")));
    EXPECT_EQ(post(start).error_code, refused);
    EXPECT_EQ(backend_.RequestsTo("/hop2").size(), 2u) << "the chain reached its https hop";
    EXPECT_TRUE(backend_.RequestsTo("/hop3").empty()) << "nothing went back to plain http";
  }

  test_support::TempDir files_{"files"};
};
