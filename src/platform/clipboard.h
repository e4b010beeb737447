#pragma once
// The clipboard and global memory blocks of the environment. The clipboard
// is the process's own: text set on it is kept for this process only (there
// is no desktop session to share it with). One thread at a time may have it
// open, as on Windows.
#include <cstddef>
#include <cstdint>

namespace platform {

using HGLOBAL = void*;

inline constexpr std::uint32_t GMEM_MOVEABLE = 0x0002;
inline constexpr std::uint32_t GMEM_ZEROINIT = 0x0040;
inline constexpr std::uint32_t CF_TEXT = 1;
inline constexpr std::uint32_t CF_UNICODETEXT = 13;

// Blocks of `bytes` bytes; GlobalFree returns null on success, the block
// when it was not a block of ours.
HGLOBAL GlobalAlloc(std::uint32_t flags, std::size_t bytes);
void* GlobalLock(HGLOBAL block);
bool GlobalUnlock(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);

bool OpenClipboard(void* owner_window);
bool CloseClipboard();
bool EmptyClipboard();
// Takes ownership of `block` on success.
HGLOBAL SetClipboardData(std::uint32_t format, HGLOBAL block);
// The block held for `format` (still owned by the clipboard), null when none
// or when the clipboard is not open on this thread.
HGLOBAL GetClipboardData(std::uint32_t format);

}  // namespace platform
