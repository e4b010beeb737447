// One process of the identity adapter's tests, copied beside a stand-in
// library by the test. "query N" asks for the id N times and prints, per
// query, each initialisation attempt ("init <result> flag=<0|1> json=<text>")
// and then the answer ("id=<text>").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/zorpa_vexo/zorpa_dll.h"
#include "common/zorpa_vexo/zorpa_vexo.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "query") != 0) return 2;
  zorpa_vexo::ZorpaDll::SetInitObserverForTesting([](int result, bool flag, const std::string& json) {
    std::printf("init %d flag=%d json=%s\n", result, flag ? 1 : 0, json.c_str());
  });
  const int queries = std::atoi(argv[2]);
  for (int i = 0; i < queries; ++i) {
    std::printf("id=%s\n", zorpa_vexo::ZorpaVexo::GetZorpaId().c_str());
    std::fflush(stdout);
  }
  return 0;
}
