// Stands in for the running program in the relaunch test: starts the relaunch of
// <bundle> (removing <temp folder> afterwards) with the remaining arguments, says "ready", waits
// for a line (or the end) on standard input, writes the file <marker> and ends.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/internal/updater/updater.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s BUNDLE TEMP MARKER [ARG...]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> args(argv + 4, argv + argc);
  auto r = vostrel::updater::relaunchAfterExit(argv[1], argv[2], args);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
  }
  std::ofstream(argv[3]) << "ended\n";
  return 0;
}
