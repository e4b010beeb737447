#pragma once
// Byte layout of the shared window table (see window.h): the named file
// mapping every process of the environment's user maps read-write, guarded
// by its named mutex. Any of those processes may write anything here, so
// readers check every index they take from it.
#include <cstddef>
#include <cstdint>

#include "platform/wide.h"
#include "platform/window.h"

namespace platform::window_table {

inline constexpr WChar kTableName[] = u"Local\\PelrinWindowTable";
inline constexpr WChar kTableLockName[] = u"Local\\PelrinWindowTable.lock";
inline constexpr std::uint32_t kTableMagic = 0x574E4457;  // "WDNW"
inline constexpr std::uint32_t kMaxWindows = 64;

struct QueuedMessage {
  std::uint32_t message;
  std::uint32_t reserved;
  std::uint64_t w_param;
  std::int64_t l_param;
};

struct Slot {
  std::uint32_t in_use;
  std::uint32_t id;
  std::uint64_t serial;  // order of creation, for FindWindowW
  std::int32_t rect[4];
  WChar class_name[kWindowClassChars + 1];
  WChar title[kWindowTitleChars + 1];
  std::uint32_t head;   // next to take, below kWindowQueueLength
  std::uint32_t count;  // waiting, at most kWindowQueueLength
  QueuedMessage queue[kWindowQueueLength];
};

struct Table {
  std::uint32_t magic;
  std::uint32_t next_id;
  std::uint64_t next_serial;
  // One byte per slot, held (HoldMappingByte) by the window that owns it.
  std::uint8_t holds[kMaxWindows];
  Slot slots[kMaxWindows];
};

}  // namespace platform::window_table
