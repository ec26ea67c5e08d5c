// meshctl: the operator's command-line tool.
#include <cstdio>
#include <string_view>

#include "client.h"
#include "commands.h"

namespace {

constexpr const char* kTopUsage =
    "usage: meshctl {setup|install-auth|sync|doctor|package|deploy|db|update|ledger|network|shards|committee|"
    "budget|data-availability|settlement|operation|wallet|zk|admin|governance|openapi|health|version}";

constexpr const char* kHelp =
    "usage: meshctl <command> [arguments]\n"
    "node queries: health, version, doctor, sync, ledger, network, shards, committee, budget,\n"
    "  data-availability, settlement, operation, wallet, zk, admin, governance\n"
    "host: db migrate, deploy {status|rollback}, package verify, openapi validate,\n"
    "  setup init, install-auth {challenge|verify},\n"
    "  update {status|check|run|manifest-message|manifest-sign}\n"
    "development: devnet {init|activate}, faucet-wallet {create|inspect|sign-transfer}\n"
    "Each command prints its flags with --help.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace meshctl;
  if (argc < 2) usageExit(kTopUsage);
  std::string_view cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const Args rest = argsFrom(argc, argv, 2);
  if (cmd == "--version") return runVersion({});
  if (cmd == "version") return runVersion(rest);
  if (cmd == "health") return runHealth(rest);
  if (cmd == "doctor") return runDoctor(rest);
  if (cmd == "package") return runPackage(rest);
  if (cmd == "openapi") return runOpenAPI(rest);
  if (cmd == "sync") return runSync(rest);
  if (cmd == "admin") return runAdmin(rest);
  if (cmd == "ledger") return runLedger(rest);
  if (cmd == "shards") return runShards(rest);
  if (cmd == "committee") return runCommittee(rest);
  if (cmd == "budget") return runBudget(rest);
  if (cmd == "data-availability") return runDataAvailability(rest);
  if (cmd == "network") return runNetwork(rest);
  if (cmd == "operation") return runOperation(rest);
  if (cmd == "wallet") return runWallet(rest);
  if (cmd == "settlement") return runSettlement(rest);
  if (cmd == "zk") return runZK(rest);
  if (cmd == "governance") return runGovernance(rest);
  if (cmd == "deploy") return runDeploy(rest);
  if (cmd == "db") return runDB(argc - 1, argv + 1);
  if (cmd == "devnet") return runDevnet(argc - 1, argv + 1);
  if (cmd == "faucet-wallet") return runFaucetWallet(argc - 1, argv + 1);
  if (cmd == "install-auth") return runInstallAuth(argc - 1, argv + 1);
  if (cmd == "setup") return runSetup(argc - 1, argv + 1);
  if (cmd == "update") return runUpdate(argc - 1, argv + 1);
  usageExit(kTopUsage);
}
