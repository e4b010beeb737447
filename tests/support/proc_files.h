#pragma once
// The kernel's view of a process as the tests read it from /proc: the state
// of its stat line and a field of its status file. The one reader of each
// for the tests: a stat line's name field may hold spaces and parentheses,
// and status lines differ in their number of words ("State:\tD (disk
// sleep)"), so neither is read as a stream of words.
//
// Stateless; any thread. A process that is gone, or ends while its file is
// read, reads as nothing (never a partial text, never an exception).
#include <sys/types.h>

#include <string>
#include <string_view>

namespace test_support {

// The state letter of /proc/<pid>/stat ('R', 'S', 'D', 'T', 'Z', ...), read
// after the name's last closing parenthesis; '\0' when the process is gone.
char ProcessState(pid_t pid);

// Whether the process has ended: gone, or a zombie that only waits for its
// parent (or init) to reap it.
bool ProcessEnded(pid_t pid);

// The value of the "<key>:" line of /proc/<pid>/status, with the blanks
// around it removed ("SigBlk" gives "0000000000000000", "VmRSS" gives
// "1234 kB"); empty when the process is gone or has no such line.
std::string ProcessStatusField(pid_t pid, std::string_view key);

}  // namespace test_support
