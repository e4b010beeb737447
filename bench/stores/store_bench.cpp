// Writes per second of the install-state table and reads per second of the
// key/value table, in a private environment root under the temporary folder.
//   store_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string root_template = (fs::temp_directory_path() / "pelrin-bench-XXXXXX").string();
  if (mkdtemp(root_template.data()) == nullptr) return 1;
  const fs::path root = root_template;
  setenv("PELRIN_WINROOT", (root / "winroot").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
