// meshctl: the operator's command-line tool.
#include <cstdio>
#include <string_view>

#include "commands.h"

namespace {

constexpr const char* kUsage =
    "usage: meshctl <command> [arguments]\n"
    "commands:\n"
    "  db migrate       bring the node's database schema up to date\n"
    "  devnet init      write a one-relay development network's registry record, faucet funds and\n"
    "                   genesis ledger certificate into the node's database\n"
    "  devnet activate  have the running relay propose, approve and activate that network's configuration\n"
    "  faucet-wallet    the development faucet wallet tool: create, inspect, sign-transfer\n"
    "  install-auth     challenge, verify: the owner-signed install authorization\n"
    "  setup init       prepare this host for one relay domain\n"
    "  update           status, check, run, manifest-message, manifest-sign: signed releases\n"
    "  --help           this text\n"
    "Each command prints its own usage with --help.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string_view cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "db") return meshctl::runDB(argc - 1, argv + 1);
  if (cmd == "devnet") return meshctl::runDevnet(argc - 1, argv + 1);
  if (cmd == "faucet-wallet") return meshctl::runFaucetWallet(argc - 1, argv + 1);
  if (cmd == "install-auth") return meshctl::runInstallAuth(argc - 1, argv + 1);
  if (cmd == "setup") return meshctl::runSetup(argc - 1, argv + 1);
  if (cmd == "update") return meshctl::runUpdate(argc - 1, argv + 1);
  std::fprintf(stderr, "meshctl: unknown command %s\n", argv[1]);
  return 2;
}
