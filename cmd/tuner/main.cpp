// tuner: the storage-fee settings update of the system chain.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "meshd/tools/tuner.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return meshd::tools::RunTunerCLI(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
