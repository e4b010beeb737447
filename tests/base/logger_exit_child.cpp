// Starts the logger with the name given as argv[1], logs argv[2] lines and
// returns from main without stopping the logger.
#include <cstdlib>
#include <ios>

#include "base/logger.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Logger::Instance().Start(argv[1], std::ios::app);
  const int lines = std::atoi(argv[2]);
  for (int i = 0; i < lines; ++i) LogFormat("child line {}")(i);
  return 0;
}
