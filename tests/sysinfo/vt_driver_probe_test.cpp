/*
 * Tests QueryVtStateByDriver, which reads the VT state from a kernel driver through the
 * VtDriverSystem interface. It enables a privilege, removes any old service, creates and starts
 * the GET_VT service, opens the device, sends one request, removes the service, closes the device
 * and drops the privilege. FakeDriver logs each call and counts open handles, so the tests can
 * check both the order of calls and that nothing is left open. The answer is stored as VtState
 * under the product key and kept in a VtProbeCache, which also makes concurrent callers share a
 * single probe.
 */
#include "sysinfo/vt_driver_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/multi_inst.h"
#include "base/registry.h"

namespace {

using platform::SC_HANDLE;
using platform::WinError;

constexpr char16_t kBaseKey[] = u"SOFTWARE\\Velmora\\Pelrin";
// This read default is none of the values the probe stores (1, 0 or ~0), so getting it back means
// nothing was written.
constexpr uint64_t kNoValue = 0x1234;

// Start-up names the product before anything probes.
class VtDriverProbe : public testing::Test {
 protected:
  void SetUp() override { MultiInst::Instance().Init(u"Pelrin"); }
};

uint64_t StoredVtState() { return ::RegReadQword(platform::HKEY_LOCAL_MACHINE, kBaseKey, u"VtState", kNoValue); }

// A driver and service manager as the probe meets them on Windows. Records
// what the probe did with them.
class FakeDriver : public sysinfo::VtDriverSystem {
 public:
  // What the environment does.
  bool privilege_grantable = true;
  // A failing result is returned from CreateService only after the image path has been recorded.
  WinError create_result = platform::ERROR_SUCCESS;
  WinError open_service_result = platform::ERROR_SUCCESS;
  WinError start_result = platform::ERROR_SUCCESS;
  bool device_opens = true;
  uint32_t answer = sysinfo::kVtDriverAnswerOn;
  // When false, DeviceIoControl leaves the output word as the probe set it.
  bool answer_written = true;  // false: the request fails and writes nothing

  // What the probe did.
  std::vector<std::string> calls;
  // Goes up for every manager, service or device handle handed out and down on every close. A
  // final value of 0 means every handle was closed.
  int open_handles = 0;
  uint32_t request_word = 0;
  WString image_path;

  bool EnablePrivilege(bool enable, WStringView name) override {
    calls.push_back(std::string(enable ? "enable " : "disable ") + platform::ToUtf8(name));
    return privilege_grantable;
  }
  // Reports failure every time, and the probe goes on anyway. It is called before creation and
  // again after the request.
  bool RemoveGetVtDriverService() override {
    calls.push_back("remove");
    return false;
  }
  WString ProductProgramFolder() override { return u"C:\\Program Files\\Pelrin\\Application\\5.0.1.2"; }
  WinError OpenSCManager(uint32_t, SC_HANDLE* manager) override {
    calls.push_back("open manager");
    *manager = Handle();
    return platform::ERROR_SUCCESS;
  }
  // The service must be a kernel driver started on demand. The driver's image is the product
  // folder plus cpuinfo_signed.sys.
  WinError CreateService(SC_HANDLE, WStringView name, WStringView, uint32_t, uint32_t type, uint32_t start,
                         uint32_t, WStringView image, SC_HANDLE* service) override {
    calls.push_back("create " + platform::ToUtf8(name));
    EXPECT_EQ(type, platform::SERVICE_KERNEL_DRIVER);
    EXPECT_EQ(start, platform::SERVICE_DEMAND_START);
    image_path = WString(image);
    if (create_result != platform::ERROR_SUCCESS) return create_result;
    *service = Handle();
    return platform::ERROR_SUCCESS;
  }
  WinError OpenService(SC_HANDLE, WStringView name, uint32_t, SC_HANDLE* service) override {
    calls.push_back("open service " + platform::ToUtf8(name));
    if (open_service_result != platform::ERROR_SUCCESS) return open_service_result;
    *service = Handle();
    return platform::ERROR_SUCCESS;
  }
  WinError StartService(SC_HANDLE) override {
    calls.push_back("start");
    return start_result;
  }
  WinError CloseServiceHandle(SC_HANDLE) override {
    --open_handles;
    return platform::ERROR_SUCCESS;
  }
  bool OpenDevice(WStringView path) override {
    calls.push_back("open device " + platform::ToUtf8(path));
    if (device_opens) ++open_handles;
    return device_opens;
  }
  // The request uses control code 0x222000 with one 32-bit word each way. The word sent is kept so
  // it can be compared with kVtDriverRequestWord.
  void DeviceIoControl(uint32_t code, const void* in, uint32_t in_bytes, void* out, uint32_t out_bytes) override {
    calls.push_back("request");
    EXPECT_EQ(code, 0x222000u);
    EXPECT_EQ(in_bytes, 4u);
    EXPECT_EQ(out_bytes, 4u);
    std::memcpy(&request_word, in, 4);
    if (answer_written) std::memcpy(out, &answer, 4);
  }
  void CloseDevice() override {
    calls.push_back("close device");
    --open_handles;
  }

 private:
  // Each handle is a distinct non-zero value, derived from the open count at the time it is handed
  // out.
  SC_HANDLE Handle() {
    ++open_handles;
    return reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(0x1000 + open_handles));
  }
};

using Calls = std::vector<std::string>;

// The answer 8192 gives 1 and 4096 gives 0. Any other word, or a request that writes nothing,
// gives -1, which is stored as the 64-bit ~0. The call order is the same in every case, with the
// service removed before the device is closed.
TEST_F(VtDriverProbe, DriverAnswersMapToStatesAndAreStored) {
  struct Case {
    const char* name;
    uint32_t answer;
    bool written;
    int state;
    uint64_t stored;
  } cases[] = {
      {"on", 8192, true, 1, 1},
      {"off", 4096, true, 0, 0},
      {"unknown word", 12288, true, -1, ~0ull},
      {"request failed", 0, false, -1, ~0ull},
  };
  for (const auto& c : cases) {
    FakeDriver driver;
    driver.answer = c.answer;
    driver.answer_written = c.written;
    sysinfo::VtProbeCache cache;
    EXPECT_EQ(sysinfo::QueryVtStateByDriver(cache, driver), c.state) << c.name;
    EXPECT_EQ(StoredVtState(), c.stored) << c.name;
    EXPECT_EQ(driver.calls, (Calls{"enable SeDebugPrivilege", "remove", "open manager", "create GET_VT", "start",
                                   "open device \\\\.\\InfoDriver", "request", "remove", "close device",
                                   "disable SeDebugPrivilege"}))
        << c.name;
    EXPECT_EQ(driver.open_handles, 0) << c.name;
    EXPECT_EQ(driver.request_word, sysinfo::kVtDriverRequestWord);
    EXPECT_EQ(driver.image_path, u"C:\\Program Files\\Pelrin\\Application\\5.0.1.2\\cpuinfo_signed.sys");
  }
}

// A failed start stores nothing and opens no device, but the privilege is still dropped. The -1 is
// kept in the cache, so a second call makes no calls even though starting would now succeed.
TEST_F(VtDriverProbe, FailedStartLeavesTheServiceAndWritesNothing) {
  FakeDriver driver;
  driver.start_result = platform::ERROR_FILE_NOT_FOUND;  // driver file missing
  sysinfo::VtProbeCache cache;
  EXPECT_EQ(sysinfo::QueryVtStateByDriver(cache, driver), -1);
  EXPECT_EQ(StoredVtState(), kNoValue);
  EXPECT_EQ(driver.calls, (Calls{"enable SeDebugPrivilege", "remove", "open manager", "create GET_VT", "start",
                                 "disable SeDebugPrivilege"}));
  EXPECT_EQ(driver.open_handles, 0);

  // Later calls get the kept answer without touching anything.
  driver.calls.clear();
  driver.start_result = platform::ERROR_SUCCESS;
  EXPECT_EQ(sysinfo::QueryVtStateByDriver(cache, driver), -1);
  EXPECT_TRUE(driver.calls.empty());
}

// When creation finds an existing service, or reports ERROR_IO_PENDING, the probe opens that
// service instead. A service that is already running counts as started. A service that cannot be
// opened, or the marked-for-deletion code, gives -1. Every path closes its handles.
TEST_F(VtDriverProbe, ServiceCreationOutcomes) {
  struct Case {
    const char* name;
    WinError create;
    WinError open;
    WinError start;
    int state;
  } cases[] = {
      {"left-over service is opened", platform::ERROR_SERVICE_EXISTS, platform::ERROR_SUCCESS, 0, 1},
      {"pending creation is opened", platform::ERROR_IO_PENDING, platform::ERROR_SUCCESS, 0, 1},
      {"already running is fine", platform::ERROR_SUCCESS, platform::ERROR_SUCCESS,
       platform::ERROR_SERVICE_ALREADY_RUNNING, 1},
      {"left-over service cannot be opened", platform::ERROR_SERVICE_EXISTS, platform::ERROR_ACCESS_DENIED, 0, -1},
      {"marked for deletion", 1072, platform::ERROR_SUCCESS, 0, -1},
  };
  for (const auto& c : cases) {
    FakeDriver driver;
    driver.create_result = c.create;
    driver.open_service_result = c.open;
    driver.start_result = c.start;
    sysinfo::VtProbeCache cache;
    EXPECT_EQ(sysinfo::QueryVtStateByDriver(cache, driver), c.state) << c.name;
    EXPECT_EQ(driver.open_handles, 0) << c.name;
  }
}

// A device that does not open gives -1 and writes no state, yet the last call is still dropping
// the privilege.
TEST_F(VtDriverProbe, DeviceThatDoesNotOpenGivesMinusOneWithoutWriting) {
  FakeDriver driver;
  driver.device_opens = false;
  sysinfo::VtProbeCache cache;
  EXPECT_EQ(sysinfo::QueryVtStateByDriver(cache, driver), -1);
  EXPECT_EQ(StoredVtState(), kNoValue);
  EXPECT_EQ(driver.calls.back(), "disable SeDebugPrivilege");
}

// The probe goes on without the privilege and still gets its answer. It only drops a privilege it
// managed to enable, so closing the device is the last call.
TEST_F(VtDriverProbe, PrivilegeThatCannotBeEnabledIsNotTouchedAtTheEnd) {
  FakeDriver driver;
  driver.privilege_grantable = false;
  sysinfo::VtProbeCache cache;
  EXPECT_EQ(sysinfo::QueryVtStateByDriver(cache, driver), 1);
  EXPECT_EQ(driver.calls.front(), "enable SeDebugPrivilege");
  EXPECT_EQ(driver.calls.back(), "close device");
}

// A driver that takes its time, so that a second caller arrives mid-probe.
class SlowDriver : public FakeDriver {
 public:
  // Counts requests across threads. The 100 ms sleep holds the first probe open long enough for
  // the second caller to arrive.
  std::atomic<int> requests{0};
  void DeviceIoControl(uint32_t code, const void* in, uint32_t in_bytes, void* out, uint32_t out_bytes) override {
    ++requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    FakeDriver::DeviceIoControl(code, in, in_bytes, out, out_bytes);
  }
};

// Both threads get 0 from one request and one service creation, so the second caller waits for the
// first probe's result instead of starting its own.
TEST_F(VtDriverProbe, ConcurrentCallersShareOneProbe) {
  SlowDriver driver;
  driver.answer = sysinfo::kVtDriverAnswerOff;
  sysinfo::VtProbeCache cache;
  int results[2] = {-5, -5};
  std::thread a([&] { results[0] = sysinfo::QueryVtStateByDriver(cache, driver); });
  std::thread b([&] { results[1] = sysinfo::QueryVtStateByDriver(cache, driver); });
  a.join();
  b.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(driver.requests.load(), 1);
  EXPECT_EQ(std::count(driver.calls.begin(), driver.calls.end(), "create GET_VT"), 1);
}

// Without a FakeDriver the environment's own system is used, which has no driver here. The result
// is -1, kept in cache.state, with nothing stored, and the second call returns the same.
TEST_F(VtDriverProbe, TheEnvironmentHasNoDriver) {
  sysinfo::VtProbeCache cache;
  EXPECT_EQ(sysinfo::QueryVtStateByDriver(cache), -1);
  EXPECT_EQ(cache.state, -1);
  EXPECT_EQ(StoredVtState(), kNoValue);
  EXPECT_EQ(sysinfo::QueryVtStateByDriver(cache), -1);
}

}  // namespace
