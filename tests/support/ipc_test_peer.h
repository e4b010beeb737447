#pragma once
// Runs ipc_test_peer (tests/ipc), the messaging layer's second process, to
// its end. Header-only: the test binary that includes it names the peer's
// program in PELRIN_IPC_TEST_PEER and depends on the ipc_test_peer target.
// Any thread may call it.
#include <string>
#include <vector>

#include "support/child_process.h"

namespace test_support {

// The peer's exit code for `args`; -1 when it could not run or did not end.
inline int RunPeer(const std::vector<std::string>& args) { return RunProgram(PELRIN_IPC_TEST_PEER, args); }

}  // namespace test_support
