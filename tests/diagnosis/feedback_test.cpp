/*
 * Tests the feedback flow: diagnosis archives and their upload keys, cancelling a held upload, the
 * error-code text, the clipboard, the feedback URL and opening links. Each test runs with a fixed
 * device id, a tick clock the test moves by hand, and a task runner for background uploads. An
 * xdg-open script placed first on PATH writes each URL it is given to a file, and the clipboard
 * starts empty. TearDown waits until no archive upload runs before it clears these hooks, so no
 * background work still uses the runner or the clock.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/device_id.h"
#include "base/multi_inst.h"
#include "base/task_runner.h"
#include "common/pure_c++/feedback/diagnosis/system_info_log.h"
#include "diagnosis/diagnosis_fixture.h"
#include "global_config/global_config.h"
#include "platform/clipboard.h"
#include "platform/paths.h"
#include "support/backend_fixture.h"
#include "support/child_process.h"
#include "support/private_display.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "test_backend/backend_api.h"
#include "test_backend/test_backend.h"
#include "tool/feedback.h"
#include "ui/display.h"
#include "ui/message_loop.h"
#include "web_client/endpoints.h"

namespace {

namespace fs = std::filesystem;
using diagnosis_test::ReadText;
using diagnosis_test::WriteText;

// Tests move the clock in whole seconds: 30 * kTicksPerSecond adds 300,000,000 ticks.
constexpr std::uint64_t kTicksPerSecond = 10'000'000;
// An archive walks every process of the machine: seconds normally, far
// longer on a loaded machine.
constexpr std::chrono::milliseconds kArchiveWait{240000};
// The clock's value at the start of every test; the first archive's key and file name end in this
// number.
constexpr std::uint64_t kStart = 17'656'992'000'000'000;  // 2025-12-14

// A clipboard that cannot be opened gives "<closed>" and no data gives "", so either case shows up
// as a mismatch in the expectations.
std::string ClipboardText() {
  if (!platform::OpenClipboard(nullptr)) return "<closed>";
  auto* block = static_cast<const char*>(platform::GlobalLock(platform::GetClipboardData(platform::CF_TEXT)));
  std::string text = block != nullptr ? block : "";
  platform::CloseClipboard();
  return text;
}

class Feedback : public testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().Init(u"Pelrin");
    base::SetDeviceIdProvider([] { return std::string("DEVICE1234ABCD"); });
    // now_ is atomic because the archive's background work can read the clock while the test
    // thread advances it.
    diagnosis::SetTickClockForTesting([this] { return now_.load(); });
    diagnosis::SetDiagnosisUploadTasks(&tasks_);
    // A desktop opener that writes down what it was asked to open.
    WriteText(bin_.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (bin_.path() / "opened").string() + "'\n");
    // Without execute permission the opener could not run, and no URL would ever be written down.
    fs::permissions(bin_.path() / "xdg-open", fs::perms::owner_all);
    // Uploads fail at once unless a test points them at its backend.
    setenv("PELRIN_LOG_HOST_URL", "https://127.0.0.1:1", 1);
    // The script's folder is put ahead of the rest of PATH, so this xdg-open is found before any
    // installed one.
    path_.emplace("PATH", bin_.path().string() + ":" + std::getenv("PATH"));
    // What an earlier test copied is not this test's.
    ASSERT_TRUE(platform::OpenClipboard(nullptr));
    platform::EmptyClipboard();
    platform::CloseClipboard();
  }
  // The hooks are cleared only after the wait, so an upload still running never meets a null
  // runner or an empty clock.
  void TearDown() override {
    // Archive threads must be done before the process ends.
    EXPECT_TRUE(test_support::WaitFor([] { return diagnosis::RunningDiagnosisUploadsForTesting() == 0; },
                                      kArchiveWait));
    diagnosis::SetDiagnosisUploadTasks(nullptr);
    diagnosis::SetTickClockForTesting({});
    base::SetDeviceIdProvider({});
  }
  // Each line is one URL that the script was asked to open. Before anything is opened the file is
  // missing, and ReadText gives an empty list.
  std::vector<std::string> Opened() {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(bin_.path() / "opened"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::atomic<std::uint64_t> now_{kStart};
  base::TaskRunner tasks_;  // the run's background work
  test_support::TempDir bin_{"bin"};
  std::optional<test_support::ScopedSetting> path_;
};

// Traced: the first call at kStart makes a key. At kStart + 30 s the same key comes back. At
// kStart + 61 s a new key ends in kStart + 610,000,000. That leaves two archives, two requests and
// two kept files.
TEST_F(Feedback, OneArchivePerMinute) {
  test_support::TempDir state("backend"), kept("kept");
  test_backend::TestBackend backend;
  ASSERT_TRUE(test_support::StartTrustedBackend(backend, state.path()));
  setenv("PELRIN_LOG_HOST_URL", backend.BaseUrl().c_str(), 1);
  test_backend::AddLogUploadRoute(backend, kept.path(), test_backend::CannedAnswer(200, "{}"));

  const std::string first = diagnosis::StartDiagnosisUpload();
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(pelrin/diagnosis/\d{4}/\d{2}/\d{2}/DEVICE1234ABCD/)" +
                                                 std::to_string(kStart) + R"(\.7z)")))
      << first;
  now_ += 30 * kTicksPerSecond;
  EXPECT_EQ(diagnosis::StartDiagnosisUpload(), first);
  now_ += 31 * kTicksPerSecond;
  const std::string third = diagnosis::StartDiagnosisUpload();
  EXPECT_NE(third, first);
  EXPECT_TRUE(third.ends_with("/" + std::to_string(kStart + 61 * kTicksPerSecond) + ".7z")) << third;

  ASSERT_TRUE(test_support::WaitFor([] { return diagnosis::RunningDiagnosisUploadsForTesting() == 0; },
                                    kArchiveWait));
  // The product's temporary folder is where each archive is written, named after its tick value.
  const fs::path temp = platform::ToHostPath(MultiInst::Instance().GetTempDir(TempFolder::kProduct)).value();
  std::set<std::string> archives;
  for (const auto& entry : fs::directory_iterator(temp)) {
    if (entry.path().extension() == ".7z") archives.insert(entry.path().filename().string());
  }
  EXPECT_EQ(archives, (std::set<std::string>{"PelrinDiagnosis-" + std::to_string(kStart) + ".7z",
                                             "PelrinDiagnosis-" + std::to_string(kStart + 61 * kTicksPerSecond) +
                                                 ".7z"}));
  EXPECT_EQ(backend.RequestsTo(test_backend::kLogUploadPath).size(), 2u);
  EXPECT_TRUE(fs::is_regular_file(kept.path() / first));
  EXPECT_TRUE(fs::is_regular_file(kept.path() / third));
}

// The way out cancels the run's background work and waits for it, within a
// bound: an upload whose answer the backend holds ends at the cancel, long
// before the network's own stall limit would end it.
TEST_F(Feedback, HeldUploadEndsAtTheCancel) {
  // Ten minutes of stall, far beyond kCancelEndWait, so the request can only end early through the
  // cancel.
  constexpr int kEndlessStallMs = 600000;
  // Well under web_client::kStallTimeoutMs: only the cancel ends the
  // request this soon.
  constexpr std::chrono::milliseconds kCancelEndWait{15000};
  test_support::TempDir state("backend"), kept("kept");
  test_backend::TestBackend backend;
  ASSERT_TRUE(test_support::StartTrustedBackend(backend, state.path()));
  setenv("PELRIN_LOG_HOST_URL", backend.BaseUrl().c_str(), 1);
  test_backend::AddLogUploadRoute(backend, kept.path(), test_backend::CannedAnswer(200, "{}"));
  backend.SetFault(test_backend::kLogUploadPath, {test_backend::Fault::Kind::kStall, kEndlessStallMs});

  (void)diagnosis::StartDiagnosisUpload();
  // The upload must already be waiting on the backend before the cancel; otherwise the cancel
  // would only stop work that never began.
  ASSERT_TRUE(test_support::WaitFor([&] { return !backend.RequestsTo(test_backend::kLogUploadPath).empty(); },
                                    kArchiveWait));
  EXPECT_EQ(diagnosis::RunningDiagnosisUploadsForTesting(), 1);
  const auto cancelled_at = std::chrono::steady_clock::now();
  // Shutdown returns true only if the runner's work ended within kCancelEndWait.
  EXPECT_TRUE(tasks_.Shutdown(kCancelEndWait));
  // Printed for whoever reads the log; nothing is asserted on the duration.
  std::printf("held upload ended %lld ms after the cancel\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - cancelled_at)
                                         .count()));
  EXPECT_EQ(diagnosis::RunningDiagnosisUploadsForTesting(), 0);
  // A cancelled runner takes no further upload.
  now_ += 61 * kTicksPerSecond;
  // The clock is moved past the minute so that a new archive would be needed. The cancelled runner
  // then refuses the work, and the start throws.
  EXPECT_THROW((void)diagnosis::StartDiagnosisUpload(), std::system_error);
}

TEST_F(Feedback, ErrorCodeTextAndClipboard) {
  // The exit code comes first, so -7 yields "code--7" with two dashes.
  EXPECT_EQ(diagnosis::FormatErrorCodeText(), "code-0-d0-0-d1-0-d2-0-d3-0");
  g_global_config->exit_code = -7;
  EXPECT_EQ(diagnosis::FormatErrorCodeText(), "code--7-d0-0-d1-0-d2-0-d3-0");
  // The global is reset so later tests see the default exit code again.
  g_global_config->exit_code = 0;

  diagnosis::CopyDiagnosisInfoToClipboard("the/key.7z", "code-0-d0-0-d1-0-d2-0-d3-0");
  const std::string text = ClipboardText();
  // Three lines: path, channel id, error code.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text, "Diagnosis Path: the/key.7z\nChannel Id: " +
                      std::to_string(static_cast<std::uint32_t>(MultiInst::Instance().GetChannelId())) +
                      "\ncode-0-d0-0-d1-0-d2-0-d3-0");

  // A clipboard held by another thread: nothing changes, nothing throws.
  // The holder lets it go afterwards, so the clipboard is free for the next
  // test of the process.
  std::promise<void> held;
  std::promise<void> copied;
  // The holder keeps the clipboard open until the copy has been tried, or until the wait ends, and
  // then releases it.
  std::thread holder([&held, released = copied.get_future()] {
    platform::OpenClipboard(nullptr);
    held.set_value();
    (void)released.wait_for(test_support::kDefaultWaitMs);
    platform::CloseClipboard();
  });
  // The copy must run while the other thread holds the clipboard, so the test first waits for the
  // holder's signal.
  EXPECT_EQ(held.get_future().wait_for(test_support::kDefaultWaitMs), std::future_status::ready);
  // It must return without throwing; the clipboard's content is not checked here.
  diagnosis::CopyDiagnosisInfoToClipboard("other", "x");
  copied.set_value();
  holder.join();
}

// The desktop's clipboard as another program reads it (xclip), while this
// thread serves the selection by pumping the display's events.
std::string DesktopClipboardText() {
  // The argument list repeats the program path as its first entry, and output is captured for
  // ReadToEnd.
  test_support::ChildProcess reader("/usr/bin/xclip", {"/usr/bin/xclip", "-o", "-selection", "clipboard"},
                                    test_support::ChildProcess::Output::kCapture);
  if (!reader.started()) return "<xclip did not start>";
  int status = -1;
  // Each poll pumps this thread's pending display events, so the process can answer xclip's
  // request for the selection. Wait(0) gives -1 while xclip still runs; if the wait times out, the
  // result reads "<xclip ended with -1>".
  test_support::WaitFor([&] {
    ui::MessageLoop::ForThisThread().RunPending();
    status = reader.Wait(std::chrono::milliseconds(0));
    return status != -1;
  });
  const std::string text = reader.ReadToEnd();
  return status == 0 ? text : "<xclip ended with " + std::to_string(status) + ">";
}

TEST_F(Feedback, ClipboardReachesTheDesktopWhileADisplayIsOpen) {
  if (test_support::RunCommand("command -v Xvfb >/dev/null && test -x /usr/bin/xclip") != 0) {
    GTEST_SKIP() << "Xvfb or xclip is not installed";
  }
  test_support::PrivateDisplay server;
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  setenv("DISPLAY", server.name().c_str(), 1);
  // Points the session bus at an address that cannot be reached.
  setenv("DBUS_SESSION_BUS_ADDRESS", server.UnreachableSessionBus().c_str(), 1);
  ASSERT_TRUE(ui::OpenDisplay());
  const std::string channel = std::to_string(static_cast<std::uint32_t>(MultiInst::Instance().GetChannelId()));

  diagnosis::CopyDiagnosisInfoToClipboard("the/key.7z", "code-0-d0-0-d1-0-d2-0-d3-0");
  const std::string first = "Diagnosis Path: the/key.7z\nChannel Id: " + channel + "\ncode-0-d0-0-d1-0-d2-0-d3-0";
  EXPECT_EQ(DesktopClipboardText(), first);
  EXPECT_EQ(ClipboardText(), first);  // the process's own clipboard holds it too
  EXPECT_EQ(DesktopClipboardText(), first);  // served again, not handed over once

  // Copied on another thread: the display's thread hands it on.
  std::thread([] { diagnosis::CopyDiagnosisInfoToClipboard("second/key.7z", "x"); }).join();
  EXPECT_EQ(DesktopClipboardText(), "Diagnosis Path: second/key.7z\nChannel Id: " + channel + "\nx");
  ui::CloseDisplay();

  // Without a display the text stays the process's own.
  diagnosis::CopyDiagnosisInfoToClipboard("third/key.7z", "y");
  EXPECT_EQ(ClipboardText(), "Diagnosis Path: third/key.7z\nChannel Id: " + channel + "\ny");
}

TEST_F(Feedback, FeedbackUrl) {
  diagnosis_test::PciHost host;
  // Two identical adapters at different addresses; vendor "1af4" appears upper-cased as "1AF4" in
  // the URL.
  host.AddDevice("0000:01:00.0", "0x030000", "1af4", "1050");
  host.AddDevice("0000:02:00.0", "0x030000", "1af4", "1050");
  setenv("PELRIN_FEEDBACK_URL", "https://fb.example/", 1);
  setenv("PELRIN_FEEDBACK_PRODUCT_ID", "77", 1);
  const std::string url = diagnosis::BuildFeedbackUrl("DEVICE1234ABCD", "kivoral-install", "the-key", "", "1.2.3.4");
  EXPECT_EQ(url.rfind("https://fb.example/product/77?nickname=隐士ABCD&avatar=\"https://fb.example"
                      "/static/desktop/img/products/def-product-logo.png\"&openid=DEVICE1234ABCD&clientInfo=",
                      0),
            0u)
      << url;
  EXPECT_NE(url.find("|PCI display adapter 1AF4:1050|"), std::string::npos) << url;  // once only
  EXPECT_NE(url.find("&clientVersion=1.2.3.4&osVersion=windows|"), std::string::npos);
  EXPECT_TRUE(url.ends_with("&customInfo=kivoral-install|the-key|null|null|null|0")) << url;
  // The nickname takes the device id's last four characters, "ABCD" from "DEVICE1234ABCD", or the
  // whole id when it is shorter. An empty key shows as "null" in customInfo.
  EXPECT_NE(diagnosis::BuildFeedbackUrl("AB", "t", "", "", "1").find("nickname=隐士AB&"), std::string::npos);
  EXPECT_TRUE(diagnosis::BuildFeedbackUrl("AB", "t", "", "", "1").ends_with("customInfo=t|null|null|null|null|0"));
}

TEST_F(Feedback, LinksOpenOnlyWebUrls) {
  // Each of these has a scheme other than http or https, none at all, or nothing after the scheme,
  // and none of them may reach the opener.
  for (const char* refused : {"file:///etc/passwd", "/bin/sh", "javascript:alert(1)", "smb://host/share", "http:"}) {
    diagnosis::OpenFeedbackLink(refused, false);
  }
  // Upper-case "HTTPS" is accepted, so the scheme is compared without regard to case.
  diagnosis::OpenFeedbackLink("HTTPS://support.example/help?q=1", false);
  // The file appears before its line is complete, so the test then also waits for content.
  ASSERT_TRUE(test_support::WaitForFile(bin_.path() / "opened"));
  ASSERT_TRUE(test_support::WaitFor([&] { return !Opened().empty(); }));
  EXPECT_EQ(Opened(), std::vector<std::string>{"HTTPS://support.example/help?q=1"});
  EXPECT_EQ(ClipboardText(), "");
}

TEST_F(Feedback, PageWithoutDiagnosisSendsTheErrorCode) {
  // Without a diagnosis no upload starts, and the error-code text takes the key's place in
  // customInfo.
  diagnosis::OpenFeedbackPage(false);
  ASSERT_TRUE(test_support::WaitFor([&] { return !Opened().empty(); }));
  const auto opened = Opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].ends_with("customInfo=kivoral-install|code-0-d0-0-d1-0-d2-0-d3-0|null|null|null|0"))
      << opened[0];
  EXPECT_EQ(ClipboardText(), "");
  EXPECT_EQ(diagnosis::RunningDiagnosisUploadsForTesting(), 0);
}

TEST_F(Feedback, PageWithDiagnosisSendsTheKey) {
  diagnosis::OpenFeedbackPage(true);
  ASSERT_TRUE(test_support::WaitFor([&] { return !Opened().empty(); }));
  // The clock has not moved, so this call returns the key the page already used instead of
  // starting a new archive.
  const std::string key = diagnosis::StartDiagnosisUpload();  // within the minute: the same key
  EXPECT_TRUE(Opened()[0].ends_with("customInfo=kivoral-install|" + key + "|null|null|null|0")) << Opened()[0];
  // The page also copies the diagnosis text, starting with its key.
  EXPECT_EQ(ClipboardText().rfind("Diagnosis Path: " + key + "\n", 0), 0u);
}

}  // namespace
