#pragma once
// Base of the channel tests that send large messages in this process. The
// chunk storages a process maps stay mapped for its life, and would carry
// one test's chunks (taken, freed in another order, left taken by a killed
// peer) into the next test of the same process; each test lets go of them
// at its end, so the next one finds them new, as a process of its own does.
#include <gtest/gtest.h>

#include "ipc/shm_chunk_storage.h"

namespace shm_test {

class FreshChunkStorages : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(ipc::ReleaseChunkStoragesForTesting()) << "a buffer of the test still holds a chunk";
  }
};

}  // namespace shm_test
