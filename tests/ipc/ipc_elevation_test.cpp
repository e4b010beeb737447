// The messaging layer between an installer and its sibling when either runs
// elevated (started as root for the user, as sudo or pkexec start it) or as
// the user: the installer receives in the global scope however it was
// started, so elevated and unelevated senders meet on its channel, and it
// answers each asker in the asker's scope. Both sides are ipc_test_peer,
// each a fresh process as a user starts it, in an environment of the
// unprivileged user's; every pairing of the two elevations runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/ipc_client_type.h"
#include "ipc/ipc_ids.h"
#include "support/child_process.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using ipc::ClientType;
using nlohmann::json;
using test_support::ChildProcess;

// Generous: sanitized processes start slowly on a loaded machine.
constexpr auto kArrivalWait = std::chrono::minutes(3);
constexpr char kInstallerLifetimeMs[] = "600000";
// The limit of a query the installer answers: only a lost answer comes
// near it.
constexpr char kAnswerLimitMs[] = "30000";
constexpr int kSeriesCount = 40;

enum class Side { kElevated, kUser };
struct Pairing {
  Side installer;
  Side sibling;
  const char* name;
};
void PrintTo(const Pairing& p, std::ostream* out) { *out << p.name; }

constexpr Pairing kPairings[] = {
    {Side::kUser, Side::kUser, "UserInstallerUserSibling"},
    {Side::kUser, Side::kElevated, "UserInstallerElevatedSibling"},
    {Side::kElevated, Side::kUser, "ElevatedInstallerUserSibling"},
    {Side::kElevated, Side::kElevated, "ElevatedInstallerElevatedSibling"},
};

std::string Type(ClientType type) { return std::to_string(static_cast<int>(type)); }

// How often each number of sender `tag` reached the installer's handler;
// lines cut short by a write in progress are passed over.
std::map<int, int> Received(const fs::path& file, int tag) {
  std::map<int, int> got;
  std::istringstream in(test_support::ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    const auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("s", -1) == tag && j.contains("n")) ++got[j["n"].get<int>()];
  }
  return got;
}

class IpcAcrossElevation : public testing::TestWithParam<Pairing> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the test runs both sides as root and as another user";
    user_ = test_support::FindUnprivilegedUser();
    if (!user_) GTEST_SKIP() << "no unprivileged user \"nobody\" on this machine";
    shared_ = std::make_unique<test_support::SharedFolder>();
    const fs::path shared = shared_->path();
    ASSERT_FALSE(shared.empty());
    for (const char* folder : {"home", "tmp", "winroot", "files"}) fs::create_directory(shared / folder);
    ASSERT_TRUE(test_support::GiveTree(shared, *user_));
    peer_ = test_support::ProgramOpenToAll(PELRIN_IPC_TEST_PEER, shared / "bin");
    ASSERT_FALSE(peer_.empty());
    files_ = shared / "files";
    setenv("PELRIN_WINROOT", (shared / "winroot").c_str(), 1);
    setenv("HOME", (shared / "home").c_str(), 1);
    setenv("TMPDIR", (shared / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (shared_) test_support::RemoveNamedObjectsBelow(shared_->path());
  }

  // Starts the peer as `side`: as the user, or as root for the user.
  ChildProcess Start(Side side, const std::vector<std::string>& args) const {
    if (side == Side::kUser) return ChildProcess(peer_.string(), args, ChildProcess::Output::kInherit, user_);
    const test_support::ScopedSetting uid("SUDO_UID", std::to_string(user_->uid));
    const test_support::ScopedSetting gid("SUDO_GID", std::to_string(user_->gid));
    const test_support::ScopedSetting name("SUDO_USER", user_->name);
    return ChildProcess(peer_.string(), args, ChildProcess::Output::kInherit);
  }
  int RunSibling(const std::vector<std::string>& args) const {
    ChildProcess sibling = Start(GetParam().sibling, args);
    return sibling.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kArrivalWait));
  }

  std::optional<test_support::UnprivilegedUser> user_;
  std::unique_ptr<test_support::SharedFolder> shared_;
  fs::path peer_;
  fs::path files_;
  test_support::ScopedSetting kept_[3]{test_support::ScopedSetting{"PELRIN_WINROOT"},
                                       test_support::ScopedSetting{"HOME"}, test_support::ScopedSetting{"TMPDIR"}};
};

INSTANTIATE_TEST_SUITE_P(, IpcAcrossElevation, testing::ValuesIn(kPairings),
                         [](const testing::TestParamInfo<Pairing>& info) { return std::string(info.param.name); });

// The download-only installer (10011) is asked the stop-download query by a
// sibling that has just started (its first question), is sent a control
// message by one whose first channel is the one it sends on (it has no
// receiver of its own), then a series of them: the answer comes, and every
// message arrives, once.
TEST_P(IpcAcrossElevation, FirstQueryFirstMessageAndASeriesArrive) {
  const fs::path stop = files_ / "stop";
  const std::string control = std::to_string(ipc::kMsgInstallCtrl);
  ChildProcess installer = Start(GetParam().installer, {"record", Type(ClientType::kPelrinInstallerDownloader),
                                                        stop.string(), kInstallerLifetimeMs, control});
  ASSERT_TRUE(installer.started());
  ASSERT_TRUE(test_support::WaitFor([&] { return fs::exists(stop.string() + ".ready"); }, kArrivalWait));
  const fs::path received = stop.string() + ".received";

  {
    SCOPED_TRACE("the first query");
    const fs::path answer = files_ / "answer";
    ASSERT_EQ(RunSibling({"query", Type(ClientType::kDAdUzorodo), Type(ClientType::kPelrinInstallerDownloader),
                          std::to_string(ipc::kQueryStopDownload), R"({"channel_id":123})", kAnswerLimitMs,
                          answer.string()}),
              0);
    const json got = json::parse(test_support::ReadFile(answer), nullptr, false);
    EXPECT_EQ(got, (json{{"pid", installer.pid()}, {"data", {{"channel_id", 123}}}})) << test_support::ReadFile(answer);
  }
  {
    SCOPED_TRACE("the first message");
    ASSERT_EQ(RunSibling({"send", Type(ClientType::kUnknown), Type(ClientType::kPelrinInstallerDownloader), control,
                          R"({"s":0,"n":0})"}),
              0);
    EXPECT_TRUE(test_support::WaitFor([&] { return Received(received, 0).count(0) != 0; }, kArrivalWait));
  }
  {
    SCOPED_TRACE("a series");
    const fs::path go = files_ / "go";
    std::ofstream(go) << "go";
    const fs::path sent = files_ / "series";
    ASSERT_EQ(RunSibling({"series", Type(ClientType::kDAdUzorodo), Type(ClientType::kPelrinInstallerDownloader),
                          control, "1", std::to_string(kSeriesCount), sent.string(), go.string()}),
              0);
    // The sender's record of what it sent: every number queued.
    std::map<int, int> queued;
    std::istringstream lines(test_support::ReadFile(sent));
    for (int n = 0, ok = 0; lines >> n >> ok;) queued[n] = ok;
    std::map<int, int> expected;
    for (const auto& [n, ok] : queued) {
      if (ok != 0) expected[n] = 1;
    }
    ASSERT_EQ(expected.size(), static_cast<size_t>(kSeriesCount));
    EXPECT_TRUE(test_support::WaitFor([&] { return Received(received, 1).size() == expected.size(); }, kArrivalWait));
    EXPECT_EQ(Received(received, 1), expected);
  }
  std::ofstream(stop) << "stop";
  EXPECT_EQ(installer.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kArrivalWait)), 0);
}

}  // namespace
