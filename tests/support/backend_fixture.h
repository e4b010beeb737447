#pragma once
// A test backend started for one test, its CA trusted through
// PELRIN_CA_FILE (StartedBackendFixture); BackendFixture also makes it the
// program's backend: its URL the production host through
// PELRIN_BACKEND_URL, and MultiInst set up for the product. Header-only, for
// tests that link the test backend. A fixture that does more in SetUp calls
// ASSERT_NO_FATAL_FAILURE(<its base>::SetUp()) first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/multi_inst.h"
#include "support/temp_dir.h"
#include "test_backend/test_backend.h"

namespace test_support {

class StartedBackendFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start(state_.path()));
    setenv("PELRIN_CA_FILE", backend_.ca_file().c_str(), 1);
  }

  TempDir state_{"backend"};
  test_backend::TestBackend backend_;
};

class BackendFixture : public StartedBackendFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartedBackendFixture::SetUp());
    setenv("PELRIN_BACKEND_URL", backend_.BaseUrl().c_str(), 1);
    MultiInst::Instance().Init(u"Pelrin");
  }
};

}  // namespace test_support
