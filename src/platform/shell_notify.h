#pragma once
// The shell's change notices (SHChangeNotify). The environment has no shell
// that caches associations or icons, so a notice changes nothing; it is
// logged as one line in "shell/change_notices.log" of the root, which is
// what a caller can observe of it. Any thread; failures to log are ignored.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::int32_t SHCNE_ASSOCCHANGED = 0x08000000;
inline constexpr std::uint32_t SHCNF_DWORD = 0x0003;
inline constexpr std::uint32_t SHCNF_FLUSH = 0x1000;

// Logs "event=0x<event> flags=0x<flags>"; the items are not looked at.
void SHChangeNotify(std::int32_t event_id, std::uint32_t flags, const void* item1, const void* item2);

// The lines logged so far in this environment, oldest first.
[[nodiscard]] std::vector<std::string> ReadShellChangeNotices();

}  // namespace platform
