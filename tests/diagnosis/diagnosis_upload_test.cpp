#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/multi_inst.h"
#include "common/pure_c++/feedback/diagnosis/diagnosis_upload.h"
#include "diagnosis/diagnosis_fixture.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "platform/wide.h"
#include "support/backend_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_drive.h"
#include "support/temp_dir.h"
#include "test_backend/backend_api.h"
#include "test_backend/test_backend.h"
#include "web_client/endpoints.h"

namespace {

namespace fs = std::filesystem;
using diagnosis_test::ReadText;
using diagnosis_test::WriteText;
using test_backend::CannedAnswer;

constexpr char kKey[] = "pelrin/diagnosis/2026/12/12/DEVICE/17656992000000000.7z";

class DiagnosisUpload : public test_support::StartedBackendFixture {
 protected:
  void SetUp() override {
    MultiInst::Instance().Init(u"Pelrin");
    ASSERT_NO_FATAL_FAILURE(StartedBackendFixture::SetUp());
    setenv("PELRIN_LOG_HOST_URL", backend_.BaseUrl().c_str(), 1);
    // Without links on its way, wherever the temporary folder lies: an
    // archive reached through one is not sent.
    folder_ = fs::canonical(files_.path());
    archive_ = folder_ / "PelrinDiagnosis-1.7z";
    std::string bytes = "7z\xBC\xAF\x27\x1C archive bytes";
    bytes += std::string(1, '\0') + "\x01\xFF";
    WriteText(archive_, bytes);
  }
  void Answer(int status) {
    test_backend::AddLogUploadRoute(backend_, kept_.path(), CannedAnswer(status, R"({"code":0})"));
  }
  test_support::TempDir kept_{"kept"};
  test_support::TempDir files_{"files"};
  fs::path folder_;
  fs::path archive_;
};

TEST_F(DiagnosisUpload, BackendKeepsTheArchiveUnderTheKey) {
  Answer(200);
  ASSERT_TRUE(diagnosis::Upload(kKey, archive_));
  EXPECT_EQ(ReadText(kept_.path() / kKey), ReadText(archive_));
  const auto requests = backend_.RequestsTo(test_backend::kLogUploadPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].query, std::string("remote_path=") + kKey);  // slashes stay literal
  bool file_part = false;
  for (const auto& part : requests[0].parts) {
    if (part.name == "file") {
      file_part = true;
      EXPECT_EQ(part.filename, "data");
    }
  }
  EXPECT_TRUE(file_part);
  EXPECT_TRUE(fs::exists(archive_));
}

TEST_F(DiagnosisUpload, StatusDecides) {
  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true}, {399, true}, {400, false}, {500, false}};
  for (const auto& c : cases) {
    Answer(c.status);
    EXPECT_EQ(diagnosis::Upload(kKey, archive_), c.ok) << c.status;
  }
}

TEST_F(DiagnosisUpload, FailureIsLogged) {
  test_support::LogCapture log;
  Answer(400);
  EXPECT_FALSE(diagnosis::Upload(kKey, archive_));
  // No server at all: a transport error with no status.
  backend_.Stop();
  EXPECT_FALSE(diagnosis::Upload(kKey, archive_));
  const auto lines = log.StopAndReadLinesWith("upload diagnosis fail");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("upload diagnosis fail, error code [0], http code [400]"), std::string::npos);
  EXPECT_NE(lines[1].find("http code [0]"), std::string::npos);
  EXPECT_EQ(lines[1].find("error code [0]"), std::string::npos);
}

TEST_F(DiagnosisUpload, MissingArchiveSendsNothing) {
  Answer(200);
  EXPECT_FALSE(diagnosis::Upload(kKey, folder_ / "absent.7z"));
  EXPECT_TRUE(backend_.Requests().empty());
}

// The archive lies in a folder other programs of the user can change: a
// folder on its way replaced by a link leads to a file that is no archive
// of ours. Nothing is sent, and the upload fails as any other failure is
// told.
TEST_F(DiagnosisUpload, FolderOnTheWayReplacedByALinkSendsNothing) {
  Answer(200);
  // What a link could lead to: a file under the archive's name elsewhere.
  const fs::path elsewhere = folder_ / "elsewhere";
  fs::create_directories(elsewhere / "temp");
  WriteText(elsewhere / "temp" / archive_.filename(), "not for the backend");
  struct Case {
    const char* name;
    fs::path link;     // made a link to `target`
    fs::path target;
  } cases[] = {
      {"the archive's folder", folder_ / "user" / "temp", elsewhere / "temp"},
      {"a folder above it", folder_ / "user", elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(folder_ / "user", ec);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
    test_support::LogCapture log;
    EXPECT_FALSE(diagnosis::Upload(kKey, folder_ / "user" / "temp" / archive_.filename()));
    EXPECT_TRUE(backend_.Requests().empty());
    const auto lines = log.StopAndReadLinesWith("upload diagnosis fail");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("error code [" + std::to_string(ELOOP) + "]"), std::string::npos) << lines[0];
  }
}

// The same race as it happens: the archive's folder and a link to a folder
// outside the drive, holding a file under the archive's name, trade places
// over and over (each time in one step) while uploads run. An upload that
// goes out carries the archive, never what the link leads to; one that
// meets the link fails, logged. Run as root: the uploads are calls of this
// process, and refusing a link does not depend on who follows it.
TEST_F(DiagnosisUpload, FolderSwappedForALinkWhileUploadsRunNeverSendsWhatItLeadsTo) {
  constexpr int kUploads = 200;
  Answer(200);
  const test_support::ScopedDrive drive('p');
  const test_support::TempDir outside("outside");
  const fs::path user = drive.folder() / "user";
  fs::create_directories(user / "temp");
  fs::create_directories(outside.path() / "temp");
  const std::string own = ReadText(archive_);
  WriteText(user / "temp" / archive_.filename(), own);
  WriteText(outside.path() / "temp" / archive_.filename(), "outside the drive: not for the backend");
  fs::create_directory_symlink(outside.path() / "temp", user / "swap");
  // As the program names it: the user's temporary folder on the drive.
  const auto archive =
      platform::ToHostPath(drive.root() + u"user\\temp\\" + platform::FromUtf8(archive_.filename().string()));
  ASSERT_TRUE(archive);
  test_support::LogCapture log;
  std::size_t failed = 0;
  std::size_t checked = 0;
  // By the kernel's refusal of links, and by the walk that stands in for it
  // where the kernel has none.
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "kernel");
    platform::WalkFoldersForNoLinkOpenForTesting(walk);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load()) {
        if (::renameat2(AT_FDCWD, (user / "temp").c_str(), AT_FDCWD, (user / "swap").c_str(), RENAME_EXCHANGE) != 0) {
          ADD_FAILURE() << "cannot swap: " << std::strerror(errno);
          return;
        }
      }
    });
    std::size_t refused = 0;
    for (int i = 0; i < kUploads; ++i) {
      if (!diagnosis::Upload(kKey, *archive)) ++refused;
    }
    stop.store(true);
    swapper.join();
    platform::WalkFoldersForNoLinkOpenForTesting(false);

    const auto requests = backend_.RequestsTo(test_backend::kLogUploadPath);
    for (std::size_t i = checked; i < requests.size(); ++i) {
      const auto file = std::find_if(requests[i].parts.begin(), requests[i].parts.end(),
                                     [](const test_backend::FormPart& part) { return part.name == "file"; });
      ASSERT_NE(file, requests[i].parts.end()) << "request " << i;
      EXPECT_EQ(file->content, own) << "request " << i;
    }
    EXPECT_EQ(requests.size() - checked + refused, static_cast<std::size_t>(kUploads));
    EXPECT_GT(refused, 0u) << "no upload met the link";
    checked = requests.size();
    failed += refused;
  }
  EXPECT_EQ(log.StopAndReadLinesWith("upload diagnosis fail").size(), failed);
}

TEST_F(DiagnosisUpload, DebugModeUsesTheFirstTestHost) {
  setenv("PELRIN_BACKEND_TEST_URL1", "https://test1.example", 1);
  EXPECT_EQ(diagnosis::UploadUrl("a/b.7z", true), "https://test1.example/upload/callback_log?remote_path=a/b.7z");
  EXPECT_EQ(diagnosis::UploadUrl("a/b.7z", false), backend_.BaseUrl() + "/upload/callback_log?remote_path=a/b.7z");
}

TEST(DiagnosisUploadKeep, KeysThatLeaveTheFolderAreNotKept) {
  const fs::path dir = "/keep";
  EXPECT_EQ(test_backend::KeptUploadPath(dir, "a/b.7z"), dir / "a/b.7z");
  EXPECT_FALSE(test_backend::KeptUploadPath(dir, "../x"));
  EXPECT_FALSE(test_backend::KeptUploadPath(dir, "/etc/x"));
  EXPECT_FALSE(test_backend::KeptUploadPath(dir, "a/../../x"));
}

}  // namespace
