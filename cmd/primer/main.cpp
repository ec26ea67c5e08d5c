// primer: builds, validates and imports the first entries of a network's
// system chain; build-genesis and legacy-snapshot prepare a production genesis.
#include <iostream>
#include <string>
#include <vector>

#include "meshd/tools/primer_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return meshd::tools::RunPrimerCLI(args, std::cout, std::cerr);
}
