#pragma once
// A value computed on its first use and kept for the life of the process (a
// machine fact, a decoded configuration word, the answer of a one-time
// set-up, "this failure was already reported"), with a tests-only way to
// forget it, so that a test binary run whole gives each case the value as a
// new process computes it.
//
// Threading: Get may run on any thread. The first callers (and the first
// after a forget) wait while one of them computes; the computation runs
// under the value's lock, so it must not ask for the same value again. A
// computation that throws keeps nothing: the exception reaches its caller
// and the next Get computes again. The forget functions are for tests only
// and may run on any thread; a Get that finished before them keeps what it
// returned.
//
// Lifetime: a KeptValue is trivially destructible when T is (std::mutex is
// on this platform), so a function-local static one stays usable by threads
// that still run while the process exits. For another T keep it in an
// object that is never destroyed (`static auto* const kept = new ...`).
//
// Groups: every value constructed with a KeptValueGroup is forgotten by the
// group's ForgetAllForTesting, for facilities with many kept values of one
// kind (one per call site, say) that a test cannot name one by one.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

class KeptValueGroup {
 public:
  constexpr KeptValueGroup() = default;
  KeptValueGroup(const KeptValueGroup&) = delete;
  KeptValueGroup& operator=(const KeptValueGroup&) = delete;

  // Tests only: every value of the group computes again at its next Get.
  void ForgetAllForTesting() { generation_.fetch_add(1); }

  [[nodiscard]] std::uint64_t Generation() const { return generation_.load(); }

 private:
  std::atomic<std::uint64_t> generation_{0};
};

template <typename T>
class KeptValue {
 public:
  constexpr KeptValue() = default;
  // `group` outlives the value.
  explicit constexpr KeptValue(const KeptValueGroup* group) : group_(group) {}
  KeptValue(const KeptValue&) = delete;
  KeptValue& operator=(const KeptValue&) = delete;

  // The kept value; computed by `compute` (callable as T()) when nothing is
  // kept yet.
  template <typename Compute>
  [[nodiscard]] T Get(Compute&& compute) {
    std::lock_guard lock(mutex_);
    const std::uint64_t generation = group_ != nullptr ? group_->Generation() : 0;
    if (!value_ || generation_ != generation) {
      value_.reset();
      value_.emplace(std::forward<Compute>(compute)());
      generation_ = generation;
    }
    return *value_;
  }

  // Tests only: the next Get computes again. Returns what was kept, for an
  // owner that must release it (nothing when nothing was kept).
  std::optional<T> ForgetForTesting() {
    std::lock_guard lock(mutex_);
    std::optional<T> kept = std::move(value_);
    value_.reset();
    return kept;
  }

 private:
  std::mutex mutex_;
  const KeptValueGroup* group_ = nullptr;
  std::optional<T> value_;
  std::uint64_t generation_ = 0;  // of group_ when value_ was computed
};

}  // namespace base
