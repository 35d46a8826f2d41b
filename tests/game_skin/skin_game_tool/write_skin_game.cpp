// Writes a fake game data folder holding the skin's asset files, for the end-to-end tests:
//   write_skin_game <folder>
#include <cstdio>

#include "fixtures/unity_assets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_skin_game <game data folder>\n");
    return 2;
  }
  kestrine::testing::SkinGame{}.write(argv[1]);
  return 0;
}
