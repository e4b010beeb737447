#pragma once
// The analytics device id: 16 bytes made from the machine's hardware (the
// best network adapter's MAC address and the first disk's serial, model and
// firmware, through MD5) and kept in the id file
// "%APPDATA%\Velmora\virelo\virelo_pelrin.db", protected for the user
// (platform/data_protection.h), so the id survives hardware changes as long
// as the file can be read and records no fewer hardware parts than the
// machine shows now. Its text is 32 lower-case hexadecimal characters.
//
// The processes of one executable file compute the id once between them,
// through the shared image section "ZovGuid" (platform/shared_section.h):
// state word 0 (not computed), 255 (being computed), 1 (computed), then 12
// zero bytes, then the raw id. A process that finds the id being computed
// waits for it; when the computing process has died, or the wait passes
// kComputeWaitLimitMs, it computes the id itself.
//
// Threading: every function here may be called from any thread, but for
// ForgetDeviceIdForTesting.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/wide.h"

namespace ZovMacID {

inline constexpr std::size_t kDeviceIdBytes = 16;
using RawDeviceId = std::array<std::uint8_t, kDeviceIdBytes>;

// How long a process waits for another one that computes the id.
inline constexpr std::chrono::milliseconds kComputeWaitLimitMs{10000};

// One computation of the device id. Holds no data; make one per computation.
class CSeqIDGenerator {
 public:
  CSeqIDGenerator() = default;
  virtual ~CSeqIDGenerator();

  // Writes the device id to `id`: the one the id file keeps when the file
  // is accepted, else one made from the hardware now (and stored in the id
  // file when it can be). Always succeeds and returns true. Reads the
  // process-wide force flag (ForcedDeviceIdText).
  bool GenerateDeviceId(RawDeviceId& id);
};

// The process's device id text, computed on the first call (shared with the
// other processes of this executable, see above) and then the same for the
// life of the process; concurrent first callers wait for the one that
// computes. Never fails. For VireloClient::VireloDeviceId.
[[nodiscard]] const std::string& ProcessDeviceIdText();

// Sets the process-wide force flag for good (from now on a stored id is
// dropped when its CPU digest, or both its MAC and disk digests, differ
// from the machine's) and returns the text of a fresh computation. Neither
// changes the process's id text nor touches the shared section. For
// VireloClient::VireloDeviceIdForce.
[[nodiscard]] std::string ForcedDeviceIdText();

// The text of 16 raw id bytes: two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string DeviceIdText(const RawDeviceId& id);

// Windows path of the id file (its folders are not created here); nothing
// when the user's application-data folder is unknown.
[[nodiscard]] std::optional<WString> IdFilePath();

// Tests: the processor brand to use in place of the CPUID one ("" for a
// processor without one); ForgetDeviceIdForTesting restores the CPUID
// one.
void SetCpuBrandForTesting(std::optional<std::string> brand);
// Tests: the wait limit for another process's computation.
void SetComputeWaitLimitForTesting(std::chrono::milliseconds limit);
// Tests only: forgets the process's id text (texts handed out before stay
// valid), unmaps the shared section, and puts back the force flag, the
// CPUID brand and the wait limit, so that the next ProcessDeviceIdText
// computes as in a new process (in the environment root of then). Call
// while no thread computes or reads the id.
void ForgetDeviceIdForTesting();

}  // namespace ZovMacID
