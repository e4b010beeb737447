#pragma once
// The messaging layer as a new process has it, for test binaries whose
// cases start the layer (header-only: for tests that link pelrin_ipc).
//
// The program joins the layer once, in its one environment root, and keeps
// what it opened there for its life: the receiver and the inited mutex, the
// handler registry, the chunk storages and the sender-id counter. A binary
// run whole gives every case a root of its own, so a case that found them
// opened under an earlier case's root would never meet its peers. Fixtures
// of such cases derive from FreshMessagingLayer, or call
// ResetMessagingLayer from their own TearDown, while the case's root is
// still current.
#include <gtest/gtest.h>

#include "ipc/ipc_center.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_chunk_storage.h"

namespace test_support {

// Stops the layer (a case that failed half-way may have left it running),
// waits for its handler and reply threads, then forgets every object it
// mapped and every handler registered with it. What cannot be undone fails
// the running case. Call from the test's thread while no other thread of
// the test uses the layer.
inline void ResetMessagingLayer() {
  IpcCenter::Instance().Uninit();
  if (!IpcCenter::Instance().ResetForTesting()) {
    ADD_FAILURE() << "a handler or reply thread of the messaging layer did not end";
    return;  // its channels may still be open
  }
  if (!ipc::ReleaseChunkStoragesForTesting()) ADD_FAILURE() << "a buffer of the case still holds a chunk";
  ipc::ForgetConnectionCounterForTesting();
}

// Base of the fixtures whose cases start the layer. A fixture with its own
// TearDown calls this one's last.
class FreshMessagingLayer : public testing::Test {
 protected:
  void TearDown() override { ResetMessagingLayer(); }
};

}  // namespace test_support
