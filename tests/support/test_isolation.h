#pragma once
// What every test of a binary gets afresh when one process runs many of them
// (the binary run whole, in any order): its own environment root and
// temporary folder, and the process-wide state of the lower layers as
// test_main left it. test_main installs it; a test never uses it directly.
//
// Before each test: a fresh root and TMPDIR under the process's scratch
// folder. After it: the PELRIN_* settings and TMPDIR are put back as they
// were before the test (a test that set one without ScopedSetting leaves no
// trace), events go back to being recorded through the test catalogue
// (support/event_sink_catalogue.h) and the recorded ones are forgotten, the
// logger is stopped and may start again, and the test's root with its named
// objects is removed (kept with PELRIN_TEST_KEEP_ROOT). The base layer's
// other hooks (the device id, the environment record) are the binary's to
// wire, often once for all its tests, and stay as they are.
//
// Threading: gtest calls it on the main thread between tests.
#include <filesystem>

namespace test_support {

// Installs the per-test isolation; `scratch` is the process's scratch folder,
// which outlives every test.
void InstallTestIsolation(const std::filesystem::path& scratch);

}  // namespace test_support
