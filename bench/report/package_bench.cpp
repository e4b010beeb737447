// Analytics events encoded per second for a typical event of 40 parameters,
// single thread: the whole path from event to framed bytes (build, gzip,
// AES, frame), its steps alone, and the once-per-process RSA wrapping of the
// session key. The keys are made before the timed loops, as the first event
// of a process makes them once.
//   package_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <string>

#include "report/analytics_keys.h"
#include "report/package_builder.h"
#include "report/package_crypto.h"
#include "report/virelo_client.h"

namespace {

// Keys and values shaped like the installer's common parameters.
report::EventParams TypicalEvent() {
  report::EventParams params;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "param_" + std::to_string(i);
    switch (i % 4) {
      case 0: params[key] = std::to_string(1700000000000LL + i * 7919); break;
      case 1: params[key] = "0123456789abcdef0123456789abcdef"; break;
      case 2: params[key] = "Windows 10.0.22631 x64 " + std::to_string(i); break;
      default: params[key] = std::to_string(i % 2); break;
    }
  }
  params["event_time"] = "1700000000123";
  return params;
}

void StartSdk() {
  VireloConfig config;
  config.app_key = report::AnalyticsAppKey();
  report::StoreVireloConfig(config);
  (void)report::GetSessionKeys();
}

void BM_EncodeEventPackage(benchmark::State& state) {
  StartSdk();
  const auto params = TypicalEvent();
  std::string frame;
  for (auto _ : state) {
    if (!report::EncodeEventPackage("installer_stage", params, frame)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_EncodeEventPackage);

void BM_BuildAndSerialiseOnly(benchmark::State& state) {
  StartSdk();
  const auto params = TypicalEvent();
  for (auto _ : state) {
    const auto request = report::BuildRequestPackage("installer_stage", params);
    const auto plain = report::SerializeRequestPackage(*request);
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndSerialiseOnly);

void BM_EncryptOnly(benchmark::State& state) {
  StartSdk();
  const auto request = report::BuildRequestPackage("installer_stage", TypicalEvent());
  const auto plain = report::SerializeRequestPackage(*request);
  for (auto _ : state) {
    const auto cipher = report::EncryptPackage(*plain);
    benchmark::DoNotOptimize(cipher->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["plain_bytes"] = plain->length();
}
BENCHMARK(BM_EncryptOnly);

// What the first event of a process pays once on top: a fresh key wrapped
// with the collector's RSA public key.
void BM_SessionKeyWrapOncePerProcess(benchmark::State& state) {
  const std::string public_key = report::AnalyticsRsaPublicKey();
  for (auto _ : state) {
    report::SessionKeys keys;
    report::GenerateSessionKey(keys);
    if (keys.wrapped_key.size() != report::kWrappedSessionKeyChars) state.SkipWithError("wrap failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionKeyWrapOncePerProcess);

}  // namespace

BENCHMARK_MAIN();
