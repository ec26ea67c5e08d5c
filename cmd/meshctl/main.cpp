// meshctl: the operator's command-line tool.
#include <cstdio>
#include <string_view>

#include "client.h"
#include "commands.h"
#include "output.h"

namespace {

// Turns the command line into one call of a run function and hands its return value back as the
// exit status. The arguments are first stripped of the JSON switch in place, which settles the
// output style before anything is printed. Help words are answered next, from the two texts and
// the table here, and what remains goes through a chain of name comparisons. Some run functions
// take the arguments after the command as Args, others take a shifted argc and argv, so the array
// must stay well formed after the stripping.
constexpr const char* kTopUsage =
    "usage: meshctl {setup|install-auth|sync|doctor|package|deploy|db|update|ledger|network|shards|committee|"
    "budget|data-availability|settlement|operation|wallet|zk|admin|governance|openapi|health|version}";

// Goes to standard output with status 0 when help is asked for, while kTopUsage is handed to
// usageExit when the command is absent or unknown. A new command needs its name here, in
// kCommandHelp and in the chain in main.
constexpr const char* kHelp =
    "usage: meshctl <command> [arguments]\n"
    "node queries: health, version, doctor, sync, ledger, network, shards, committee, budget,\n"
    "  data-availability, settlement, operation, wallet, zk, admin, governance\n"
    "host: db migrate, deploy {status|rollback}, package verify, openapi validate,\n"
    "  setup init, install-auth {challenge|verify},\n"
    "  update {status|check|run|manifest-message|manifest-sign}\n"
    "development: devnet {init|activate|settle}, faucet-wallet {create|inspect|sign-transfer}\n"
    "Each command prints its flags with --help.\n"
    "Results are JSON: indented on a terminal, compact when piped or with --json (any command).\n";

// What each command takes: its sub-commands and every flag they read, printed
// by "meshctl <command> --help" (a sub-command's --help lists its own flags).
struct CommandHelp {
  // Both views point at string literals, which live as long as the program, so the table owns
  // nothing and can be constexpr.
  std::string_view name, text;
};
// The name must be spelled exactly as main compares it, since the lookup is by equality. Each text
// ends with its own newline because main writes it as it stands. health, version and doctor have
// no entry: their help words are passed on to the run function.
constexpr CommandHelp kCommandHelp[] = {
    {"setup",
     "usage: meshctl setup init --domain FQDN --bootstrap-relay URL [--root DIR] [--install-auth-file FILE]\n"
     "         [--owner-pubkeys-file FILE] [--release-owner-pubkeys-file FILE] [--node-signing-key-file "
     "FILE]\n"
     "         [--owner-signing-key-file FILE] [--db-host HOST] [--db-port PORT] [--db-name NAME]\n"
     "         [--db-user USER] [--db-password-file FILE] [--force] [--activate]\n"
     "prepares the host's relay environment file; --activate also reconfigures the package and onboards\n"},
    {"install-auth",
     "usage: meshctl install-auth challenge --domain FQDN --bootstrap-relay URL [--channel CHANNEL] [--ttl "
     "TTL]\n"
     "       meshctl install-auth verify --file AUTH.json [--pq-cli LATTIX] [--owner-pubkeys-file FILE]\n"},
    {"sync",
     "usage: meshctl sync status|matrix|checksums [--url URL]\n"
     "       meshctl sync reconcile --dry-run [--url URL] [--peer-id ID]\n"
     "       meshctl sync bootstrap status [--url URL]\n"
     "       meshctl sync bootstrap plan|run --from URL [--url URL] [--dry-run|--apply]\n"
     "       meshctl sync anti-entropy status [--url URL]\n"
     "       meshctl sync anti-entropy run --peer URL --dry-run [--url URL] [--peer-id ID]\n"
     "       meshctl sync bootstrap abort|resume    (not available yet: they answer not_implemented)\n"},
    {"package", "usage: meshctl package verify [--root ROOT]\n"},
    {"deploy",
     "usage: meshctl deploy status [--state-dir DIR] [--blue-url URL] [--green-url URL]\n"
     "         [--nginx-upstreams-conf FILE] [--nginx-active-conf FILE] [--timeout 2s]\n"
     "       meshctl deploy rollback [--script FILE] [--timeout 2m]\n"},
    {"db",
     "usage: meshctl db migrate [--env FILE] [--database-url URL] [--schema FILE] [--migrations DIR]\n"
     "         [--timeout 5m] [--allow-destructive] [--skip-destructive]\n"},
    {"update",
     "usage: meshctl update status [--url URL]\n"
     "       meshctl update check|run [--env FILE] [--relay-env FILE] [--policy FILE] [--peers FILE]\n"
     "         [--manifest-url URL] [--owner-pubkeys-file FILE] [--pq-cli LATTIX]\n"
     "       meshctl update manifest-message --file stable.json\n"
     "       meshctl update manifest-sign --file stable.json --seed-file FILE [--pq-cli LATTIX]\n"},
    {"ledger",
     "usage: meshctl ledger status|batches [--url URL]\n"
     "       meshctl ledger verify --height HEIGHT [--url URL]\n"
     "       meshctl ledger replay --dry-run\n"
     "       meshctl ledger genesis-plan|bootstrap-plan [--url URL]\n"
     "       meshctl ledger genesis-apply|bootstrap-apply --approved-packet FILE [--url URL] [--peer-id ID]\n"
     "         [--dry-run]\n"},
    {"network",
     "usage: meshctl network config [history] [--url URL]\n"
     "       meshctl network membership [--url URL]\n"
     "       meshctl network policy finality [--wallet WALLET] [--amount QOR] [--url URL]\n"},
    {"shards", "usage: meshctl shards status [--url URL]\n"},
    {"committee", "usage: meshctl committee status|select --wallet WALLET [--amount QOR] [--url URL]\n"},
    {"budget",
     "usage: meshctl budget status --wallet WALLET [--url URL]    the relay's budget leases of the wallet\n"
     "       meshctl budget leases|tickets --wallet WALLET [--url URL]\n"
     "                                     the wallet's session budget status (its leases and tickets)\n"},
    {"data-availability", "usage: meshctl data-availability status [--block BLOCK] [--url URL]\n"},
    {"settlement",
     "usage: meshctl settlement status|batches [--url URL]\n"
     "       meshctl settlement verify --height HEIGHT|--batch ID|--hash HASH [--url URL]\n"
     "       meshctl settlement replay --dry-run [--height HEIGHT] [--batch ID] [--url URL] [--peer-id "
     "ID]\n"},
    {"operation", "usage: meshctl operation status OPERATION_ID [--url URL]\n"},
    {"wallet", "usage: meshctl wallet spendable WALLET_ID [--url URL]\n"},
    {"zk",
     "usage: meshctl zk billing dry-run|run-due --day YYYY-MM-DD | --from YYYY-MM-DD --to YYYY-MM-DD\n"
     "         [--allow-incomplete] [--url URL] [--peer-id ID]\n"
     "       meshctl zk billing rebuild-balances [--dry-run] [--url URL] [--peer-id ID]\n"},
    {"admin", "usage: meshctl admin password-status\n"},
    {"governance", "usage: meshctl governance reconcile [--dry-run|--apply] [--url URL] [--timeout 10s]\n"},
    {"openapi", "usage: meshctl openapi validate [--file public/docs/relay.json]\n"},
    {"devnet",
     "usage: meshctl devnet init --database-url URL --relay-url URL --key-file FILE --faucet-wallet-id ID\n"
     "         [--faucet-units N]\n"
     "       meshctl devnet activate --relay-url URL --key-file FILE --faucet-wallet-id ID [--grant-units "
     "N]\n"
     "         [--timeout 60s]\n"
     "       meshctl devnet settle --relay-url URL --key-file FILE\n"
     "         settles the queued spend-ticket charges: batch create, this relay's signed vote, certify, "
     "apply\n"},
    {"faucet-wallet",
     "usage: meshctl faucet-wallet create --path WALLET --password-file FILE\n"
     "       meshctl faucet-wallet inspect --path WALLET --password-file FILE [--modules-dir DIR]\n"
     "       meshctl faucet-wallet sign-transfer --sender ID --receiver ID --amount AMOUNT\n"
     "         --microtimestamputc T --memo MEMO --path WALLET --password-file FILE [--modules-dir DIR]\n"},
};

// The match is exact and case-sensitive. The bare word "help" counts too, so a command's first
// argument cannot be a value spelled that way.
bool isHelpWord(std::string_view a) {
  return a == "--help" || a == "-help" || a == "-h" || a == "help";
}

// Takes every --json out of the arguments: it asks for compact JSON whatever
// standard output is, for every command, wherever it is written.
bool takeJSONFlag(int* argc, char** argv) {
  bool asked = false;
  // Compacts the array in place: kept is the next free slot and never runs ahead of i, so no
  // argument is overwritten before it is read. Slot 0, the program name, stays. For {meshctl,
  // sync, --json, status} "status" moves from slot 3 to slot 2 and kept ends at 3.
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string_view a = argv[i];
    // The two spellings are matched whole, so "--json=true" stays in the list and reaches the
    // command's own flag parser. Repeats are dropped as well.
    if (a == "--json" || a == "-json") {
      asked = true;
      continue;
    }
    argv[kept++] = argv[i];
  }
  // Restores the null that ends argv, one past the last kept argument. The run functions that
  // receive argv itself may count on it, and without it a stale pointer to a moved argument would
  // follow the list.
  argv[kept] = nullptr;
  *argc = kept;
  return asked;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace meshctl;
  // Must come before the argument count is tested and before anything is printed: the call lowers
  // argc, so "meshctl --json" alone is treated as having no command.
  chooseJSONStyle(takeJSONFlag(&argc, argv));
  // The next line reads argv[1], so this relies on usageExit not returning.
  if (argc < 2) usageExit(kTopUsage);
  std::string_view cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // Starts at index 2, after the program and the command. It is built from the already stripped
  // argc and argv, so no run function sees the JSON switch.
  const Args rest = argsFrom(argc, argv, 2);
  // health, version and doctor take no sub-command: their flag set answers
  // --help with its own flag list.
  if (!rest.empty() && isHelpWord(rest[0]) && cmd != "health" && cmd != "version" && cmd != "doctor") {
    // Just the first argument after the command was tested: "sync --help" is answered here, while
    // "sync status --help" goes on to runSync. An unknown command with a help word matches no
    // entry, falls out of the loop and ends at the usage text below.
    for (const CommandHelp& h : kCommandHelp)
      if (h.name == cmd) {
        // A string_view carries its length and promises no terminating null, hence fwrite with a
        // size instead of fputs.
        std::fwrite(h.text.data(), 1, h.text.size(), stdout);
        return 0;
      }
  }
  // Passing an empty list makes runVersion print the build line and ignore whatever follows,
  // whereas the "version" command passes its flags on and may query a node.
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
  // The shift by one makes the command name the callee's argv[0], as in a program of its own.
  // "meshctl db migrate" arrives as argc 2 with {db, migrate} and the closing null still in place.
  if (cmd == "db") return runDB(argc - 1, argv + 1);
  if (cmd == "devnet") return runDevnet(argc - 1, argv + 1);
  if (cmd == "faucet-wallet") return runFaucetWallet(argc - 1, argv + 1);
  if (cmd == "install-auth") return runInstallAuth(argc - 1, argv + 1);
  if (cmd == "setup") return runSetup(argc - 1, argv + 1);
  if (cmd == "update") return runUpdate(argc - 1, argv + 1);
  // Reached when no name matched. A command missing from the chain above ends here even if the
  // help table lists it.
  usageExit(kTopUsage);
}
