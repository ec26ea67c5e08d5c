// daybook: a day's availability, storage-lease billing or reward epoch.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "meshd/tools/daybook.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int status =
      meshd::tools::RunDaybookCLI(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  // The App is closed; helper threads of libraries must not outlive a normal exit's cleanup.
  std::_Exit(status);
}
