// The self update against the test backend: the policy request, the
// download or reuse of the new installer, and the hand-over to a program
// standing for it (child_installer_stub), which finds the parent's window
// through the handle on its command line.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/command_line.h"
#include "base/event_sink.h"
#include "base/md5.h"
#include "base/text_convert.h"
#include "host_recorder.h"
#include "impl/headless_install_host.h"
#include "impl/install_impl.h"
#include "impl/self_update_step.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/volumes.h"
#include "support/backend_fixture.h"
#include "support/child_process.h"
#include "support/fresh_messaging_layer.h"
#include "support/log_capture.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "test_backend/backend_api.h"
#include "test_backend/test_backend.h"
#include "tool/installer_singleton.h"
#include "tool/self_update.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Path the offered installer is served from on the test backend; Downloads() counts the requests
// made to it, and the cancel case stalls it.
constexpr char kInstallerPath[] = "/files/PelrinInstaller.exe";

// A task that only offers what the self update needs of it.
class WaitingTask : public impl::InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  // Returns kInstOk at once. These tests use the task only for its child_ready() future and for
  // being attached to a host, never for any work of its own.
  std::int32_t Main() override { return impl::kInstOk; }
  // Cancel, pause and resume do nothing, because no test here drives the task's own work.
  void Cancel() override {}
  void Pause() override {}
  void Resume() override {}
};

// Turns a wide command line into UTF-8 so that it can be compared with a plain string literal.
std::string Narrow(const WString& w) { return WideToUtf8(w); }

// MD5 hex of a file on the host, computed the same way SetUp computes the stub's MD5, so the two
// results compare directly.
std::string HostFileMd5(const std::filesystem::path& p) {
  return Md5Hex(test_support::ReadFile(p).data(), static_cast<int32_t>(test_support::ReadFile(p).size()));
}

// Splits on '\n'. A last line without a newline is kept, a trailing newline adds no empty entry,
// and empty lines in between stay. For "a\nb\n" the result is {"a","b"}, and empty text gives no
// entries. The stub writes one argument per line, so an option and its value come out as two
// entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Gathers, in event order, the value under key for each recent event called name. An event without
// that key adds an empty string, so the list keeps exactly one entry per matching event.
std::vector<std::string> EventValues(const std::string& name, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [event, params] : base::RecentEvents()) {
    if (event == name) out.push_back(params.count(key) ? params.at(key) : std::string());
  }
  return out;
}

class SelfUpdate : public test_support::BackendFixture {
 protected:
  void SetUp() override {
    // Curl's global state is set up before the fixture starts the backend and before any request
    // is made.
    curl_global_init(CURL_GLOBAL_ALL);
    ASSERT_NO_FATAL_FAILURE(BackendFixture::SetUp());
    // The stub reads this variable and writes its arguments into record_, which StubArguments()
    // reads back. If that file is absent, nothing was started.
    setenv("PELRIN_TESTING_STUB_RECORD", record_.c_str(), 1);
    // CHILD_INSTALLER_STUB is the stub program's path. OfferStub serves its bytes with their MD5,
    // so a download that passes the MD5 check is this program.
    stub_bytes_ = test_support::ReadFile(CHILD_INSTALLER_STUB);
    ASSERT_FALSE(stub_bytes_.empty());
    stub_md5_ = Md5Hex(stub_bytes_.data(), static_cast<int32_t>(stub_bytes_.size()));
    // Channel 719 is the one the singleton calls below take and release, so the code under test
    // and the forked peers contend for the same mutex.
    settings_.channel_id = 719;
    settings_.install_source_report_json = R"({"channel_id":719})";
    // The start-up text. Its extra_info and report_info are joined with install_source to form the
    // child's --from-source value.
    settings_.install_source_json = R"({"channel_id":719,"extra_info":{"k":1},"report_info":"r"})";
    settings_.install_source = json{{"app_id", ""}, {"channel_id", 719}};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(record_, ec);  // lets a staying stub end
    // The hosts register their control handlers with the messaging layer.
    test_support::ResetMessagingLayer();
  }

  // The policy offers `bytes` as the installer with `md5`.
  void Offer(const json& need_update, const std::string& bytes, const std::string& md5) {
    // The policy names the installer by a URL on this same backend, so the download is answered by
    // the file added below and counted by Downloads().
    test_backend::AddInstallerPolicyRoute(
        backend_, test_backend::InstallerPolicyAnswer(need_update, backend_.BaseUrl() + kInstallerPath, md5));
    backend_.AddFile(kInstallerPath, bytes);
  }
  void OfferStub(const char* mode) {
    // The stub reads this mode. The tests use "ready" for a child that signals, "exit" for one
    // that ends without signalling, and "stay" for one that keeps running silently.
    setenv("PELRIN_TESTING_STUB_MODE", mode, 1);
    // Offers need_update 1 with the stub's true MD5, so the download passes its check and the stub
    // gets started.
    Offer(1, stub_bytes_, stub_md5_);
  }
  // Counts every request to the installer path since the backend started, or since the last
  // ClearRequests.
  std::size_t Downloads() const { return backend_.RequestsTo(kInstallerPath).size(); }
  std::vector<std::string> StubArguments() {
    // Uses EXPECT rather than ASSERT, so a stub that never wrote its file fails the test while the
    // read still goes on.
    EXPECT_TRUE(test_support::WaitForFile(record_));
    return Lines(test_support::ReadFile(record_));
  }
  std::optional<std::int32_t> Run(const std::shared_ptr<impl::IInstallNotify>& host,
                                   const std::shared_future<std::int32_t>& ready) {
    // Runs the self update without a cancellation token. The cancel test calls HandleSelfUpdate
    // directly so it can pass one.
    return impl::HandleSelfUpdate(settings_, host, ready);
  }

  test_support::TempDir scratch_{"stub"};
  // Declared after scratch_, so it is built from a folder that already exists; the order of the
  // members matters here.
  std::filesystem::path record_ = scratch_.path() / "args.txt";
  std::string stub_bytes_;
  std::string stub_md5_;
  impl::SelfUpdateSettings settings_;
  // Collects what the hosts report through Observer(), such as InstallStatus values.
  impl_test::HostRecorder recorder_;
};

// A peer installer that holds the singleton until killed.
test_support::ChildProcess HoldSingletonInPeer(const std::filesystem::path& marker) {
  // The forked child exits with 1 if it could not take the mutex. AcquireSingletonMutex gives a
  // false result when it does take it, as the ASSERT_FALSE calls in the tests show.
  return test_support::ChildProcess::Fork([marker] {
    if (tool::AcquireSingletonMutex(719, 0, false)) return 1;
    // Written only once the mutex is held, so a parent waiting on the marker knows the peer owns
    // the mutex.
    test_support::WriteFile(marker, "held");
    // Blocks until a signal ends the child, keeping the mutex held the whole time.
    pause();
    return 0;
  });
}

TEST_F(SelfUpdate, PolicyAnswers) {
  struct Case {
    std::string body;
    bool update;
    const char* log;  // a line the answer must log, or null
  };
  // Fields shared by the well-formed cases. A supply_id of false is accepted, since the cases that
  // expect an update use it.
  const std::string data = R"("policy_id":3,"supply_id":false,"download_url":"u","md5":"m")";
  const std::vector<Case> cases = {
      {R"({"msg":"SUCCESS","data":{"need_update":0,)" + data + "}}", false, nullptr},
      {R"({"msg":"SUCCESS","data":{"need_update":1,)" + data + "}}", true, nullptr},
      {R"({"msg":"SUCCESS","data":{"need_update":true,)" + data + "}}", true, nullptr},
      {R"({"msg":"SUCCESS","data":{"need_update":2.0,)" + data + "}}", true, nullptr},
      {R"({"msg":"success","data":{"need_update":1,)" + data + "}}", false, nullptr},
      {R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":3,"supply_id":1,"download_url":"u"}})", false,
       "json parse fail, message: "},
      {R"({"msg":"SUCCESS","data":{"need_update":"1",)" + data + "}}", false, "json parse fail, message: "},
      // Numbers an int32 cannot hold are refused, never cut down to fit
      // (4294967297 would run as 1, 1e300 as 0).
      {R"({"msg":"SUCCESS","data":{"need_update":4294967297,)" + data + "}}", false, "json parse fail, message: "},
      {R"({"msg":"SUCCESS","data":{"need_update":1e300,)" + data + "}}", false, "json parse fail, message: "},
      {R"({"msg":"SUCCESS","data":{"need_update":1,"policy_id":-2147483649,"supply_id":1,"download_url":"u",)"
       R"("md5":"m"}})",
       false, "json parse fail, message: "},
      {R"({"msg":"SUCCESS","data":)" + std::string(60000, '[') + std::string(60000, ']') + "}", false,
       "json parse fail, message: "},
      {"not json", false, "json parse fail, message: "},
  };
  test_support::LogCapture log;
  std::size_t parse_failures = 0;
  // Each case installs its own canned answer before asking, so each request gets that case's body.
  for (const Case& c : cases) {
    test_backend::AddInstallerPolicyRoute(backend_, test_backend::CannedAnswer(200, c.body));
    const auto info = tool::GetInstallerUpdateInfo(R"({"a":1})");
    // An absent result and a need_update of 0 both count as no update. The values 1, true and 2.0
    // count as an update, while "msg" in lower case counts as none.
    EXPECT_EQ(info && info->need_update != 0, c.update) << c.body;
    // Seven of the twelve cases name a log line, so seven parse failures are expected in the log.
    if (c.log != nullptr) ++parse_failures;
  }
  // Only broken answers log a parse failure; "msg" other than "SUCCESS" none.
  EXPECT_EQ(log.StopAndReadLinesWith("json parse fail, message: ").size(), parse_failures);
  // One request per case, twelve in all. No retry happens because every canned answer has status
  // 200.
  const auto requests = backend_.RequestsTo(tool::kInstallerPolicyPath);
  ASSERT_EQ(requests.size(), cases.size());
  // The first request carries a signature that the backend accepted, and a body in which it found
  // no problem.
  EXPECT_EQ(requests[0].signature_ok, true);
  EXPECT_EQ(requests[0].body_problem, "");
  // report_data holds the passed text as a JSON string, not as an embedded object.
  EXPECT_EQ(json::parse(requests[0].body).at("report_data"), R"({"a":1})");
}

TEST_F(SelfUpdate, AFailedSignedRequestIsSentOnceMoreUnsigned) {
  test_backend::AddInstallerPolicyRoute(backend_, test_backend::InstallerPolicyAnswer(1, "u", "m"));
  // The policy path answers status 500, and the two requests counted below show that only the
  // first request gets that answer.
  backend_.SetFault(tool::kInstallerPolicyPath, test_backend::Fault{test_backend::Fault::Kind::kStatus500, 0, 1});
  // The retry gets the normal policy answer, so update info is returned.
  EXPECT_TRUE(tool::GetInstallerUpdateInfo("{}"));
  const auto requests = backend_.RequestsTo(tool::kInstallerPolicyPath);
  ASSERT_EQ(requests.size(), 2u);
  // The backend saw no signature on the second request.
  EXPECT_FALSE(requests[1].signature_ok.has_value());
}

// The task's cancel ends a policy request or an installer download that
// hangs, and neither is tried again through the second back end; the task
// goes on to end as cancelled. Nothing is started or left on disk.
TEST_F(SelfUpdate, ACancelEndsAHangingRequestWithoutASecondTry) {
  // If anything were started, the stub would end at once; record_ must still stay absent.
  setenv("PELRIN_TESTING_STUB_MODE", "exit", 1);
  struct Case {
    const char* hanging_path;
    std::vector<std::string> update_end_so_far;  // the cases run in this order
  };
  // Events accumulate across the cases. Cancelling the policy request logs no
  // installer_update_end, while cancelling the download logs one with result "1", so the second
  // case expects {"1"}.
  const Case cases[] = {{tool::kInstallerPolicyPath, {}}, {kInstallerPath, {"1"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hanging_path);
    Offer(1, stub_bytes_, stub_md5_);
    // Sets a stall of 600000 on that path, far longer than any wait here, so only the cancel can
    // end the request.
    backend_.SetFault(c.hanging_path, test_backend::Fault{test_backend::Fault::Kind::kStall, 600000, -1});
    // Requests accumulate across the cases, so only the growth from this count is checked.
    const std::size_t before = backend_.RequestsTo(c.hanging_path).size();
    auto host = impl::HeadlessInstallHost::Create(impl::ControlSettings{}, recorder_.Observer());
    base::CancellationSource cancel;
    std::atomic<bool> done{false};
    // Starts at 0, so the std::nullopt checked later must have been written by the task.
    std::optional<std::int32_t> result = 0;
    std::thread task([&] {
      result = impl::HandleSelfUpdate(settings_, host, {}, cancel.Token());
      done = true;
    });
    // Cancels only once the hanging request has reached the backend, so the cancel hits a request
    // that is in flight.
    const bool asked = test_support::WaitFor([&] { return backend_.RequestsTo(c.hanging_path).size() > before; });
    cancel.Cancel();
    const bool ended = test_support::WaitFor([&] { return done.load(); });
    // Clears the stall before joining, so the next case and any later request to this path are
    // answered normally.
    backend_.ClearFault(c.hanging_path);
    task.join();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(ended);
    EXPECT_EQ(result, std::nullopt);
    // Exactly one more request: the cancel kept any second try from being made.
    EXPECT_EQ(backend_.RequestsTo(c.hanging_path).size(), before + 1);
    EXPECT_EQ(EventValues("installer_update_end", "result"), c.update_end_so_far);
    // No installer was left in the folder named by the stub's MD5.
    EXPECT_FALSE(std::filesystem::exists(*platform::ToHostPath(tool::LatestInstallerPath(stub_md5_))));
    EXPECT_FALSE(std::filesystem::exists(record_));
  }
}

TEST_F(SelfUpdate, ACachedInstallerWhoseMd5MatchesIgnoringCaseIsNotDownloaded) {
  const std::string md5 = stub_md5_;  // upper case, as FileMd5Hex gives it
  // Host path where a cached installer for this MD5 lives. The stub's bytes are put there before
  // any call is made.
  const auto host = platform::ToHostPath(tool::LatestInstallerPath(md5));
  std::filesystem::create_directories(host->parent_path());
  test_support::WriteFile(*host, stub_bytes_);
  // The backend's file differs from the cached bytes, so passing depends on no request being made
  // at all.
  backend_.AddFile(kInstallerPath, "other bytes");
  std::string lower = md5;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The cached file's MD5 matches, so it is returned without a request.
  const auto path = tool::GetLatestInstaller(backend_.BaseUrl() + kInstallerPath, md5);
  ASSERT_TRUE(path);
  EXPECT_EQ(Downloads(), 0u);
  // The folder is named by the backend's text; lower case finds the same
  // file on this case-insensitive file system.
  const auto again = tool::GetLatestInstaller(backend_.BaseUrl() + kInstallerPath, lower);
  ASSERT_TRUE(again);
  EXPECT_EQ(Downloads(), 0u);
  const auto dir = platform::ToHostPath(*again)->parent_path();
  // The folder holding the installer is open to its owner only: masking with perms::all must give
  // owner_all, that is 0700.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(SelfUpdate, ACachedCopyWithAnotherMd5IsReplacedByTheDownload) {
  const auto host = platform::ToHostPath(tool::LatestInstallerPath(stub_md5_));
  std::filesystem::create_directories(host->parent_path());
  // The cached copy's MD5 differs from stub_md5_, so the download must overwrite it.
  test_support::WriteFile(*host, "stale");
  backend_.AddFile(kInstallerPath, stub_bytes_);
  ASSERT_TRUE(tool::GetLatestInstaller(backend_.BaseUrl() + kInstallerPath, stub_md5_));
  EXPECT_EQ(Downloads(), 1u);
  // After the download, the file on disk hashes to the offered MD5.
  EXPECT_EQ(HostFileMd5(*host), stub_md5_);
}

TEST_F(SelfUpdate, ADownloadWithTheWrongMd5IsNotStarted) {
  setenv("PELRIN_TESTING_STUB_MODE", "exit", 1);
  // A well-formed MD5 that is not the stub's, so the check after the download fails.
  Offer(1, stub_bytes_, "0123456789abcdef0123456789abcdef");
  auto host = impl::HeadlessInstallHost::Create(impl::ControlSettings{}, recorder_.Observer());
  test_support::LogCapture log;
  EXPECT_EQ(Run(host, {}), std::nullopt);
  const std::string text = log.StopAndRead();
  EXPECT_NE(text.find("downloaded installer md5 check failed"), std::string::npos);
  EXPECT_NE(text.find("need self update but download installer failed. continue myself"), std::string::npos);
  // Result "1" is what these tests get when the download fails, both here and in the cancel case.
  EXPECT_EQ(EventValues("installer_update_end", "result"), std::vector<std::string>{"1"});
  // The failed download leaves nothing in the folder named by the offered MD5.
  EXPECT_FALSE(std::filesystem::exists(*platform::ToHostPath(tool::LatestInstallerPath("0123456789abcdef0123456789abcdef"))));
  EXPECT_FALSE(std::filesystem::exists(record_));
}

// An update URL that names a local program (with its true MD5) is not
// fetched by either HTTP back end, so nothing is copied or started.
TEST_F(SelfUpdate, AnInstallerUrlOtherThanHttpIsNeitherCopiedNorStarted) {
  setenv("PELRIN_TESTING_STUB_MODE", "exit", 1);
  test_backend::AddInstallerPolicyRoute(
      backend_, test_backend::InstallerPolicyAnswer(1, std::string("file://") + CHILD_INSTALLER_STUB, stub_md5_));
  auto host = impl::HeadlessInstallHost::Create(impl::ControlSettings{}, recorder_.Observer());
  test_support::LogCapture log;
  EXPECT_EQ(Run(host, {}), std::nullopt);
  EXPECT_NE(log.StopAndRead().find("need self update but download installer failed. continue myself"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(*platform::ToHostPath(tool::LatestInstallerPath(stub_md5_))));
  EXPECT_FALSE(std::filesystem::exists(record_));
}

// An endless answer at the installer's URL is cut at the cap by the first
// back end and not asked of the second one; a drive with less free space
// than the cap is not asked to take the download at all.
TEST_F(SelfUpdate, TheInstallerDownloadIsCappedAndNeedsTheRoomForIt) {
  // A 1 MiB cap, set low so the endless answer reaches it quickly.
  constexpr std::uint64_t kCap = 1024 * 1024;
  tool::SetMaxInstallerBytesForTesting(kCap);
  // The route answers "MZ", and the endless fault below then keeps the body growing past the cap.
  backend_.AddRoute("GET", kInstallerPath, {200, "MZ", "application/octet-stream"});
  backend_.SetFault(kInstallerPath, {test_backend::Fault::Kind::kEndless});
  const std::string url = backend_.BaseUrl() + kInstallerPath;
  test_support::LogCapture log;
  EXPECT_FALSE(tool::GetLatestInstaller(url, stub_md5_));
  // The log quotes the cap: 1024 * 1024 = 1048576.
  EXPECT_NE(log.StopAndRead().find("installer download larger than 1048576 bytes, not asked again"),
            std::string::npos);
  // One request: the first back end was cut off at the cap and the second back end was not tried.
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_FALSE(std::filesystem::exists(*platform::ToHostPath(tool::LatestInstallerPath(stub_md5_))));

  // Clears the recorded requests so that Downloads() counts only the second attempt.
  backend_.ClearRequests();
  // Every drive letter is answered with sizes built from kCap - 1, which is less room than the 1
  // MiB cap, so the download is refused before any request.
  platform::SetDiskSpaceOverrideForTesting([](WChar) -> std::optional<std::optional<platform::DiskSpace>> {
    return platform::DiskSpace{kCap - 1, kCap, kCap - 1};
  });
  EXPECT_FALSE(tool::GetLatestInstaller(url, stub_md5_));
  EXPECT_EQ(Downloads(), 0u);
  // Both overrides are process-wide, so they are put back for the tests that follow.
  platform::SetDiskSpaceOverrideForTesting({});
  tool::SetMaxInstallerBytesForTesting(tool::kMaxInstallerBytes);
}

// The room is measured where the installer is written: with its folder on
// a mount of its own, smaller than the cap, no download starts, however
// much room the drive's root has.
TEST_F(SelfUpdate, TheRoomIsMeasuredInTheFolderTheInstallerIsWrittenTo) {
  constexpr std::uint64_t kMountBytes = 1024 * 1024;
  // The cap is 2 MiB, twice the 1 MiB mount, while the file is only 8 bytes. A refusal therefore
  // shows that the room is checked against the cap, not against the file's size.
  tool::SetMaxInstallerBytesForTesting(2 * kMountBytes);
  const std::string small = "MZ small";
  const std::string md5 = Md5Hex(small.data(), static_cast<int32_t>(small.size()));
  backend_.AddFile(kInstallerPath, small);
  // LatestInstallerPath is <product temp>\\update\\<md5>\\<file>; the
  // update folder gets the mount (the log stays in the product temp folder).
  const std::filesystem::path update_folder =
      platform::ToHostPath(tool::LatestInstallerPath(md5))->parent_path().parent_path();
  // Mounts a small tmpfs over the update folder for the rest of the test.
  test_support::SmallTmpfs temp_mount(kMountBytes, update_folder);
  if (!temp_mount.mounted()) {
    // The cap is put back before skipping, because GTEST_SKIP returns from the test.
    tool::SetMaxInstallerBytesForTesting(tool::kMaxInstallerBytes);
    GTEST_SKIP() << temp_mount.skip_reason();
  }
  EXPECT_FALSE(tool::GetLatestInstaller(backend_.BaseUrl() + kInstallerPath, md5));
  EXPECT_EQ(Downloads(), 0u);
  tool::SetMaxInstallerBytesForTesting(tool::kMaxInstallerBytes);
}

TEST_F(SelfUpdate, AnMd5ThatIsNoFolderNameIsAFailedDownload) {
  // These are a parent-folder segment, a path climbing out of the folder, a 32-character text with
  // a non-hex letter, and an empty text; each one is refused before any request.
  for (const char* md5 : {"..", "../../../../x", "0123456789abcdef0123456789abcdeg", ""}) {
    EXPECT_FALSE(tool::GetLatestInstaller(backend_.BaseUrl() + kInstallerPath, md5)) << md5;
  }
  EXPECT_EQ(Downloads(), 0u);
}

TEST_F(SelfUpdate, NoUpdateAndDisabledUpdateGoOn) {
  Offer(0, stub_bytes_, stub_md5_);
  // With need_update 0, nothing is downloaded and the task goes on; a null host is accepted here.
  EXPECT_EQ(Run(nullptr, {}), std::nullopt);
  EXPECT_EQ(Downloads(), 0u);
  // With self update disabled, the policy is not asked at all, so the count stays at the one
  // request made above.
  settings_.disable_self_update = true;
  EXPECT_EQ(Run(nullptr, {}), std::nullopt);
  EXPECT_EQ(backend_.RequestsTo(tool::kInstallerPolicyPath).size(), 1u);
}

TEST_F(SelfUpdate, TheChildGetsTheSortedCommandLineAndItsReadySignalHandsOver) {
  OfferStub("ready");
  settings_.sdk_product = "qiv";
  // install_action 1 comes out below as --mode 1.
  settings_.install_action = 1;  // the child still runs the full mode
  // This process takes the singleton first. After the hand-over, a forked peer must be able to
  // take it.
  ASSERT_FALSE(tool::AcquireSingletonMutex(settings_.channel_id, settings_.install_action, false));
  auto host = impl::HeadlessInstallHost::Create(impl::ControlSettings{}, recorder_.Observer());
  // Left -40 and top 120 become --window-left -40 and --window-top 120; right and bottom are not
  // passed.
  host->MoveWindow(platform::RECT{-40, 120, 760, 620});
  auto task = std::make_shared<WaitingTask>(host, impl::TaskSettings{});
  host->AttachTask(task);
  // A 60 s wait. The stub's ready signal ends it early, so the test does not take that long.
  impl::SetChildReadyWaitForTesting(60000);  // ends early on the signal
  // Handed over: the child signalled through the task's child_ready() future.
  EXPECT_EQ(Run(host, task->child_ready()), impl::kInstHandedOver);
  // The window handle is passed as a decimal number, which the stub uses to find this window.
  const std::string handle = std::to_string(platform::HandleToNumber(host->GetWindowHandle()));
  // install_source joined with extra_info and report_info from the start-up text, with the keys in
  // sorted order.
  const std::string source = R"({"app_id":"","channel_id":719,"extra_info":{"k":1},"report_info":"r"})";
  // Options are sorted by name, and each is followed by its value on its own line.
  EXPECT_EQ(StubArguments(), (std::vector<std::string>{"--disable-self-update", "1", "--from-source", source,
                                                        "--mode", "1", "--parent-installer-window-handle", handle,
                                                        "--sdk-product", "qiv", "--use-outer-resource", "1",
                                                        "--window-left", "-40", "--window-top", "120"}));
  EXPECT_EQ(EventValues("installer_update_end", "result"), std::vector<std::string>{"0"});
  EXPECT_TRUE(EventValues("installer_update_exception", "type").empty());
  // A clean hand-over reports no InstallStatus.
  EXPECT_TRUE(recorder_.All<impl::InstallStatus>().empty());
  // The singleton was let go for the child.
  test_support::ChildProcess peer = test_support::ChildProcess::Fork(
      [] { return tool::AcquireSingletonMutex(719, 1, false) ? 1 : 0; });
  // The peer exits 0 only if it took the mutex, which shows this process released it.
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(SelfUpdate, TheCommandLineIsByteExact) {
  settings_.install_mode_2 = true;
  const std::string source = impl::BuildChildInstallSource(settings_);
  // Each option is followed by its value in double quotes, with inner quotes escaped and a space
  // after. With no host, there is no window handle or position.
  EXPECT_EQ(Narrow(BuildCommandLine(impl::BuildChildOptions(settings_, source, nullptr))),
            R"(--disable-self-update "1" --from-source "{\"app_id\":\"\",\"channel_id\":719,)"
            R"(\"extra_info\":{\"k\":1},\"report_info\":\"r\"}" --mode "2" --use-outer-resource "1" )");
  // A start-up text that is no JSON keeps the install source alone; an
  // install source that could not be written hands on the report text.
  settings_.install_source_json = "{broken";
  // The broken start-up text is dropped, so only install_source is written.
  EXPECT_EQ(impl::BuildChildInstallSource(settings_), R"({"app_id":"","channel_id":719})");
  settings_.install_source = nullptr;
  // With install_source null, the report text is passed on as it is.
  EXPECT_EQ(impl::BuildChildInstallSource(settings_), settings_.install_source_report_json);
}

TEST_F(SelfUpdate, AChildThatEndsWithoutSignallingLeavesTheJobToThisTask) {
  OfferStub("exit");
  // This process holds the singleton before the hand-over.
  ASSERT_FALSE(tool::AcquireSingletonMutex(719, 0, false));
  auto host = impl::HeadlessInstallHost::Create(impl::ControlSettings{}, recorder_.Observer());
  auto task = std::make_shared<WaitingTask>(host, impl::TaskSettings{});
  host->AttachTask(task);
  // The stub ends without signalling, so the hand-over is given up and this task keeps the job.
  impl::SetChildReadyWaitForTesting(1500);
  EXPECT_EQ(Run(host, task->child_ready()), std::nullopt);
  // The stub did start, since it wrote its arguments.
  EXPECT_FALSE(StubArguments().empty());
  // Exception type "1" is logged once, for the child that ended.
  EXPECT_EQ(EventValues("installer_update_exception", "type"), std::vector<std::string>{"1"});
  // This process holds the singleton again.
  test_support::ChildProcess peer = test_support::ChildProcess::Fork(
      [] { return tool::AcquireSingletonMutex(719, 0, false) ? 0 : 1; });
  // The peer exits 0 only when it fails to take the mutex, which shows this process took it back.
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(SelfUpdate, AChildThatRunsButStaysSilentIsHandedOverAfterTheWait) {
  OfferStub("stay");
  auto host = impl::HeadlessInstallHost::Create(impl::ControlSettings{}, recorder_.Observer());
  auto task = std::make_shared<WaitingTask>(host, impl::TaskSettings{});
  host->AttachTask(task);
  // After 300 ms without a signal, the run goes on as handed over anyway.
  impl::SetChildReadyWaitForTesting(300);
  EXPECT_EQ(Run(host, task->child_ready()), impl::kInstHandedOver);
  // State 14 is what the host reports after the hand-over in these tests, both here and for
  // install mode 2.
  EXPECT_TRUE(recorder_.WaitFor<impl::InstallStatus>([](const impl::InstallStatus& s) { return s.state == 14; }));
  // Exception type "3" is what this test gets for the silent child.
  EXPECT_EQ(EventValues("installer_update_exception", "type"), std::vector<std::string>{"3"});
}

TEST_F(SelfUpdate, InstallMode2HandsOverAtOnce) {
  OfferStub("stay");
  // Mode 2 hands over without waiting, so no ready future is passed.
  settings_.install_mode_2 = true;
  auto host = impl::HeadlessInstallHost::Create(impl::ControlSettings{}, recorder_.Observer());
  // A 600 s wait, which the test would not finish within if the code waited for it.
  impl::SetChildReadyWaitForTesting(600000);  // not waited for
  EXPECT_EQ(Run(host, {}), impl::kInstHandedOver);
  EXPECT_TRUE(recorder_.WaitFor<impl::InstallStatus>([](const impl::InstallStatus& s) { return s.state == 14; }));
  const auto args = StubArguments();
  ASSERT_GE(args.size(), 6u);
  // After the sorted --disable-self-update 1 and --from-source <text>, entries 4 and 5 are --mode
  // and its value.
  EXPECT_EQ(args[4], "--mode");
  EXPECT_EQ(args[5], "2");
}

TEST_F(SelfUpdate, AnInstallerThatCannotStartLeavesTheJobToThisTaskOrEndsWith101) {
  // Right MD5, but no program.
  const std::string bytes = "this is no program";
  // The MD5 is the bytes' own, so the download passes and only the start fails.
  Offer(1, bytes, Md5Hex(bytes.data(), static_cast<int32_t>(bytes.size())));
  ASSERT_FALSE(tool::AcquireSingletonMutex(719, 0, false));
  EXPECT_EQ(Run(nullptr, {}), std::nullopt);
  // Nothing was handed over: the update ends with result "2" and exception type "1" is logged.
  EXPECT_EQ(EventValues("installer_update_end", "result"), std::vector<std::string>{"2"});
  EXPECT_EQ(EventValues("installer_update_exception", "type"), std::vector<std::string>{"1"});

  // Another installer took the singleton in the meantime.
  ASSERT_TRUE(tool::ReleaseSingletonMutex(719, 0, false));
  const auto marker = scratch_.path() / "held";
  // A forked peer takes the singleton and holds it.
  test_support::ChildProcess rival = HoldSingletonInPeer(marker);
  // Waits for the marker so the peer owns the mutex before the run starts.
  ASSERT_TRUE(test_support::WaitForFile(marker));
  auto host = impl::HeadlessInstallHost::Create(impl::ControlSettings{}, recorder_.Observer());
  // The start fails again and the singleton cannot be taken back, so the run ends with
  // kInstSingletonLost instead of going on.
  EXPECT_EQ(Run(host, {}), impl::kInstSingletonLost);
  // State 13 is reported for the lost singleton.
  EXPECT_TRUE(recorder_.WaitFor<impl::InstallStatus>([](const impl::InstallStatus& s) { return s.state == 13; }));
  // The second failure logs exception type "2", after the "1" from the first run.
  EXPECT_EQ(EventValues("installer_update_exception", "type"), (std::vector<std::string>{"1", "2"}));
}

// The skin zip, made by 7zz; the fourth image is missing from it.
std::string& SkinZipBytes() {
  // A function-local static, so the zip bytes live for the whole process, as the registered
  // resource table points into them.
  static std::string bytes;
  return bytes;
}

TEST_F(SelfUpdate, TheImagesAndTheIconAreLeftForTheChild) {
  // The skin is added to the program's resources for the process's life.
  if (!test_support::RunsAlone()) return;
  const auto dir = scratch_.path() / "skin";
  std::filesystem::create_directories(dir / "img");
  test_support::WriteFile(dir / "img/app_logo.png", "logo");
  test_support::WriteFile(dir / "img/main_app_btn_normal.png", "normal");
  test_support::WriteFile(dir / "img/main_app_btn_hover.png", "hover");
  // Zips the img folder with 7zz, where -bso0 silences its standard output. Only three images were
  // written, so the fourth is absent from the zip.
  ASSERT_EQ(test_support::RunCommand("cd '" + dir.string() + "' && 7zz a -tzip -bso0 ../skin.zip img"), 0);
  SkinZipBytes() = test_support::ReadFile(scratch_.path() / "skin.zip");
  // One ZIPRES entry whose data points into SkinZipBytes(); the table and the registration are
  // static so they outlive the test.
  static const platform::EmbeddedResource table[] = {
      {"ZIPRES", "#102", reinterpret_cast<const unsigned char*>(SkinZipBytes().data()), SkinZipBytes().size()}};
  static const platform::ResourceTableRegistration registration(table, 1);

  test_support::LogCapture log;
  // Releases for a valid app id, for "..", which is refused as no folder name, and with false for
  // a third id, which must leave no folder behind.
  tool::ReleaseResourceForSelfUpdate(true, "com.example.app");
  tool::ReleaseResourceForSelfUpdate(true, "..");
  tool::ReleaseResourceForSelfUpdate(false, "com.example.other");
  const std::string text = log.StopAndRead();
  // Host path of a file released for com.example.app.
  const auto res = [](const char* name) { return *platform::ToHostPath(tool::GetInstallerResPath("com.example.app", name)); };
  EXPECT_EQ(test_support::ReadFile(res("img/app_logo.png")), "logo");
  EXPECT_EQ(test_support::ReadFile(res("img/main_app_btn_hover.png")), "hover");
  EXPECT_NE(text.find("could not find img/main_app_btn_disable.png in zip res"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(res("app.ico")));  // this binary has no icon: the file stays empty
  EXPECT_NE(text.find("app id \"..\" is no folder name"), std::string::npos);
  // The folder of com.example.other, looked for beside that of com.example.app, must not exist,
  // because the false flag released nothing.
  EXPECT_FALSE(std::filesystem::exists(res("img/app_logo.png").parent_path().parent_path().parent_path() / "com.example.other"));
}

TEST_F(SelfUpdate, WithoutASkinTheImagesCannotBeReleased) {
  test_support::LogCapture log;
  // With no ZIPRES table registered in this process, the handle lookup fails and is logged once.
  tool::ReleaseDuiResource("com.example.app", tool::SkinZip());
  EXPECT_EQ(log.StopAndReadLinesWith("get zip res handle failed").size(), 1u);
}

}  // namespace
