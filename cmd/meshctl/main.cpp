// meshctl: the operator's command-line tool.
#include <cstdio>
#include <string_view>

#include "commands.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: meshctl <command> [arguments]\n  commands: db\n");
    return 2;
  }
  std::string_view cmd = argv[1];
  if (cmd == "db") return meshctl::runDB(argc - 1, argv + 1);
  std::fprintf(stderr, "meshctl: unknown command %s\n", argv[1]);
  return 2;
}
