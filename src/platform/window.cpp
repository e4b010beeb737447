#include "platform/window.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "platform/env_root.h"
#include "platform/file_mapping.h"
#include "platform/sync.h"
#include "platform/win_error.h"
#include "platform/window_table.h"

namespace platform {
namespace {

using namespace window_table;

// Handles are even numbers below this, never 0, as window handles are.
constexpr std::uint32_t kHandleLimit = 0x7FFF0000;
constexpr std::uint32_t kFirstHandle = 0x10000;
// The table's mutex is held for a few field writes; a process that holds it
// longer is stuck or hostile, and a window call gives up rather than hang
// with it. A holder that died leaves the mutex abandoned, which is taken.
constexpr DWORD kDefaultTableLockWaitMs = 2000;
std::atomic<DWORD> g_table_lock_wait_ms{kDefaultTableLockWaitMs};
// A waiting window thread looks at the posts of its own process at least
// this often, even when the shared semaphore that normally wakes it at once
// no longer counts (another process wrote over it).
constexpr DWORD kOwnPostCheckMs = 250;

// The process's open of the table: one mapping handle for reading and the
// named mutex that guards every field.
struct Shared {
  KernelHandle mapping = nullptr;
  KernelHandle lock = nullptr;
  Table* table = nullptr;
};

// The open of the table of the environment root in effect. The table is a
// named object of its root, so a process whose root setting changes (a test
// that gives each case a root of its own) finds the windows of the root it
// now names, not those of the first root it looked at.
Shared* OpenShared() {
  static std::mutex mu;
  static auto* opened = new std::map<std::filesystem::path, Shared*>();
  const std::filesystem::path root = EnvRoot();
  std::lock_guard guard(mu);
  if (const auto it = opened->find(root); it != opened->end()) return it->second;
  KernelHandle lock = CreateMutexW(nullptr, false, kTableLockName);
  if (lock == nullptr) return nullptr;
  KernelHandle mapping = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, sizeof(Table), kTableName);
  if (mapping == nullptr) {
    CloseHandle(lock);
    return nullptr;
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Table));
  if (view == nullptr) {
    CloseHandle(mapping);
    CloseHandle(lock);
    return nullptr;
  }
  // Kept for the life of the process, like the window station it stands
  // for: windows made on it keep pointing at it.
  Shared* shared = new Shared{mapping, lock, static_cast<Table*>(view)};
  opened->emplace(root, shared);
  return shared;
}

std::uint64_t HoldOffset(std::uint32_t index) { return offsetof(Table, holds) + index; }

// Holds the table's mutex for its scope; an abandoned mutex is owned all the
// same (the table stays consistent: each write of a dead holder was a
// complete field, and indices are checked on use). Not locked, with
// ERROR_TIMEOUT, when another process keeps holding it.
class TableLock {
 public:
  explicit TableLock(Shared* shared) : shared_(shared) {
    const DWORD r = WaitForSingleObject(shared_->lock, g_table_lock_wait_ms.load());
    locked_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    if (!locked_) {
      std::fprintf(stderr, "window table: lock not taken (wait result %u)\n", static_cast<unsigned>(r));
      SetLastError(ERROR_TIMEOUT);
    }
  }
  ~TableLock() {
    if (locked_) ReleaseMutex(shared_->lock);
  }
  bool locked() const { return locked_; }

 private:
  Shared* shared_;
  bool locked_ = false;
};

void InitTable(Table* table) {
  if (table->magic == kTableMagic) return;
  std::memset(table, 0, sizeof(Table));
  table->magic = kTableMagic;
  // A fresh table starts its handles at a random even number, so that a
  // handle kept from an earlier table hardly ever names a new window.
  std::random_device rd;
  table->next_id = kFirstHandle + 2 * (rd() % ((kHandleLimit - kFirstHandle) / 2));
  table->next_serial = 1;
}

// The queue cursor of a slot as the shared table holds it. Any process of
// the user can write it: a head or count outside the queue empties the
// queue (the messages in it cannot be told from garbage), as the
// shared-memory channel rebuilds a broken free list. Under the table lock.
struct QueueCursor {
  std::uint32_t head;
  std::uint32_t count;
};
QueueCursor ReadQueueCursor(Slot& slot) {
  // Read once each: a writer outside the lock must not change them between
  // the check and the use.
  const std::uint32_t head = std::atomic_ref(slot.head).load(std::memory_order_relaxed);
  const std::uint32_t count = std::atomic_ref(slot.count).load(std::memory_order_relaxed);
  if (head < kWindowQueueLength && count <= kWindowQueueLength) return {head, count};
  std::fprintf(stderr, "window table: queue of window %u reset (head %u, count %u)\n", slot.id, head, count);
  slot.head = 0;
  slot.count = 0;
  return {0, 0};
}

// A slot whose byte nobody holds belongs to a window whose process ended.
bool SlotAlive(Shared* shared, std::uint32_t index) {
  return shared->table->slots[index].in_use != 0 && MappingByteHeldElsewhere(shared->mapping, HoldOffset(index));
}

// The index of the living window `id` names; kMaxWindows when none. Under
// the table lock.
std::uint32_t FindSlot(Shared* shared, std::uint64_t id) {
  if (id == 0 || id >= kHandleLimit) return kMaxWindows;
  for (std::uint32_t i = 0; i < kMaxWindows; ++i) {
    if (shared->table->slots[i].id == id && SlotAlive(shared, i)) return i;
  }
  return kMaxWindows;
}

void CopyText(WStringView text, WChar* out, std::size_t max_chars) {
  const std::size_t n = std::min(text.size(), max_chars);
  std::copy_n(text.data(), n, out);
  out[n] = 0;
}

WChar FoldCase(WChar c) { return (c >= u'A' && c <= u'Z') ? static_cast<WChar>(c - u'A' + u'a') : c; }

bool EqualNoCase(const WChar* stored, const WChar* wanted, std::size_t max_chars) {
  WString w(wanted);
  if (w.size() > max_chars) w.resize(max_chars);
  std::size_t i = 0;
  for (; i < w.size(); ++i) {
    if (stored[i] == 0 || FoldCase(stored[i]) != FoldCase(w[i])) return false;
  }
  return stored[i] == 0;
}


WString SemaphoreName(std::uint32_t id) {
  const std::string text = "Local\\PelrinWindow." + std::to_string(id);
  return WString(text.begin(), text.end());
}

// The messages this process posts to its own windows. They never pass
// through the shared table, so that ending our own windows (WM_QUIT,
// WM_CLOSE, a reader's stop) does not depend on other processes leaving the
// table's lock alone.
struct OwnQueue {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<QueuedMessage> messages;  // at most kWindowQueueLength
};

// The windows of this process by id, with the semaphore that wakes each
// window's thread. A forked child inherits the map but not the windows, so
// an entry counts only in the process that made it.
struct OwnWindow {
  pid_t process;
  std::shared_ptr<OwnQueue> queue;
  KernelHandle wake;
};
std::mutex& OwnWindowsMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::map<std::uint32_t, OwnWindow>& OwnWindows() {
  static auto* windows = new std::map<std::uint32_t, OwnWindow>();
  return *windows;
}

enum class OwnPost { kNotOurs, kPosted, kFull };

// Queues the message when `id` names a window of this process and wakes its
// thread.
OwnPost PostToOwnWindow(std::uint64_t id, const QueuedMessage& message) {
  std::lock_guard registry(OwnWindowsMutex());
  const auto it = OwnWindows().find(static_cast<std::uint32_t>(id));
  if (id >= kHandleLimit || it == OwnWindows().end() || it->second.process != getpid()) return OwnPost::kNotOurs;
  {
    std::lock_guard lock(it->second.queue->mutex);
    if (it->second.queue->messages.size() >= kWindowQueueLength) return OwnPost::kFull;
    it->second.queue->messages.push_back(message);
  }
  it->second.queue->posted.notify_all();
  // Wakes a thread blocked on the semaphore now; when the semaphore refuses
  // (full, or written over) the thread still finds the message within
  // kOwnPostCheckMs.
  (void)ReleaseSemaphore(it->second.wake, 1, nullptr);
  return OwnPost::kPosted;
}

bool TakeOwnPost(OwnQueue& queue, HWND window, MSG* msg) {
  std::lock_guard lock(queue.mutex);
  if (queue.messages.empty()) return false;
  const QueuedMessage q = queue.messages.front();
  queue.messages.pop_front();
  *msg = MSG{window, q.message, q.w_param, q.l_param};
  return true;
}

}  // namespace

struct TopLevelWindow::State {
  Shared* shared = nullptr;
  KernelHandle own_mapping = nullptr;  // holds the slot's byte
  KernelHandle wake = nullptr;         // counts the queued messages
  std::shared_ptr<OwnQueue> own_posts = std::make_shared<OwnQueue>();
  std::uint32_t index = 0;
  std::uint32_t id = 0;
};

std::unique_ptr<TopLevelWindow> TopLevelWindow::Create(WStringView class_name, WStringView title,
                                                       const RECT& rect) {
  Shared* shared = OpenShared();
  if (shared == nullptr) return nullptr;
  auto state = std::make_unique<State>();
  state->shared = shared;
  state->own_mapping = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, sizeof(Table), kTableName);
  if (state->own_mapping == nullptr) return nullptr;
  {
    TableLock lock(shared);
    if (!lock.locked()) {
      CloseHandle(state->own_mapping);
      SetLastError(ERROR_TIMEOUT);
      return nullptr;
    }
    Table* table = shared->table;
    InitTable(table);
    std::uint32_t index = kMaxWindows;
    for (std::uint32_t i = 0; i < kMaxWindows && index == kMaxWindows; ++i) {
      if (table->slots[i].in_use == 0 || !SlotAlive(shared, i)) index = i;
    }
    if (index == kMaxWindows || !HoldMappingByte(state->own_mapping, HoldOffset(index), true)) {
      CloseHandle(state->own_mapping);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    std::uint32_t id = table->next_id;
    if (id < kFirstHandle || id >= kHandleLimit) id = kFirstHandle;
    table->next_id = id + 2 >= kHandleLimit ? kFirstHandle : id + 2;
    Slot& slot = table->slots[index];
    std::memset(&slot, 0, sizeof(Slot));
    slot.id = id;
    slot.serial = table->next_serial++;
    slot.rect[0] = rect.left;
    slot.rect[1] = rect.top;
    slot.rect[2] = rect.right;
    slot.rect[3] = rect.bottom;
    CopyText(class_name, slot.class_name, kWindowClassChars);
    CopyText(title, slot.title, kWindowTitleChars);
    state->wake = CreateSemaphoreW(nullptr, 0, static_cast<std::int32_t>(kWindowQueueLength), SemaphoreName(id));
    if (state->wake == nullptr) {
      const DWORD error = GetLastError();
      HoldMappingByte(state->own_mapping, HoldOffset(index), false);
      CloseHandle(state->own_mapping);
      SetLastError(error);
      return nullptr;
    }
    // Published last: until here no other process can find the window.
    slot.in_use = 1;
    state->index = index;
    state->id = id;
  }
  {
    std::lock_guard registry(OwnWindowsMutex());
    OwnWindows()[state->id] = OwnWindow{getpid(), state->own_posts, state->wake};
  }
  std::unique_ptr<TopLevelWindow> window(new TopLevelWindow());
  window->handle_ = NumberToHandle(state->id);
  window->state_ = std::move(state);
  SetLastError(ERROR_SUCCESS);
  return window;
}

TopLevelWindow::~TopLevelWindow() {
  if (!state_) return;
  {
    // First: a post of this process must not reach the semaphore closed below.
    std::lock_guard registry(OwnWindowsMutex());
    OwnWindows().erase(state_->id);
  }
  {
    // Unlocked, the slot is left as it is: once the byte below is let go
    // it counts as dead all the same.
    TableLock lock(state_->shared);
    Slot& slot = state_->shared->table->slots[state_->index];
    if (lock.locked() && slot.id == state_->id) slot.in_use = 0;
  }
  HoldMappingByte(state_->own_mapping, HoldOffset(state_->index), false);
  CloseHandle(state_->wake);
  CloseHandle(state_->own_mapping);
}

void TopLevelWindow::SetRect(const RECT& rect) {
  TableLock lock(state_->shared);
  if (!lock.locked()) return;
  Slot& slot = state_->shared->table->slots[state_->index];
  slot.rect[0] = rect.left;
  slot.rect[1] = rect.top;
  slot.rect[2] = rect.right;
  slot.rect[3] = rect.bottom;
}

TopLevelWindow::SharedTake TopLevelWindow::TakeSharedMessage(MSG* msg) {
  TableLock lock(state_->shared);
  if (!lock.locked()) return SharedTake::kLocked;
  Slot& slot = state_->shared->table->slots[state_->index];
  const QueueCursor cursor = ReadQueueCursor(slot);
  if (cursor.count == 0) return SharedTake::kEmpty;
  const QueuedMessage& q = slot.queue[cursor.head];
  *msg = MSG{handle_, q.message, q.w_param, q.l_param};
  slot.head = (cursor.head + 1) % kWindowQueueLength;
  slot.count = cursor.count - 1;
  return SharedTake::kTaken;
}

bool TopLevelWindow::WaitMessage(MSG* msg, DWORD timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  const auto remaining_ms = [&]() -> DWORD {
    if (timeout_ms == INFINITE) return INFINITE;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return spent.count() >= timeout_ms ? 0 : static_cast<DWORD>(timeout_ms - spent.count());
  };
  OwnQueue& own = *state_->own_posts;
  for (;;) {
    if (TakeOwnPost(own, handle_, msg)) return true;
    const DWORD left = remaining_ms();
    const DWORD slice = std::min(left, kOwnPostCheckMs);
    const DWORD r = WaitForSingleObject(state_->wake, slice);
    if (r == WAIT_OBJECT_0) {
      // The count may stand for a post of our own.
      if (TakeOwnPost(own, handle_, msg)) return true;
      const SharedTake taken = TakeSharedMessage(msg);
      if (taken == SharedTake::kTaken) return true;
      // Kept from the table (its lock is held elsewhere): the message stays
      // queued and counted for the next round. A count without a message
      // (left by a post of our own taken before its count) is dropped.
      if (taken == SharedTake::kLocked) (void)ReleaseSemaphore(state_->wake, 1, nullptr);
    } else if (r != WAIT_TIMEOUT) {
      // A semaphore that fails (written over) wakes nobody: our own posts
      // still come through.
      std::unique_lock lock(own.mutex);
      own.posted.wait_for(lock, std::chrono::milliseconds(slice), [&] { return !own.messages.empty(); });
    }
    if (left == 0 || remaining_ms() == 0) return TakeOwnPost(own, handle_, msg);
  }
}

bool PostMessageW(HWND window, UINT message, WPARAM w_param, LPARAM l_param) {
  const std::uint64_t id = HandleToNumber(window);
  switch (PostToOwnWindow(id, QueuedMessage{message, 0, w_param, l_param})) {
    case OwnPost::kPosted: SetLastError(ERROR_SUCCESS); return true;
    case OwnPost::kFull: SetLastError(ERROR_NOT_ENOUGH_QUOTA); return false;
    case OwnPost::kNotOurs: break;
  }
  Shared* shared = OpenShared();
  if (shared == nullptr) return false;
  KernelHandle wake = nullptr;
  {
    TableLock lock(shared);
    if (!lock.locked()) return false;
    const std::uint32_t index = FindSlot(shared, id);
    if (index == kMaxWindows) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    Slot& slot = shared->table->slots[index];
    const QueueCursor cursor = ReadQueueCursor(slot);
    if (cursor.count >= kWindowQueueLength) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return false;
    }
    // The semaphore exists while its window lives (the owner holds it), and
    // the window cannot go away while the table is locked.
    wake = CreateSemaphoreW(nullptr, 0, static_cast<std::int32_t>(kWindowQueueLength),
                            SemaphoreName(static_cast<std::uint32_t>(id)));
    if (wake == nullptr) return false;
    slot.queue[(cursor.head + cursor.count) % kWindowQueueLength] = QueuedMessage{message, 0, w_param, l_param};
    slot.count = cursor.count + 1;
    ReleaseSemaphore(wake, 1, nullptr);
  }
  CloseHandle(wake);
  SetLastError(ERROR_SUCCESS);
  return true;
}

HWND FindWindowW(const WChar* class_name, const WChar* title) {
  Shared* shared = OpenShared();
  if (shared == nullptr || class_name == nullptr) return nullptr;
  TableLock lock(shared);
  if (!lock.locked() || shared->table->magic != kTableMagic) return nullptr;
  const Slot* best = nullptr;
  for (std::uint32_t i = 0; i < kMaxWindows; ++i) {
    const Slot& slot = shared->table->slots[i];
    if (!SlotAlive(shared, i)) continue;
    if (!EqualNoCase(slot.class_name, class_name, kWindowClassChars)) continue;
    if (title != nullptr && !EqualNoCase(slot.title, title, kWindowTitleChars)) continue;
    if (best == nullptr || slot.serial > best->serial) best = &slot;
  }
  return best == nullptr ? nullptr : NumberToHandle(best->id);
}

bool GetWindowRect(HWND window, RECT* rect) {
  Shared* shared = OpenShared();
  if (shared == nullptr || rect == nullptr) return false;
  TableLock lock(shared);
  if (!lock.locked()) return false;
  const std::uint32_t index = FindSlot(shared, HandleToNumber(window));
  if (index == kMaxWindows) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  const Slot& slot = shared->table->slots[index];
  *rect = RECT{slot.rect[0], slot.rect[1], slot.rect[2], slot.rect[3]};
  return true;
}

bool IsWindow(HWND window) {
  Shared* shared = OpenShared();
  if (shared == nullptr) return false;
  TableLock lock(shared);
  return lock.locked() && FindSlot(shared, HandleToNumber(window)) != kMaxWindows;
}

void SetWindowTableLockWaitForTesting(DWORD wait_ms) {
  g_table_lock_wait_ms.store(wait_ms == 0 ? kDefaultTableLockWaitMs : wait_ms);
}

bool ShowWindow(HWND window, int show_command) {
  return PostMessageW(window, WM_SHOWWINDOW, show_command == SW_HIDE ? 0 : 1, 0);
}

bool SetForegroundWindow(HWND window) { return PostMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0); }

}  // namespace platform
