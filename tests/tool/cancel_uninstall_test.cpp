// The cancel uninstaller: started with its two options in its own folder,
// without waiting; a missing one is only logged.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/command_line.h"
#include "base/multi_inst.h"
#include "platform/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "tool/cancel_uninstall.h"

namespace {

std::string Narrow(const WString& w) { return std::string(w.begin(), w.end()); }

class CancelUninstall : public testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().Init(u"Pelrin");
    ASSERT_TRUE(MultiInst::Instance().SetInstallPath(u"C:\\Program Files\\Velmora\\Pelrin"));
  }
};

TEST_F(CancelUninstall, TheOptionsAreByteExact) {
  EXPECT_EQ(Narrow(BuildCommandLine(tool::CancelUninstallOptions())),
            "--cancel-install \"1\" --force-uninstall \"1\" ");
  EXPECT_EQ(Narrow(tool::CancelUninstallerPath()), "C:\\Program Files\\Velmora\\Pelrin\\Application\\Uninstall.exe");
}

TEST_F(CancelUninstall, TheUninstallerIsStartedInItsFolderWithoutWaiting) {
  const auto exe = platform::ToHostPath(tool::CancelUninstallerPath());
  ASSERT_TRUE(exe);
  std::filesystem::create_directories(exe->parent_path());
  const auto dir = exe->parent_path();
  // It records its arguments and folder, then waits for the test to let it
  // end: Uninstall must have returned before that. The test waits for it to
  // end in turn, so it never outlives the test's folder.
  test_support::WriteFile(*exe,
                          "#!/bin/sh\n"
                          "pwd > started.tmp\n"
                          "for a in \"$@\"; do printf '[%s]' \"$a\" >> started.tmp; done\n"
                          "mv started.tmp started.txt\n"
                          "while [ ! -e release ]; do sleep 0.05; done\n"
                          "touch ended\n");
  ASSERT_EQ(chmod(exe->c_str(), 0755), 0);
  tool::Uninstall();
  test_support::WriteFile(dir / "release", "");
  ASSERT_TRUE(test_support::WaitForFile(dir / "started.txt"));
  const std::string seen = test_support::ReadFile(dir / "started.txt");
  EXPECT_EQ(seen, std::filesystem::canonical(dir).string() + "\n[--cancel-install][1][--force-uninstall][1]");
  EXPECT_TRUE(test_support::WaitForFile(dir / "ended"));
}

TEST_F(CancelUninstall, AMissingUninstallerIsOnlyLogged) {
  test_support::LogCapture log;
  tool::Uninstall();
  EXPECT_EQ(log.StopAndReadLinesWith("uninstaller not exist.").size(), 1u);
}

}  // namespace
