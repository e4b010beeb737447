/*
 * Builds a small checkout in a temporary directory and runs the dependency-check script over it.
 * Source writes files, Target appends rows to a manifest kept in memory, and Run writes that
 * manifest into build/ before calling the script on build/ and the checkout root. Most tests call
 * Base first, which gives a platform library and a base library above it, then add their own files
 * and rows. Each test then checks the exit status and the script's messages. Run can be called
 * more than once, and each call sees every row and file added so far.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A made-up checkout (sources under src/) and build folder (the list that
// configuring writes) for one run of the check.
class CheckDeps : public testing::Test {
 protected:
  // Parent folders are created first so nested paths such as src/base/logger.h can be written.
  // Writing a path again replaces its text, and the circle test relies on this between its two
  // runs.
  void Source(const std::string& path, const std::string& text) {
    fs::create_directories((dir_.path() / path).parent_path());
    test_support::WriteFile(dir_.path() / path, text);
  }
  // One row per target: kind, name, dependencies, files.
  void Target(const std::string& kind, const std::string& name, const std::string& deps,
              const std::string& files) {
    // Four tab-separated columns; dependencies and files are comma lists, and an empty argument
    // leaves its column empty. For example, Target("library", "pelrin_base", "pelrin_platform",
    // "a.cpp,a.h") gives the row "library\tpelrin_base\tpelrin_platform\ta.cpp,a.h\n".
    manifest_ += kind + "\t" + name + "\t" + deps + "\t" + files + "\n";
  }
  int Run(std::string* out) {
    fs::create_directories(dir_.path() / "build");
    // The file is rewritten from the whole of manifest_ on each run, so rows added between two
    // runs are included.
    test_support::WriteFile(dir_.path() / "build" / "pelrin_dependencies.tsv", manifest_);
    // CHECK_DEPS_SCRIPT is a string literal joined to the literals next to it. Both paths are
    // single-quoted for the shell, and 2>&1 puts the script's error output into out as well. The
    // result is the shell's exit status.
    return test_support::RunCommand("python3 '" CHECK_DEPS_SCRIPT "' '" + (dir_.path() / "build").string() +
                                        "' '" + dir_.path().string() + "' 2>&1",
                                    out);
  }
  // Every other library's dependencies start from these two: pelrin_base depends on
  // pelrin_platform and includes its header.
  void Base() {
    Source("src/platform/paths.h", "#pragma once\n");
    Source("src/base/logger.h", "#pragma once\n#include \"platform/paths.h\"\n");
    Source("src/base/logger.cpp", "#include \"base/logger.h\"\n#include <string>\n");
    Target("library", "pelrin_platform", "", "src/platform/paths.h");
    Target("library", "pelrin_base", "pelrin_platform", "src/base/logger.cpp,src/base/logger.h");
  }

  test_support::TempDir dir_{"check-deps"};
  std::string manifest_;
};

// pelrin_ipc lists only pelrin_base yet includes platform/paths.h, and a zero exit is expected. An
// include reached through a dependency's own dependency is therefore accepted.
TEST_F(CheckDeps, PassesALayeredBuild) {
  Base();
  Source("src/ipc/ipc.cpp", "#include \"base/logger.h\"\n#include \"platform/paths.h\"\n");
  Target("library", "pelrin_ipc", "pelrin_base", "src/ipc/ipc.cpp");
  std::string out;
  EXPECT_EQ(Run(&out), 0) << out;
}

TEST_F(CheckDeps, RefusesAnUpwardDependency) {
  Base();
  Source("src/report/client.h", "#pragma once\n");
  Target("library", "pelrin_report", "pelrin_base", "src/report/client.h");
  Source("src/web_client/request.cpp", "#include \"report/client.h\"\n");
  Target("library", "pelrin_web_client", "pelrin_base,pelrin_report", "src/web_client/request.cpp");
  std::string out;
  EXPECT_NE(Run(&out), 0);
  // The layer numbers in the expected text come from the script's own table, not from this
  // manifest.
  EXPECT_NE(out.find("pelrin_web_client (layer 1) depends on pelrin_report (layer 7)"), std::string::npos) << out;
}

TEST_F(CheckDeps, RefusesAnIncludeOfALibraryNotDependedOn) {
  Base();
  Source("src/ipc/ipc.h", "#pragma once\n");
  Target("library", "pelrin_ipc", "pelrin_base", "src/ipc/ipc.h");
  Source("src/global_config/config.cpp", "#include \"base/logger.h\"\n\n#include \"ipc/ipc.h\"\n");
  Target("library", "pelrin_global_config", "pelrin_base", "src/global_config/config.cpp");
  std::string out;
  EXPECT_NE(Run(&out), 0);
  EXPECT_NE(out.find("src/global_config/config.cpp:3: includes ipc/ipc.h of pelrin_ipc"), std::string::npos)
      << out;
}

TEST_F(CheckDeps, RefusesALibraryMissingFromTheTableAndAnUnownedHeader) {
  Base();
  Source("src/base/stray.h", "#pragma once\n");
  Source("src/gadget/gadget.cpp", "#include \"base/stray.h\"\n");
  Target("library", "pelrin_gadget", "pelrin_base", "src/gadget/gadget.cpp");
  std::string out;
  EXPECT_NE(Run(&out), 0);
  // pelrin_gadget has a row in the manifest but is not in the script's layer table.
  EXPECT_NE(out.find("pelrin_gadget: not in the layer table"), std::string::npos) << out;
  // stray.h exists under src/ but is in no row's file list.
  EXPECT_NE(out.find("includes base/stray.h, which no library owns"), std::string::npos) << out;
}

TEST_F(CheckDeps, RefusesACycleWithinALayer) {
  Base();
  // Both rows have no files; only the two dependency lists point at each other.
  Target("library", "pelrin_common_log", "pelrin_web_client", "");
  Target("library", "pelrin_web_client", "pelrin_common_log", "");
  std::string out;
  EXPECT_NE(Run(&out), 0);
  EXPECT_NE(out.find("dependency cycle"), std::string::npos) << out;
}

// The analytics SDK's files know only those below them: a request that
// includes its transport, whose source includes the request, is a circle;
// the request reaching an interface the transport implements is none.
TEST_F(CheckDeps, RefusesACircleAmongTheAnalyticsSdksFiles) {
  Base();
  Source("src/report/sink.h", "#pragma once\n");
  Source("src/report/request.h", "#pragma once\n#include \"report/sink.h\"\n");
  Source("src/report/request.cpp", "#include \"report/request.h\"\n");
  Source("src/report/transport.h", "#pragma once\n#include \"report/sink.h\"\n");
  Source("src/report/transport.cpp", "#include \"report/transport.h\"\n#include \"report/request.h\"\n");
  Target("library", "pelrin_report", "pelrin_base",
         "src/report/request.cpp,src/report/transport.cpp,src/report/sink.h,src/report/request.h,"
         "src/report/transport.h");
  std::string out;
  // The first run must pass: request.cpp includes only its own header, and transport.cpp including
  // request.h goes one way only.
  EXPECT_EQ(Run(&out), 0) << out;

  // Rewriting request.cpp to include transport.h closes the loop. The expected message names files
  // without extension, so a header and its source appear as one step.
  Source("src/report/request.cpp", "#include \"report/request.h\"\n#include \"report/transport.h\"\n");
  EXPECT_NE(Run(&out), 0);
  EXPECT_NE(out.find("pelrin_report: its files include each other in a circle: report/request -> report/transport "
                     "-> report/request"),
            std::string::npos)
      << out;
}

// The program wires the layers together and may link any library; its
// includes still have to match what it links.
TEST_F(CheckDeps, TheProgramMayLinkEveryLayer) {
  Base();
  Source("src/report/client.h", "#pragma once\n");
  Target("library", "pelrin_report", "pelrin_base", "src/report/client.h");
  Source("src/main/main.cpp", "#include \"report/client.h\"\n#include \"base/logger.h\"\n");
  // A program row may list any library; it lists only pelrin_report, and its base/logger.h include
  // is accepted through report's dependency on base.
  Target("program", "pelrin_install", "pelrin_report", "src/main/main.cpp");
  std::string out;
  EXPECT_EQ(Run(&out), 0) << out;
}

// JSON from outside goes through the one parser that limits its nesting:
// the library's own parser is refused in src/ and tools/, wherever it is
// called from, but in that parser and in tests (comments do not count).
TEST_F(CheckDeps, RefusesTheJsonLibrarysParserOutsideTheDepthLimitedOne) {
  Base();
  // This file is the depth-limited parser, the one place in src/ allowed to call the library's
  // parse.
  Source("src/platform/json_input.cpp", "nlohmann::json ParseJson(std::string_view t) { return nlohmann::json::parse(t); }\n");
  Source("tests/ipc/packet_test.cpp", "auto j = nlohmann::json::parse(\"{}\");\n");
  Source("src/ipc/packet.h", "#pragma once\n// not nlohmann::json::parse(text), see platform/json_input.h\n");
  Source("src/ipc/packet.cpp", "#include <nlohmann/json.hpp>\n\nauto j = nlohmann::json::parse(text);\n");
  Source("src/ipc/query.cpp", "using nlohmann::json;\n/* json::parse(a) */ auto k = json :: parse (b, nullptr, false);\n");
  // ordered_json's parse is refused like json's.
  Source("src/ipc/ordered.cpp", "auto o = nlohmann::ordered_json::parse(c);\n");
  Source("tools/test_backend/api.cpp", "\n\n\nauto body = nlohmann::json::parse(request.body);\n");
  std::string out;
  EXPECT_NE(Run(&out), 0);
  for (const char* where : {"src/ipc/packet.cpp:3:", "src/ipc/query.cpp:2:", "src/ipc/ordered.cpp:1:",
                            "tools/test_backend/api.cpp:4:"}) {
    EXPECT_NE(out.find(std::string(where) + " parses JSON with the library's parser"), std::string::npos)
        << where << "\n" << out;
  }
  for (const char* exempt : {"json_input.cpp", "packet_test.cpp", "packet.h"}) {
    EXPECT_EQ(out.find(exempt), std::string::npos) << exempt << "\n" << out;
  }
  // Exactly the four files above are reported, so Base's files and the exempt ones add nothing.
  EXPECT_NE(out.find("4 problem(s)"), std::string::npos) << out;
}

// Background work runs on the task runner: a thread of its own is refused
// in src/ but in the runner, the logger and the platform layer (and in
// tests and tools); asking about threads is no thread, nor is a comment.
TEST_F(CheckDeps, RefusesThreadsOfTheirOwnOutsideTheTaskRunner) {
  Base();
  Source("src/base/task_runner.cpp", "void Post() { std::thread(Drain).detach(); }\n");
  // This replaces Base's logger.cpp, which is still listed in the manifest, and adds a thread
  // member to it.
  Source("src/base/logger.cpp", "#include \"base/logger.h\"\nstd::thread writer_;\n");
  Source("src/platform/process.cpp", "void Reap() { std::thread(Wait).detach(); }\n");
  Source("tests/base/runner_test.cpp", "std::thread t([] {});\n");
  Source("tools/test_backend/server.cpp", "std::thread accept_thread_;\n");
  // Naming std::thread::id, this_thread and hardware_concurrency is not a thread, and neither is
  // the comment line.
  Source("src/ipc/ids.cpp",
         "// not std::thread(f), see base/task_runner.h\n"
         "std::thread::id owner = std::this_thread::get_id();\n"
         "unsigned n = std::thread :: hardware_concurrency();\n");
  Source("src/ipc/worker.cpp", "void Start() {\n  std::thread(Run).detach();\n}\n");
  Source("src/ipc/worker.h", "#pragma once\nclass W {\n  std::thread thread_;\n};\n");
  // A container of threads counts as starting them.
  Source("src/ipc/pool.h", "#pragma once\nstd::vector<std::thread> workers;\n");
  Source("src/ipc/watch.cpp", "std::jthread watcher;\n");
  Source("src/ipc/query.cpp", "\nauto f = std::async (std::launch::async, Ask);\n");
  std::string out;
  EXPECT_NE(Run(&out), 0);
  for (const char* where : {"src/ipc/worker.cpp:2:", "src/ipc/worker.h:3:", "src/ipc/pool.h:2:", "src/ipc/watch.cpp:1:",
                            "src/ipc/query.cpp:2:"}) {
    EXPECT_NE(out.find(std::string(where) + " starts a thread of its own"), std::string::npos) << where << "\n"
                                                                                                 << out;
  }
  for (const char* exempt :
       {"task_runner.cpp", "logger.cpp", "process.cpp", "runner_test.cpp", "server.cpp", "ids.cpp"}) {
    EXPECT_EQ(out.find(exempt), std::string::npos) << exempt << "\n" << out;
  }
  // Exactly the five files in the list are reported.
  EXPECT_NE(out.find("5 problem(s)"), std::string::npos) << out;
}

}  // namespace
