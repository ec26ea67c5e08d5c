// enroller: storage nodes and the configured relays enrolled in the registry.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "meshd/tools/enroller.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int status =
      meshd::tools::RunEnrollerCLI(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  // The App is closed; helper threads of libraries must not outlive a normal exit's cleanup.
  std::_Exit(status);
}
