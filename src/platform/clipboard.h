#pragma once
// The clipboard and global memory blocks of the environment. The clipboard
// is the process's own: what is set on it is kept by this process. Text set
// on it (CF_TEXT, CF_UNICODETEXT) also goes to the desktop's clipboard while
// a window kit offers one (SetDesktopClipboard); without a display it stays
// the process's alone. One thread at a time may have it open, as on Windows.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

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
// Takes ownership of `block` on success; text formats then go to the
// desktop's clipboard too, from the calling thread.
HGLOBAL SetClipboardData(std::uint32_t format, HGLOBAL block);
// The block held for `format` (still owned by the clipboard), null when none
// or when the clipboard is not open on this thread.
HGLOBAL GetClipboardData(std::uint32_t format);

// The desktop's clipboard: takes the text (UTF-8, up to its first zero) on
// any thread. A window kit offers it while its display is open and withdraws
// it (an empty function) before the display closes; the platform has no
// desktop session of its own.
using DesktopClipboard = std::function<void(const std::string& utf8)>;
void SetDesktopClipboard(DesktopClipboard desktop);

}  // namespace platform
