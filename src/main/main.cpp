#include <cstdio>
#include <cstring>

namespace {

void PrintHelp() {
  std::printf(
      "pelrin_install %s - online installer of Pelrin\n"
      "usage: pelrin_install [--option value]...\n"
      "  --help       show this text\n"
      "  --version    print the installer's version\n",
      PELRIN_VERSION_TEXT);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", PELRIN_VERSION_TEXT);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      PrintHelp();
      return 0;
    }
  }
  PrintHelp();
  return 0;
}
