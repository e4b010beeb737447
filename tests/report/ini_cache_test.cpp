/*
 * Tests the profile-file reader and writer and the per-executable "logid" counter built on it.
 * Each test first stores a configuration under kKey, then writes the file with known text, calls
 * the code and reads the file back as host text. NextLogId reads the counter from the section
 * named after the running executable, counts on and writes the new value back. The tests also
 * cover text that is no number, many threads at once, a lock held through an open file of its own,
 * and two executables sharing one file.
 */
#include "report/utils/ini_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini_file.h"
#include "platform/paths.h"
#include "report/utils/vireloutils.h"
#include "report/virelo_config.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace report {
namespace {

using test_support::ReadFile;
using test_support::WriteFile;

constexpr char kKey[] = "TESTKEY000000001";

std::string U8(const WString& w) { return Utf16ToUtf8(w.data(), static_cast<std::int64_t>(w.size())); }

std::filesystem::path Host(const WString& windows_path) { return platform::ToHostPath(WStringView(windows_path)).value(); }

// Stores a non-debug configuration under kKey; the tests call it before taking any path from
// VireloConfigIniPath or RyConfigIniPath.
void StoreKey() {
  VireloConfig config;
  config.app_key = kKey;
  config.debug = false;
  StoreVireloConfig(config);
}

TEST(ProfileFile, SectionsAndKeysMatchWithoutCaseAndOtherEntriesStay) {
  StoreKey();
  const WString file = VireloConfigIniPath();
  ASSERT_FALSE(file.empty());
  const auto host = Host(file);
  WriteFile(host, "; comment\r\n[One]\r\n Key = spaced value \r\nother=1\r\n[two]\r\nk=v\r\n");
  // Section "one" finds "[One]" and key "KEY" finds " Key ", and the blanks around the value are
  // dropped.
  EXPECT_EQ(U8(platform::GetPrivateProfileString(u"one", u"KEY", u"d", file, 259)), "spaced value");
  EXPECT_EQ(U8(platform::GetPrivateProfileString(u"one", u"missing", u"d", file, 259)), "d");
  EXPECT_EQ(U8(platform::GetPrivateProfileString(u"none", u"k", u"d", file, 259)), "d");
  EXPECT_EQ(U8(platform::GetPrivateProfileString(u"two", u"k", u"d", file, 4)), "v");
  // A buffer of 4 holds three characters and the terminator, so "spaced value" comes back as
  // "spa".
  EXPECT_EQ(U8(platform::GetPrivateProfileString(u"one", u"key", u"d", file, 4)), "spa");  // buffer of 4
  EXPECT_EQ(U8(platform::GetPrivateProfileString(u"one", u"key", u"d", u"C:\\no\\such.ini", 259)), "d");

  // Replacing rewrites the line as "key=new" with the caller's spelling but keeps the head "[One]"
  // as written. A new key goes at the end of its section and a new section at the end of the file.
  // U+00E9 is stored as the UTF-8 bytes C3 A9.
  ASSERT_TRUE(platform::WritePrivateProfileString(u"ONE", u"key", u"new", file));
  ASSERT_TRUE(platform::WritePrivateProfileString(u"two", u"added", u"\u00e9", file));
  ASSERT_TRUE(platform::WritePrivateProfileString(u"three", u"x", u"y", file));
  EXPECT_EQ(ReadFile(host),
            "; comment\r\n[One]\r\nkey=new\r\nother=1\r\n[two]\r\nk=v\r\nadded=\xC3\xA9\r\n[three]\r\nx=y\r\n");
}

TEST(IniCounter, FortyOneBecomesFortyTwoInTheFile) {
  StoreKey();
  const auto host = Host(VireloConfigIniPath());
  const std::string section = U8(CurrentExeFileName());
  // The counter lives under the section named after this executable's file name, in the key logid.
  WriteFile(host, "[" + section + "]\r\nlogid=41\r\n");
  // NextLogId adds one to the stored value and has written it back by the time it returns: 41
  // gives 42, then 43.
  EXPECT_EQ(U8(NextLogId()), "42");
  EXPECT_NE(ReadFile(host).find("logid=42"), std::string::npos) << ReadFile(host);
  EXPECT_EQ(U8(NextLogId()), "43");
}

TEST(IniCounter, TextThatIsNoNumberGivesOne) {
  StoreKey();
  WriteFile(Host(VireloConfigIniPath()), "[" + U8(CurrentExeFileName()) + "]\r\nlogid=abc\r\n");
  // A value that does not parse counts as 0, so the first id is 1.
  EXPECT_EQ(U8(NextLogId()), "1");
}

TEST(IniCounter, SequenceTimeIsWrittenBackAfterTwoEvents) {
  StoreKey();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(U8(NextLogId()), std::to_string(i + 1));
    EXPECT_EQ(U8(ReadSeqTime()), "0");
  }
  // With no counter in the file, the ids start at 1. After two of them, the RyConfig file holds
  // seq_time with timestamp 0.
  EXPECT_EQ(ReadFile(Host(RyConfigIniPath())), "[seq_time]\r\ntimestamp=0\r\n");
  EXPECT_NE(U8(RyConfigIniPath()).find("\\Velmora\\RyConfig\\TESTKEY000000001.ini"), std::string::npos);
}

// Reports on many threads at once never share a value.
TEST(IniCounter, ConcurrentEventsGetDistinctValues) {
  StoreKey();
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) seen[t].push_back(U8(NextLogId()));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  // Four threads take 25 ids each; a set of 100 means that no value was handed out twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Another process holds the counter file's lock and does not let go (it was
// stopped while writing): reports wait a bounded time at most, reading the
// file and counting on in memory; the file catches up with the first write
// after the lock is gone.
TEST(IniCounter, HeldFileLockHoldsUpNoReport) {
  StoreKey();
  const auto host = Host(VireloConfigIniPath());
  WriteFile(host, "[" + U8(CurrentExeFileName()) + "]\r\nlogid=41\r\n");
  // A lock of its own open file: it stands against this process's reads and
  // writes as another process's would.
  const int held = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  auto counting = std::async(std::launch::async, [] {
    std::vector<std::string> values;
    for (int i = 0; i < 3; ++i) values.push_back(U8(NextLogId()));
    return values;
  });
  // The three calls must come back within the default wait although the lock is never given up
  // during it.
  const bool returned = counting.wait_for(test_support::kDefaultWaitMs) == std::future_status::ready;
  const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const std::string while_held = ReadFile(host);
  ::close(held);
  std::printf("three reports under a held lock: %s after %lld ms\n", returned ? "returned" : "still waiting",
              static_cast<long long>(held_ms.count()));
  EXPECT_TRUE(returned) << "reports waited for the held lock";
  // The ids go on from the 41 in the file, counted in memory, since nothing could be written.
  EXPECT_EQ(counting.get(), (std::vector<std::string>{"42", "43", "44"}));
  if (returned) {
    // This is checked only when the calls returned while the lock was held: the file must still
    // show 41.
    EXPECT_NE(while_held.find("logid=41\r\n"), std::string::npos) << while_held;
  }
  // With the lock gone, the next call writes its value, so the file goes straight from 41 to 45.
  EXPECT_EQ(U8(NextLogId()), "45");
  EXPECT_NE(ReadFile(host).find("logid=45\r\n"), std::string::npos) << ReadFile(host);
}

// Two executables with the same key count in their own sections of one file.
TEST(IniCounter, TwoExecutablesCountInTheirOwnSections) {
  test_support::TempDir bin("ini-exes");
  const auto alpha = bin.path() / "alpha.exe";
  const auto beta = bin.path() / "beta.exe";
  // Copies under two names give two executable file names and so two sections, while each child
  // stores kKey as this process does.
  test_support::CopyProgram(PELRIN_IDENTITY_PROBE, alpha);
  test_support::CopyProgram(PELRIN_IDENTITY_PROBE, beta);
  auto run = [](const std::filesystem::path& program) {
    test_support::ChildProcess child(program.string(), {"log_id", kKey}, test_support::ChildProcess::Output::kCapture);
    std::string out = child.ReadToEnd();
    EXPECT_EQ(child.Wait(), 0);
    return out;
  };
  EXPECT_EQ(run(alpha), "1");
  EXPECT_EQ(run(beta), "1");
  EXPECT_EQ(run(alpha), "2");
  EXPECT_EQ(run(beta), "2");
  // Stores the configuration again so that VireloConfigIniPath names the file the children wrote
  // under kKey.
  StoreKey();
  const std::string text = ReadFile(Host(VireloConfigIniPath()));
  EXPECT_NE(text.find("[alpha.exe]\r\nlogid=2\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[beta.exe]\r\nlogid=2\r\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace report
