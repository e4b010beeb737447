#pragma once
// Alternate signal stacks for the threads the program starts.
//
// A thread that overflows its stack gets SIGSEGV, and the handler of the
// crash filter can only run on a stack of its own: without one the kernel
// ends the process at once, unreported. The alternate stack is per thread,
// so every thread the program starts takes one for its whole life:
// base::TaskRunner's threads do, and a thread started any other way runs its
// body through WithSignalStack.
//
// ThreadSignalStack: owns the stack it set up, for the life of the object,
// which must end on the thread that made it (a local at the top of the
// thread's body); then the thread gets back the stack it had before, if any.
// A thread that already has an alternate stack of at least kSignalStackBytes
// keeps it, and the object owns nothing; a smaller one (as a sanitizer
// runtime gives every thread) is set aside for the object's life. A failed
// set-up leaves the thread as it was; the thread still runs, only its
// overflow may go unreported.
#include <signal.h>

#include <concepts>
#include <cstddef>
#include <utility>

namespace platform {

// The usable bytes of each stack: the crash handler captures frames and
// waits there (a guard page below catches a handler that outgrows it).
inline constexpr std::size_t kSignalStackBytes = 64 * 1024;

class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  // Whether the calling thread has an alternate signal stack.
  [[nodiscard]] static bool ThreadHasOne();

 private:
  void* mapping_ = nullptr;  // guard page and stack; null when not ours
  std::size_t mapping_bytes_ = 0;
  stack_t previous_{};  // the thread's stack before, restored at the end
};

// `body` wrapped so that it runs with an alternate signal stack of its
// thread: std::thread(WithSignalStack(f)), std::jthread(WithSignalStack(f))
// (a body taking a std::stop_token gets it), std::async(launch::async,
// WithSignalStack(f)).
template <typename Body>
[[nodiscard]] auto WithSignalStack(Body body) {
  return [body = std::move(body)]<typename... Args>(Args&&... args) mutable -> decltype(auto)
           requires std::invocable<Body&, Args...>
  {
    const ThreadSignalStack stack;
    return body(std::forward<Args>(args)...);
  };
}

}  // namespace platform
