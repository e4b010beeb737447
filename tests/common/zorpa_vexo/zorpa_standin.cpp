// A stand-in for the device-identity library, with the real one's two entry
// points and its ways of failing, for the adapter's tests. Set by the
// environment of the process that loads it:
//   ZORPA_STANDIN_LOG         file that gets one line per call
//   ZORPA_STANDIN_A3_FAILS    how many first "a3" calls answer 1
//   ZORPA_STANDIN_B_EMPTY     how many first "b" calls answer an empty id
//   ZORPA_STANDIN_ID          the id "b" answers (default "standin-zorpa-id")
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
int g_a3_calls = 0;
int g_b_calls = 0;

int Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : 0;
}

void Record(const std::string& line) {
  const char* file = std::getenv("ZORPA_STANDIN_LOG");
  if (file == nullptr) return;
  if (FILE* f = std::fopen(file, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

#ifndef ZORPA_STANDIN_WITHOUT_EXPORTS
extern "C" __attribute__((visibility("default"))) std::int32_t a3(const char* app_key, std::int32_t zero,
                                                                   const char* empty1, const char* json,
                                                                   const char* empty2, std::uint8_t flag,
                                                                   const char* empty3, std::string* scratch) {
  std::lock_guard lock(g_mutex);
  ++g_a3_calls;
  const bool empties = zero == 0 && *empty1 == 0 && *empty2 == 0 && *empty3 == 0 && scratch != nullptr &&
                       scratch->empty();
  *scratch = "filled by the library";
  const bool fail = g_a3_calls <= Setting("ZORPA_STANDIN_A3_FAILS");
  Record(std::string("a3 key=") + app_key + " json=" + json + " flag=" + std::to_string(flag) +
         " empties=" + (empties ? "yes" : "no") + " answer=" + (fail ? "1" : "0"));
  return fail ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) std::int32_t b(const char* app_key, char* buffer,
                                                                  std::int32_t size) {
  std::lock_guard lock(g_mutex);
  ++g_b_calls;
  const bool empty = g_b_calls <= Setting("ZORPA_STANDIN_B_EMPTY");
  Record(std::string("b key=") + app_key + " size=" + std::to_string(size) + " answer=" + (empty ? "empty" : "id"));
  if (!empty) {
    const char* id = std::getenv("ZORPA_STANDIN_ID");
    if (id == nullptr) id = "standin-zorpa-id";
    std::memcpy(buffer, id, std::min<std::size_t>(std::strlen(id), static_cast<std::size_t>(size)));
  }
  return 0;
}
#else
extern "C" __attribute__((visibility("default"))) int not_the_interface() { return 0; }
#endif
