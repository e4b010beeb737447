#include "platform/clipboard.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace platform {
namespace {

struct State {
  std::mutex mu;
  std::set<void*> blocks;
  bool open = false;
  std::thread::id opener;
  std::map<std::uint32_t, HGLOBAL> data;
};

State& Get() {
  static State& s = *new State;  // outlives other objects' destructors
  return s;
}

void FreeLocked(State& s, HGLOBAL block) {
  if (s.blocks.erase(block)) std::free(block);
}

}  // namespace

HGLOBAL GlobalAlloc(std::uint32_t flags, std::size_t bytes) {
  void* p = (flags & GMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (p == nullptr) return nullptr;
  State& s = Get();
  std::lock_guard lock(s.mu);
  s.blocks.insert(p);
  return p;
}

void* GlobalLock(HGLOBAL block) {
  State& s = Get();
  std::lock_guard lock(s.mu);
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
  for (auto& [format, block] : s.data) FreeLocked(s, block);
  s.data.clear();
  return true;
}

HGLOBAL SetClipboardData(std::uint32_t format, HGLOBAL block) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  if (!s.open || s.opener != std::this_thread::get_id() || !s.blocks.contains(block)) return nullptr;
  auto it = s.data.find(format);
  if (it != s.data.end() && it->second != block) FreeLocked(s, it->second);
  s.data[format] = block;
  return block;
}

HGLOBAL GetClipboardData(std::uint32_t format) {
  State& s = Get();
  std::lock_guard lock(s.mu);
  if (!s.open || s.opener != std::this_thread::get_id()) return nullptr;
  auto it = s.data.find(format);
  return it == s.data.end() ? nullptr : it->second;
}

}  // namespace platform
