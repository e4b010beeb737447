/*
 * Reads each testing setting with its allowed range and hands a present, in-range value to the
 * layer's setter; an absent one leaves the layer's own value.
 */
#include "ipc/testing_settings.h"

#include <cstdint>
#include <optional>
#include <string>

#include "ipc/ipc_client_type.h"
#include "ipc/ipc_receiver.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_wait.h"
#include "platform/settings.h"

namespace ipc {
namespace {

// A recovery time of 0 would take back the elements of live senders at
// once; an hour is far beyond any test.
constexpr std::uint64_t kShortestRecoveryMs = 1;
constexpr std::uint64_t kLongestRecoveryMs = 3600 * 1000;
constexpr std::uint64_t kMostPiecesBeforeStop = 1000000;
constexpr std::uint64_t kShortestSliceMs = 1;
// An hour, the same longest value as the recovery time.
constexpr std::uint64_t kLongestSliceMs = 3600 * 1000;

}  // namespace

void ApplyTestingSettings() {
  if (const std::optional<std::uint64_t> ms =
          platform::GetNumberSetting("PELRIN_TESTING_SHM_RECOVERY_MS", kShortestRecoveryMs, kLongestRecoveryMs)) {
    // One value sets both recovery times, the unpublished claim and the unheld chunk.
    SetShmRecoveryTimesForTesting({*ms, *ms});
  }
  if (const std::optional<std::uint64_t> piece =
          platform::GetNumberSetting("PELRIN_TESTING_SHM_STOP_WRITING", 1, kMostPiecesBeforeStop)) {
    // The bound of 1000000 keeps the value within long.
    SetStopWhileWritingForTesting(static_cast<long>(*piece));
  }
  if (const std::optional<std::uint64_t> ms =
          platform::GetNumberSetting("PELRIN_TESTING_IPC_RECEIVE_SLICE_MS", kShortestSliceMs, kLongestSliceMs)) {
    SetReceiveSliceForTesting(*ms);
  }
  // Taken as text, without a range check.
  if (std::optional<std::string> name = platform::GetSetting("PELRIN_TESTING_APP_STORE_SIDE_CHANNEL")) {
    SetAppStoreSideChannelForTesting(std::move(*name));
  }
}

}  // namespace ipc
