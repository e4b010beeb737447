#pragma once
// A setting (an environment variable) of the test process, set for one
// scope: the destructor puts back the value it had, or unsets it, so a test
// that fails half-way leaves the process as it found it. Children started
// within the scope inherit it. One thread only (the environment is the
// process's).
#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {

class ScopedSetting {
 public:
  // `value` nullopt: the setting is unset for the scope.
  ScopedSetting(std::string name, std::optional<std::string> value) : ScopedSetting(std::move(name)) {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // Leaves the setting as it is for the scope and puts back its value at
  // the end, whatever the scope set it to: for a fixture whose tests change
  // it in several places.
  explicit ScopedSetting(std::string name) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
  }
  ~ScopedSetting() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The settings a fixture that starts the program changes for its runs (the
// environment root, the backend and its CA, the collector, the display and
// session bus, the tests-only timings, the test product's record), each put
// back at the end of the fixture's life: a binary run whole goes on in the
// same process.
class KeptRunSettings {
 private:
  ScopedSetting kept_[11]{
      ScopedSetting{"PELRIN_WINROOT"},
      ScopedSetting{"PELRIN_BACKEND_URL"},
      ScopedSetting{"PELRIN_CA_FILE"},
      ScopedSetting{"PELRIN_COLLECTOR"},
      ScopedSetting{"PELRIN_TESTING_UPDATE_RETRY_MS"},
      ScopedSetting{"PELRIN_TESTING_REPORT_WAIT_MS"},
      ScopedSetting{"PELRIN_TEST_PRODUCT_RECORD"},
      ScopedSetting{"PELRIN_TEST_PRODUCT_LIFETIME_MS"},
      ScopedSetting{"DISPLAY"},
      ScopedSetting{"WAYLAND_DISPLAY"},
      ScopedSetting{"DBUS_SESSION_BUS_ADDRESS"},
  };
};

}  // namespace test_support
