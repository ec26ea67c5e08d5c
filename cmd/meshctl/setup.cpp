// meshctl setup init: prepares a node host for one relay domain.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "commands.h"
#include "meshd/frame/text.h"
#include "meshd/release/host_setup.h"
#include "meshd/release/update_settings.h"
#include "output.h"
#include "release_cli.h"

namespace meshctl {

namespace release = meshd::release;
using namespace release_cli;

namespace {

constexpr const char* kSetupUsage =
    "usage: meshctl setup init --domain FQDN --bootstrap-relay URL [--install-auth-file FILE] "
    "[--owner-pubkeys-file FILE] [--release-owner-pubkeys-file FILE] [--node-signing-key-file FILE] "
    "[--owner-signing-key-file FILE] [--db-host HOST] [--db-port PORT] [--db-name NAME] [--db-user USER] "
    "[--db-password-file FILE] [--force] [--activate]";

// dpkg-reconfigure with its output on our standard error; only its status counts.
void activateConfiguredPackage() {
  // Text already buffered must leave before the child starts writing, or the two outputs could
  // appear out of order.
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid < 0) fatal(std::string("activate configured package: fork: ") + std::strerror(errno));
  // In the child, descriptor 1 is pointed at standard error, so the parent's standard output
  // carries nothing but the JSON report. execlp returns only on failure; _exit then skips the exit
  // handlers and the stdio buffers copied from the parent.
  if (pid == 0) {
    ::dup2(2, 1);
    ::execlp("dpkg-reconfigure", "dpkg-reconfigure", "--frontend=noninteractive", "orvek-relay", nullptr);
    std::fprintf(stderr, "exec: \"dpkg-reconfigure\": %s\n", std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only a normal exit with status 0 passes. If the program cannot be started, the child exits 127
  // and the message ends in "exit status 127".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "signal: killed";
    fatal("activate configured package: " + why);
  }
}

}  // namespace

int runSetup(int argc, char** argv) {
  // argv[1] is the subcommand and the flags begin at argv[2]. Wrong usage returns 2, while later
  // failures go through fatal with status 1.
  if (argc < 2 || std::string_view(argv[1]) != "init") {
    std::cerr << kSetupUsage << "\n";
    return 2;
  }
  release::relaySetupOptions opt;
  meshd::tools::FlagSet flags("setup init", &std::cerr);
  flags.Text("root", &opt.Root, "alternate filesystem root");
  flags.Text("domain", &opt.Domain, "public Relay domain");
  flags.Text("bootstrap-relay", &opt.BootstrapRelay, "existing Relay HTTPS origin");
  flags.Text("install-auth-file", &opt.InstallAuthFile, "owner-signed install authorization");
  flags.Text("owner-pubkeys-file", &opt.OwnerPublicKeysFile, "trusted owner public keys JSON");
  flags.Text("release-owner-pubkeys-file", &opt.ReleaseOwnerPublicKeysFile,
             "trusted release manifest owner public keys JSON");
  flags.Text("node-signing-key-file", &opt.NodeSigningKeyFile, "protected node ML-DSA private key");
  flags.Text("owner-signing-key-file", &opt.OwnerSigningKeyFile, "protected owner ML-DSA private key for onboarding");
  flags.Text("db-host", &opt.DatabaseHost, "PostgreSQL host or Unix socket directory");
  flags.Text("db-port", &opt.DatabasePort, "PostgreSQL port");
  flags.Text("db-name", &opt.DatabaseName, "PostgreSQL database");
  flags.Text("db-user", &opt.DatabaseUser, "PostgreSQL user");
  flags.Text("db-password-file", &opt.DatabasePasswordFile, "file containing the PostgreSQL password");
  flags.Switch("force", &opt.Force, "replace package-managed configuration values");
  flags.Switch("activate", &opt.Activate, "reconfigure the package and start onboarding");
  // parseReleaseFlags gives -1 to go on, so 0 (help shown) must end the command as well as 2.
  if (int rc = parseReleaseFlags(flags, argsAfter(argc, argv, 2)); rc >= 0) return rc;
  // The text alone cannot show whether a database value was typed or is a default, so
  // setupRelayNode also gets whether each flag was given.
  opt.DatabaseHostSet = flags.Given("db-host");
  opt.DatabasePortSet = flags.Given("db-port");
  opt.DatabaseNameSet = flags.Given("db-name");
  opt.DatabaseUserSet = flags.Given("db-user");

  // Must be taken before opt.Root is filled in below; otherwise the host root would look like a
  // --root flag and --activate would be refused. A value of only spaces counts as not given.
  const bool rootFlagGiven = !meshd::frame::trimSpace(opt.Root).empty();
  // --activate works on the real host, or under the host root setting that
  // tests use; --root stays for preparing a tree that is not this host.
  if (opt.Activate && !rootFlagGiven) opt.Root = release::updateHostRoot();

  auto report = release::setupRelayNode(opt);
  if (!report) fatal(report.error().message());
  if (opt.Activate) {
    // ServicesCanStart is known only from the report, so this check has to follow setupRelayNode.
    // A fatal in this block ends the command before the report is printed.
    if (!report->ServicesCanStart)
      fatal("setup is incomplete; provide every required authorization and signing file before --activate");
    if (rootFlagGiven) fatal("--activate cannot be used with --root");
    if (::geteuid() != 0) fatal("--activate requires root");
    activateConfiguredPackage();
    // Reached only if activateConfiguredPackage returned, since it ends the process on a failed
    // status.
    report->Activated = true;
  }
  printJSON(release::setupReportJSON(*report));
  return 0;
}

}  // namespace meshctl
