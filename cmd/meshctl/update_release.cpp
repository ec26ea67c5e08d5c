// meshctl update: the signed release update (check, run), the node's update
// status, and the release owners' manifest message and signature.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "client.h"
#include "commands.h"
#include "meshd/frame/build_info.h"
#include "meshd/frame/text.h"
#include "meshd/release/release_manifest.h"
#include "meshd/release/update_flow.h"
#include "meshd/release/update_settings.h"
#include "output.h"
#include "platform/crypto/digest.h"
#include "release_cli.h"

namespace meshd_stamp {
// runUpdateGate turns these two into the current build version. Their definitions need external
// linkage too, because a const object at namespace scope is otherwise local to its own source
// file.
extern const char* const kRevision;
extern const char* const kBuildTime;
}  // namespace meshd_stamp

namespace meshctl {

namespace release = meshd::release;
using namespace release_cli;

namespace {

constexpr const char* kSignUsage =
    "usage: meshctl update manifest-sign --file stable.json --seed-file FILE [--pq-cli LATTIX]";
constexpr const char* kUpdateUsage = "usage: meshctl update {status|check|run|manifest-message|manifest-sign}";

// Returns only with a decoded manifest; a failed open or decode ends the process. The shape is not
// checked here, so callers run ValidateReleaseManifestShape before using the result.
release::ReleaseManifest readReleaseManifestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fatal("read release manifest: open " + path + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto m = release::decodeReleaseManifest(bytes);
  if (!m) fatal("decode release manifest: " + m.error().message());
  return *m;
}

int runManifestMessage(const std::vector<std::string>& args) {
  meshd::tools::FlagSet flags("update manifest-message", &std::cerr);
  std::string file;
  flags.Text("file", &file, "stable.json file");
  if (int rc = parseReleaseFlags(flags, args); rc >= 0) return rc;
  if (meshd::frame::trimSpace(file).empty())
    fatalUsage("manifest file is required", "usage: meshctl update manifest-message --file stable.json");
  const auto m = readReleaseManifestFile(file);
  // Checked before anything is written, so an invalid manifest leaves standard output empty.
  if (auto st = release::ValidateReleaseManifestShape(m); !st) fatal("release manifest invalid: " + st.error().message());
  // The newline is for output only. runManifestSign hashes the message without it, so anyone
  // hashing this output must drop the final newline to get the same digest.
  std::cout << release::CanonicalReleaseManifestMessage(m) << "\n";
  return 0;
}

int runManifestSign(const std::vector<std::string>& args) {
  meshd::tools::FlagSet flags("update manifest-sign", &std::cerr);
  // The default helper path is set before parsing, so --pq-cli replaces it.
  std::string file, seedFile, pqCLI = releaseDefaultPQCLI();
  flags.Text("file", &file, "stable.json file");
  flags.Text("seed-file", &seedFile, "ML-DSA seed file");
  flags.Text("pq-cli", &pqCLI, "lattix path");
  if (int rc = parseReleaseFlags(flags, args); rc >= 0) return rc;
  if (meshd::frame::trimSpace(file).empty()) fatalUsage("manifest file is required", kSignUsage);
  if (meshd::frame::trimSpace(seedFile).empty()) fatalUsage("seed file is required", kSignUsage);
  // The manifest must decode and pass the shape check before the seed file is read, so a bad
  // manifest never leads to loading the seed.
  const auto m = readReleaseManifestFile(file);
  if (auto st = release::ValidateReleaseManifestShape(m); !st) fatal("release manifest invalid: " + st.error().message());
  auto seed = release::readManifestSigningSeed(seedFile);
  if (!seed) fatal(seed.error().message());
  // What gets signed is the SHA3-256 digest of the canonical message, not the message itself. It
  // is passed as 32 raw bytes, not as hex text, and the view points into digest, which must stay
  // alive during the call.
  const auto digest = platform::crypto::sha3_256(release::CanonicalReleaseManifestMessage(m));
  auto sig = release::signManifestWithSeed(
      platform::Context(), pqCLI, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), *seed);
  if (!sig) fatal(sig.error().message());
  std::cout << *sig << "\n";
  return 0;
}

// check and run take the same flags and differ only in the mode handed to runUpdateFlow.
int runUpdateGate(const std::vector<std::string>& args, release::updateMode mode) {
  release::updateOptions opt;
  meshd::tools::FlagSet flags("update", &std::cerr);
  opt.PQCLI = releaseDefaultPQCLI();
  flags.Text("env", &opt.EnvFile, "updater env file");
  flags.Text("relay-env", &opt.RelayEnvFile, "relay runtime env file");
  flags.Text("policy", &opt.PolicyFile, "release policy JSON");
  flags.Text("peers", &opt.PeersFile, "relay peers JSON");
  flags.Text("manifest-url", &opt.ManifestURL, "stable release manifest URL");
  flags.Text("owner-pubkeys-file", &opt.OwnerPubkeysFile, "owner public keys JSON");
  flags.Text("pq-cli", &opt.PQCLI, "lattix path");
  if (int rc = parseReleaseFlags(flags, args); rc >= 0) return rc;
  // Kept apart from OwnerPubkeysFile, so the flow receives both the path given by flag and the
  // default one. These fields and Root are set after parsing and have no flag here.
  opt.DefaultOwnerKeysFile = releaseDefaultOwnerKeysFile();
  opt.Root = release::updateHostRoot();
  opt.CurrentBuildVersion =
      meshd::frame::BuildInfoFrom(meshd_stamp::kRevision, meshd_stamp::kBuildTime, {}).BuildVersion;
  auto result = release::runUpdateFlow(opt, mode);
  // Only an error from the flow gives status 1. Any result it returns is printed and exits 0, so a
  // caller has to read the JSON to learn the outcome.
  if (!result) fatal(result.error().message());
  printJSON(*result);
  return 0;
}

}  // namespace

int runUpdate(int argc, char** argv) {
  // With no subcommand, sub is empty and matches no branch, so the usage is printed with status 2.
  // argsAfter is still fine then: with argc 1 its loop starts at 2 and adds nothing.
  const std::string sub = argc >= 2 ? argv[1] : "";
  const auto rest = argsAfter(argc, argv, 2);
  if (sub == "run") return runUpdateGate(rest, release::updateMode::Run);
  if (sub == "check") return runUpdateGate(rest, release::updateMode::Check);
  // The node chosen as for every other node query of meshctl.
  if (sub == "status") return runRelayGet("update status", rest, "/network/relay/update/status");
  if (sub == "manifest-message") return runManifestMessage(rest);
  if (sub == "manifest-sign") return runManifestSign(rest);
  std::cerr << kUpdateUsage << "\n";
  return 2;
}

}  // namespace meshctl
