// Prints the program-path helpers' answers, one per line.
#include <cstdio>

#include "base/exe_path.h"
#include "base/file_utils.h"
#include "platform/wide.h"

int main() {
  for (const WString& s : {GetExePath(), GetExePathCached(), GetExeFileName(), GetExeStem(), GetModuleDirectory(),
                           GetFileVersionText(GetExePath())}) {
    std::printf("%s\n", platform::ToUtf8(s).c_str());
  }
  return 0;
}
