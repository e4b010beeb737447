// Helper program of the resume tests: fetches URL into TARGET (a Windows
// path) with THREADS connections and exits 0 on success. The test kills it
// with SIGKILL partway.
#include <cstdio>
#include <cstdlib>

#include "teemo/teemo.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  teemo::Teemo kit;
  kit.SetThreadNum(std::atoi(argv[3]));
  const teemo::Result r = kit.Start(argv[1], argv[2], {}, {}, {}).get();
  std::printf("%d\n", static_cast<int>(r));
  return r == teemo::SUCCESSED ? 0 : 1;
}
