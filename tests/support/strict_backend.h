#pragma once
// Strict use of the test backend for one scope: only the requests the test
// announces may arrive, and each announced one must. At the end of the scope
// every unexpected or missing request is a failure of the running test.
// Header-only, for tests that link the test backend.
#include <gtest/gtest.h>

#include <string>

#include "test_backend/test_backend.h"

namespace test_support {

class StrictBackend {
 public:
  explicit StrictBackend(test_backend::TestBackend& backend) : backend_(backend) { backend_.SetStrict(true); }
  ~StrictBackend() {
    for (const std::string& problem : backend_.StrictProblems()) ADD_FAILURE() << problem;
    backend_.SetStrict(false);
  }
  StrictBackend(const StrictBackend&) = delete;
  StrictBackend& operator=(const StrictBackend&) = delete;

  void Expect(const std::string& method, const std::string& path, int times = 1) {
    backend_.Expect(method, path, times);
  }

 private:
  test_backend::TestBackend& backend_;
};

}  // namespace test_support
