// Writes per second of the install-state table and reads per second of the
// key/value table, in a private environment root under the temporary folder.
//   store_bench [--benchmark_...]
//   store_bench --print-sql <per-save|open|reads-setup|reads> <count> <db file>
// The second form prints, for the sqlite3 command-line tool, the statements
// and pragmas that `count` operations of a case run (stores_bench.sh times
// both).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/multi_inst.h"
#include "common/config_table/config_table.h"
#include "common/install_state/install_state_table.h"

namespace {

// The key/value table of the read cases: a thousand keys, read in turn.
constexpr int kReadKeys = 1000;
std::string ReadKey(int i) {
  return "kivoral.pkg" + std::to_string(i % kReadKeys) + ".fetcher.cache.app_detail";
}

InstallerAppInstallState ProgressState(int step) {
  InstallerAppInstallState s;
  s.pkgname = "com.rizureve.install.bench";
  s.status = "active";
  s.percent = std::to_string(step % 100) + ".000000";
  s.completedLength = std::to_string(step * 4096);
  s.totalLength = "1073741824";
  s.downloadSpeed = "10485760";
  s.engineProgress = true;
  s.installing_market = true;
  s.notify_source = 2;
  s.listening_source = std::vector<std::string>{"bench"};
  return s;
}

// As the install engine saves a state: a fresh object (open, pragmas, create
// statement, replace, close) for every save.
void BM_ReplaceInstallStatePerSave(benchmark::State& state) {
  const WString path = GetInstallStatesDbPath();
  int step = 0;
  for (auto _ : state) {
    SqliteDatabase db;
    db.Initialize(path, kCreateInstallStatesSql);
    if (!ReplaceInstallState(db, ProgressState(step++))) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplaceInstallStatePerSave)->UseRealTime();

// The same while another connection keeps the file open (as a reader in the
// app store would), so closing does not checkpoint the write-ahead log.
void BM_ReplaceInstallStatePerSaveFileHeldOpen(benchmark::State& state) {
  const WString path = GetInstallStatesDbPath();
  SqliteDatabase holder;
  holder.Initialize(path, kCreateInstallStatesSql);
  int step = 0;
  for (auto _ : state) {
    SqliteDatabase db;
    db.Initialize(path, kCreateInstallStatesSql);
    if (!ReplaceInstallState(db, ProgressState(step++))) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplaceInstallStatePerSaveFileHeldOpen)->UseRealTime();

// The write alone, on a connection that stays open.
void BM_ReplaceInstallStateOpen(benchmark::State& state) {
  SqliteDatabase db;
  db.Initialize(GetInstallStatesDbPath(), kCreateInstallStatesSql);
  int step = 0;
  for (auto _ : state) {
    if (!ReplaceInstallState(db, ProgressState(step++))) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplaceInstallStateOpen)->UseRealTime();

// Reads of one key among a thousand, on one open table, as the app-detail
// cache reads its rows.
void BM_ConfigTableGet(benchmark::State& state) {
  config_table::ConfigTable table(GetConfigsDbPath());
  const std::string detail(2048, 'd');  // an app detail's JSON text, roughly
  for (int i = 0; i < kReadKeys; ++i) table.Set({ReadKey(i), detail, false, ""});
  int i = 0;
  for (auto _ : state) {
    auto record = table.Get(ReadKey(i++));
    if (!record) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigTableGet)->UseRealTime();

// The same with the side data kept enciphered, so every read deciphers it.
void BM_ConfigTableGetEncrypted(benchmark::State& state) {
  config_table::ConfigTable table(GetConfigsDbPath());
  table.Set({"encrypted", "v", true, std::string(2048, 'j')});
  for (auto _ : state) {
    auto record = table.Get("encrypted");
    if (!record || record->json_data.empty()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigTableGetEncrypted)->UseRealTime();

// SQL text literal: single quotes doubled.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}


// What SqliteDatabase::Initialize runs after opening a file.
void PrintOpen(const char* file, const char* create_sql) {
  std::printf(".open %s\nPRAGMA busy_timeout = 5000;\nPRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;\n%s;\n",
              file, create_sql);
}

void PrintReplace(int step) {
  const InstallerAppInstallState state = ProgressState(step);
  const nlohmann::json json = state;
  std::printf("REPLACE INTO install_states (package_name,install_state) VALUES (%s,%s);\n",
              Quoted(state.pkgname).c_str(), Quoted(json.dump()).c_str());
}

int PrintSql(const std::string& which, int count, const char* file) {
  if (which == "per-save") {
    for (int i = 0; i < count; ++i) {
      PrintOpen(file, kCreateInstallStatesSql);
      PrintReplace(i);
    }
  } else if (which == "open") {
    PrintOpen(file, kCreateInstallStatesSql);
    for (int i = 0; i < count; ++i) PrintReplace(i);
  } else if (which == "reads-setup") {
    PrintOpen(file, config_table::kCreateConfigsSql);
    std::printf("BEGIN;\n");
    for (int i = 0; i < kReadKeys; ++i)
      std::printf("REPLACE INTO configs (key,value,encrypt,json_data) VALUES (%s,%s,0,'');\n",
                  Quoted(ReadKey(i)).c_str(), Quoted(std::string(2048, 'd')).c_str());
    std::printf("COMMIT;\n");
  } else if (which == "reads") {
    PrintOpen(file, config_table::kCreateConfigsSql);
    for (int i = 0; i < count; ++i)
      std::printf("SELECT * FROM configs where key=%s;\n", Quoted(ReadKey(i)).c_str());
  } else {
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--print-sql") == 0) return PrintSql(argv[2], std::atoi(argv[3]), argv[4]);
  namespace fs = std::filesystem;
  std::string root_template = (fs::temp_directory_path() / "pelrin-bench-XXXXXX").string();
  if (mkdtemp(root_template.data()) == nullptr) return 1;
  const fs::path root = root_template;
  setenv("PELRIN_WINROOT", (root / "winroot").c_str(), 1);
  MultiInst::Instance().Init(u"Pelrin");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
