// Writes per second of the install-state table and reads per second of the
// key/value table, in a private environment root under the temporary folder.
//   store_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/multi_inst.h"
#include "common/config_table/config_table.h"
#include "common/install_state/install_state_table.h"

namespace {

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
  constexpr int kKeys = 1000;
  const std::string detail(2048, 'd');  // an app detail's JSON text, roughly
  for (int i = 0; i < kKeys; ++i) {
    table.Set({"kivoral.pkg" + std::to_string(i) + ".fetcher.cache.app_detail", detail, false, ""});
  }
  int i = 0;
  for (auto _ : state) {
    auto record = table.Get("kivoral.pkg" + std::to_string(i++ % kKeys) + ".fetcher.cache.app_detail");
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

}  // namespace

int main(int argc, char** argv) {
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
