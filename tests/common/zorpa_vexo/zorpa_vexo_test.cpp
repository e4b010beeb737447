// The device-identity adapter: the configuration text, the one-time channel
// log line, and, in probe processes copied beside stand-in libraries, the
// loader's results, the calls the library receives and the id cache.
#include "common/zorpa_vexo/zorpa_vexo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/exe_path.h"
#include "common/zorpa_vexo/zorpa_dll.h"
#include "report/utils/vireloutils.h"
#include "report/virelo_client.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zorpa_vexo {
namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;

// The key the adapter is expected to pass to both library entry points; the call log lines are
// compared against it verbatim.
constexpr char kAppKey[] = "K7BR5PG6WGU0MJ2V";

// Splits text at newlines into lines without their terminators; empty text gives no lines, and a
// trailing newline adds no empty last line because getline stops at end of input.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ZorpaJson, PairsInKeyOrderWithEscapedValues) {
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(ZorpaDll::JsonConfigText({}), "");
  EXPECT_EQ(ZorpaDll::JsonConfigText(Map{{"GUID", "0123456789abcdef0123456789abcdef"}}),
            R"({"GUID":"0123456789abcdef0123456789abcdef"})");
  EXPECT_EQ(ZorpaDll::JsonConfigText(Map{{"b", "q\"\\/"}, {"a", "\b\f\n\r\t\x01\x1f\xc3\xa9"}}),
            R"({"a":"\b\f\n\r\t\u0001\u001F)" "\xc3\xa9" R"(","b":"q\"\\/"})");
  // Keys go as they are.
  EXPECT_EQ(ZorpaDll::JsonConfigText(Map{{"k\"", "v"}}), "{\"k\"\":\"v\"}");
}

// No library sits beside this test program, so GetZorpaId answers empty and a direct Init with
// these arguments answers kNoFolder. The channel line must still appear exactly once even though
// isVexo and GetZorpaId are both called.
TEST(ZorpaVexoIdentity, FirstCallLogsTheChannelOnceAndGuidIsTheDeviceId) {
  test_support::LogCapture log;
  EXPECT_FALSE(ZorpaVexo::isVexo());
  EXPECT_EQ(ZorpaVexo::GetGuid(), VireloClient::VireloDeviceId());
  EXPECT_EQ(ZorpaVexo::GetZorpaId(), "");  // no library beside this program
  EXPECT_EQ(ZorpaDll::Init({}, false, nullptr), ZorpaDll::kNoFolder);
  // The expected text carries the executable path converted from UTF-16 to UTF-8. It is searched
  // for with find, so the logger may add text around it.
  const WString exe = GetExePath();
  const std::string expected = "[zorpa_vexo::ZorpaVexo::isVexo]process \"" +
                               report::Utf16ToUtf8(exe.c_str(), static_cast<std::int64_t>(exe.size())) +
                               "\" isVexo: false, sdk_channel: 1";
  // Only lines containing "isVexo: " are kept. Seeing exactly one proves the channel is logged on
  // the first call only.
  const auto lines = log.StopAndReadLinesWith("isVexo: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
}

// A probe program copied into a folder of its own, with or without a
// library beside it.
class ZorpaProbe : public testing::Test {
 public:
  // Each test gets a private folder holding only the probe, with the library's call log reset and
  // both failure counts unset.
  void SetUp() override {
    // The library is loaded only from folders nobody else can change: the
    // test's temporary folder must not be group-writable, whatever the umask.
    std::error_code ec;  // a shared temporary folder is not ours to change
    // Removes group and other write from the system temporary folder so the loader's folder check
    // can pass. The error code is swallowed because that folder may belong to someone else.
    fs::permissions(fs::temp_directory_path(), fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
    folder_ = dir_.path() / "program";
    fs::create_directories(folder_);
    // Owner-only permissions keep the program folder writable by nobody else; several failure
    // cases change this and restore it afterwards.
    fs::permissions(folder_, fs::perms::owner_all);
    (void)test_support::CopyProgram(PELRIN_ZORPA_PROBE, folder_ / "zorpa_probe");
    // The probe inherits this environment, and so does the library it loads; that is how the
    // library finds the log file.
    setenv("ZORPA_STANDIN_LOG", CallLog().c_str(), 1);
    // Clearing both counts means the library neither fails a3 nor answers an empty id unless a
    // test sets them again.
    unsetenv("ZORPA_STANDIN_A3_FAILS");
    unsetenv("ZORPA_STANDIN_B_EMPTY");
  }
  // Copies a library next to the probe under the name the loader looks for, with mode 0755, so it
  // is not writable by group or others.
  void PlaceLibrary(const fs::path& library) {
    fs::copy_file(library, Library(), fs::copy_options::overwrite_existing);
    fs::permissions(Library(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  }
  fs::path Library() const { return folder_ / "zorpa.dll"; }
  fs::path CallLog() const { return dir_.path() / "calls.log"; }
  // The probe's output lines for `queries` queries.
  std::vector<std::string> Query(int queries) {
    // Runs the probe with "query N" and captures its stdout. For each query the probe prints each
    // init attempt, then the id line; a nonzero exit status fails the test and shows the output.
    ChildProcess probe((folder_ / "zorpa_probe").string(), {"query", std::to_string(queries)},
                       ChildProcess::Output::kCapture);
    EXPECT_TRUE(probe.started());
    const std::string out = probe.ReadToEnd();
    EXPECT_EQ(probe.Wait(), 0) << out;
    return Lines(out);
  }
  // One line per entry-point call the library received, in call order.
  std::vector<std::string> Calls() const { return Lines(test_support::ReadFile(CallLog())); }

  test_support::TempDir dir_{"zorpa"};
  fs::path folder_;
};

// A first attempt carries flag=1 and a JSON object holding only a GUID of 32 lowercase hex digits;
// the single-digit result is captured.
const std::regex kFirstAttempt(R"(init (\d) flag=1 json=\{"GUID":"[0-9a-f]{32}"\})");

// Both attempts of one query ending with `code`, then an empty id.
void ExpectFailedQuery(const std::vector<std::string>& lines, std::size_t at, int code) {
  // Checks three lines from `at`: the first attempt with the GUID and `code`, then a second
  // attempt with flag=0 and no configuration but the same code, then an empty id.
  ASSERT_GE(lines.size(), at + 3);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[at], m, kFirstAttempt)) << lines[at];
  EXPECT_EQ(m[1], std::to_string(code));
  EXPECT_EQ(lines[at + 1], "init " + std::to_string(code) + " flag=0 json=");
  EXPECT_EQ(lines[at + 2], "id=");
}

// Failures are not cached: with two queries both init attempts repeat each time, giving 2 × 3 = 6
// lines.
TEST_F(ZorpaProbe, NoLibraryGivesEmptyIdsAfterTwoAttemptsEveryQuery) {
  const auto lines = Query(2);
  ASSERT_EQ(lines.size(), 6u);
  ExpectFailedQuery(lines, 0, ZorpaDll::kNotFound);
  ExpectFailedQuery(lines, 3, ZorpaDll::kNotFound);
}

// In each case the loader refuses before calling into the library, so the call log stays empty
// while both attempts report the case's code.
TEST_F(ZorpaProbe, LibrariesThatCannotServeGiveEmptyIds) {
  struct Case {
    const char* what;
    int code;
    std::function<void(ZorpaProbe&)> arrange;
  };
  const Case cases[] = {
      {"no a3 export", ZorpaDll::kNoInitExport, [](ZorpaProbe& t) { t.PlaceLibrary(PELRIN_ZORPA_STANDIN_WITHOUT_EXPORTS); }},
      {"not a library", ZorpaDll::kLoadFailed,
       [](ZorpaProbe& t) { test_support::WriteFile(t.Library(), "MZ not an ELF object"); }},
      {"file others can write", ZorpaDll::kLoadFailed,
       [](ZorpaProbe& t) {
         t.PlaceLibrary(PELRIN_ZORPA_STANDIN);
         // Makes the library file writable by others, while the folder itself stays owner-only.
         fs::permissions(t.Library(), fs::perms::others_write, fs::perm_options::add);
       }},
      {"folder others can write", ZorpaDll::kLoadFailed,
       [](ZorpaProbe& t) {
         t.PlaceLibrary(PELRIN_ZORPA_STANDIN);
         // Makes the program folder writable by everyone, though the library file itself keeps
         // mode 0755.
         fs::permissions(t.folder_, fs::perms::all);
       }},
      {"link to a library in a folder others can write", ZorpaDll::kLoadFailed,
       [](ZorpaProbe& t) {
         // The link sits in the owner-only folder, but its target lies in a folder everyone can
         // write; the check must follow the link to reject it.
         const fs::path open_folder = t.dir_.path() / "open";
         fs::create_directories(open_folder);
         fs::copy_file(PELRIN_ZORPA_STANDIN, open_folder / "real.so");
         fs::permissions(open_folder, fs::perms::all);
         fs::create_symlink(open_folder / "real.so", t.Library());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the previous case's leftovers first: library, call log and folder mode. The folder
    // case widens permissions, and removing a link removes only the link.
    fs::remove(Library());
    fs::remove(CallLog());
    fs::permissions(folder_, fs::perms::owner_all);
    c.arrange(*this);
    const auto lines = Query(1);
    ASSERT_EQ(lines.size(), 3u);
    ExpectFailedQuery(lines, 0, c.code);
    EXPECT_TRUE(Calls().empty());  // the library was never called
    // Restores the folder mode so the next case and the temporary folder's cleanup start from
    // owner-only.
    fs::permissions(folder_, fs::perms::owner_all);
  }
}

// With one failing a3 call, the library's answer 1 shows as result 6 on the first attempt. The
// retry without configuration succeeds and b is asked once. The second query is served from the
// cache, so the library gets three calls in all.
TEST_F(ZorpaProbe, InitFailingOnceIsRetriedWithoutConfigurationThenTheIdIsKept) {
  PlaceLibrary(PELRIN_ZORPA_STANDIN);
  setenv("ZORPA_STANDIN_A3_FAILS", "1", 1);
  const auto lines = Query(2);
  ASSERT_EQ(lines.size(), 4u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kFirstAttempt)) << lines[0];
  EXPECT_EQ(m[1], "6");
  EXPECT_EQ(lines[1], "init 0 flag=0 json=");
  EXPECT_EQ(lines[2], "id=standin-zorpa-id");
  EXPECT_EQ(lines[3], "id=standin-zorpa-id");  // kept: no further call

  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  // On both attempts the library sees every placeholder argument empty: zero, three empty strings,
  // and an empty scratch string.
  EXPECT_TRUE(std::regex_match(
      calls[0], std::regex(std::string("a3 key=") + kAppKey +
                           R"( json=\{"GUID":"[0-9a-f]{32}"\} flag=1 empties=yes answer=1)")))
      << calls[0];
  EXPECT_EQ(calls[1], std::string("a3 key=") + kAppKey + " json= flag=0 empties=yes answer=0");
  // The adapter offers b a buffer of 70 bytes.
  EXPECT_EQ(calls[2], std::string("b key=") + kAppKey + " size=70 answer=id");
}

// When b answers empty, the second query does not repeat init (only one init line among four) but
// asks b again. The id it then gets is cached for the third query: one a3 call and two b calls.
TEST_F(ZorpaProbe, EmptyIdIsAskedForAgainUntilOneComes) {
  PlaceLibrary(PELRIN_ZORPA_STANDIN);
  setenv("ZORPA_STANDIN_B_EMPTY", "1", 1);
  const auto lines = Query(3);
  ASSERT_EQ(lines.size(), 4u);
  ASSERT_TRUE(std::regex_match(lines[0], std::regex(R"(init 0 flag=1 json=\{"GUID":"[0-9a-f]{32}"\})"))) << lines[0];
  EXPECT_EQ(lines[1], "id=");
  EXPECT_EQ(lines[2], "id=standin-zorpa-id");
  EXPECT_EQ(lines[3], "id=standin-zorpa-id");
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], std::string("b key=") + kAppKey + " size=70 answer=empty");
  EXPECT_EQ(calls[2], std::string("b key=") + kAppKey + " size=70 answer=id");
}

}  // namespace
}  // namespace zorpa_vexo
