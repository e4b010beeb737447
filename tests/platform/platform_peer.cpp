// Helper process of the named-object tests: holds objects in a process of
// its own so that the test can kill it. Commands: lock-mutex <name>,
// map-write <name> <size> <byte>, posix-name <name> (prints the host name),
// open-close <name> (opens and closes a mapping, then ends).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_mapping.h"
#include "platform/named_object.h"
#include "platform/sync.h"

using namespace platform;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string cmd = argv[1];
  const WString name = FromUtf8(argv[2]);
  if (cmd == "lock-mutex") {
    KernelHandle m = CreateMutexW(nullptr, false, name);
    if (m == nullptr || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 1;
    std::printf("locked\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  if (cmd == "map-write" && argc == 5) {
    const auto size = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
    KernelHandle h = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, size, name);
    void* view = h ? MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
    if (view == nullptr) return 1;
    std::memset(view, std::atoi(argv[4]), size);
    std::printf("written\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  if (cmd == "posix-name") {
    std::printf("%s\n", PosixObjectName(ObjectKind::kFileMapping, name).c_str());
    return 0;
  }
  if (cmd == "open-close") {
    KernelHandle h = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 8, name);
    if (h == nullptr) return 1;
    CloseHandle(h);
    std::printf("done\n");
    return 0;
  }
  return 2;
}
