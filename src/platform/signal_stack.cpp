#include "platform/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {
namespace {

std::size_t PageBytes() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

bool ThreadSignalStack::ThreadHasOne() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

ThreadSignalStack::ThreadSignalStack() {
  stack_t previous{};
  if (sigaltstack(nullptr, &previous) != 0) return;
  if ((previous.ss_flags & SS_DISABLE) == 0 && previous.ss_size >= kSignalStackBytes) return;
  const std::size_t guard = PageBytes();
  const std::size_t bytes = guard + kSignalStackBytes;
  void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  // Stacks grow down: the lowest page stays unusable.
  if (mprotect(mapping, guard, PROT_NONE) != 0) {
    munmap(mapping, bytes);
    return;
  }
  stack_t alt{};
  alt.ss_sp = static_cast<char*>(mapping) + guard;
  alt.ss_size = kSignalStackBytes;
  if (sigaltstack(&alt, nullptr) != 0) {
    munmap(mapping, bytes);
    return;
  }
  mapping_ = mapping;
  mapping_bytes_ = bytes;
  previous_ = previous;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (mapping_ == nullptr) return;
  // The thread goes on (or ends) with the stack it had before, or none; the
  // mapping is released only once no longer in use.
  stack_t previous = previous_;
  previous.ss_flags &= SS_DISABLE;
  if (sigaltstack(&previous, nullptr) == 0) munmap(mapping_, mapping_bytes_);
}

}  // namespace platform
