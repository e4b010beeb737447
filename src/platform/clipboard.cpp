/*
 * Emulates Windows global memory blocks and a process-wide clipboard on one leaked State guarded
 * by a single mutex. GlobalAlloc records each block with its size, and the clipboard calls accept
 * only recorded blocks. Every clipboard call except the desktop setter needs OpenClipboard on the
 * same thread. SetClipboardData hands ownership of a block to the clipboard per format, and sends
 * text formats to the desktop callback after the lock is released.
 */
#include "platform/clipboard.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/wide.h"

namespace platform {
namespace {

// Every field is read and written only under mu. A block in data is also recorded in blocks, so
// FreeLocked can release it.
struct State {
  std::mutex mu;
  std::map<void*, std::size_t> blocks;  // block -> its size in bytes
  bool open = false;
  std::thread::id opener;
  std::map<std::uint32_t, HGLOBAL> data;
  DesktopClipboard desktop;
};

State& Get() {
  static State& s = *new State;  // outlives other objects' destructors
  return s;
}

// The caller must hold mu. Only recorded blocks are freed, so freeing a foreign or already freed
// pointer does nothing.
void FreeLocked(State& s, HGLOBAL block) {
  if (s.blocks.erase(block)) std::free(block);
}

// The text of a clipboard block as UTF-8, up to its first zero. CF_TEXT
// holds the program's narrow text, which is UTF-8 here.
std::string TextOf(std::uint32_t format, HGLOBAL block, std::size_t bytes) {
  if (format == CF_UNICODETEXT) {
    // The byte size becomes whole UTF-16 units: 10 bytes give 5 units, and an odd last byte is
    // dropped. When there is no zero, find gives npos and substr keeps everything.
    const WStringView units(static_cast<const WChar*>(block), bytes / sizeof(WChar));
    return ToUtf8(units.substr(0, units.find(u'\0')));
  }
  const std::string_view narrow(static_cast<const char*>(block), bytes);
  return std::string(narrow.substr(0, narrow.find('\0')));
}

}  // namespace

HGLOBAL GlobalAlloc(std::uint32_t flags, std::size_t bytes) {
  // A zero-byte request allocates one byte, so the handle is still unique and non-null, but the
  // recorded size stays 0. Blocks never move, so the handle is the pointer itself.
  void* p = (flags & GMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (p == nullptr) return nullptr;
  State& s = Get();
  std::lock_guard lock(s.mu);
  s.blocks.emplace(p, bytes);
  return p;
}

void* GlobalLock(HGLOBAL block) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  // Locking only checks that the block is recorded and returns the handle unchanged.
  return s.blocks.contains(block) ? block : nullptr;
}

bool GlobalUnlock(HGLOBAL) { return false; }  // no lock count is kept

HGLOBAL GlobalFree(HGLOBAL block) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  if (!s.blocks.contains(block)) return block;
  FreeLocked(s, block);
  return nullptr;
}

bool OpenClipboard(void*) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  // The same thread may open again; a single CloseClipboard then closes it.
  if (s.open && s.opener != std::this_thread::get_id()) return false;
  s.open = true;
  s.opener = std::this_thread::get_id();
  return true;
}

bool CloseClipboard() {
  State& s = Get();
  std::lock_guard lock(s.mu);
  if (!s.open || s.opener != std::this_thread::get_id()) return false;
  s.open = false;
  return true;
}

bool EmptyClipboard() {
  State& s = Get();
  std::lock_guard lock(s.mu);
  if (!s.open || s.opener != std::this_thread::get_id()) return false;
  // Frees every held block, so pointers earlier returned by GetClipboardData must not be used
  // afterwards.
  for (auto& [format, block] : s.data) FreeLocked(s, block);
  s.data.clear();
  return true;
}

HGLOBAL SetClipboardData(std::uint32_t format, HGLOBAL block) {
  State& s = Get();
  DesktopClipboard desktop;
  std::string text;
  {
    std::lock_guard lock(s.mu);
    const auto held = s.blocks.find(block);
    if (!s.open || s.opener != std::this_thread::get_id() || held == s.blocks.end()) return nullptr;
    auto it = s.data.find(format);
    // Setting the same block again for a format keeps it instead of freeing it.
    if (it != s.data.end() && it->second != block) FreeLocked(s, it->second);
    s.data[format] = block;
    if (s.desktop && (format == CF_TEXT || format == CF_UNICODETEXT)) {
      // The callback and the text are copied under the lock, so a concurrent SetDesktopClipboard
      // or EmptyClipboard cannot change them during the call. The recorded size bounds TextOf's
      // read.
      desktop = s.desktop;
      text = TextOf(format, block, held->second);
    }
  }
  // Outside the lock: the desktop may take its time, and the process's own
  // clipboard stays usable meanwhile.
  if (desktop) desktop(text);
  return block;
}

void SetDesktopClipboard(DesktopClipboard desktop) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  s.desktop = std::move(desktop);
}

HGLOBAL GetClipboardData(std::uint32_t format) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  if (!s.open || s.opener != std::this_thread::get_id()) return nullptr;
  auto it = s.data.find(format);
  return it == s.data.end() ? nullptr : it->second;
}

}  // namespace platform
