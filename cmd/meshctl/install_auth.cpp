// meshctl install-auth: the unsigned authorization for the owner to sign, and
// the check of a signed one.
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iostream>

#include "commands.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/text.h"
#include "meshd/release/install_auth.h"
#include "output.h"
#include "platform/crypto/digest.h"
#include "release_cli.h"

namespace meshctl {

namespace json = platform::json;
namespace release = meshd::release;
using namespace release_cli;

namespace {

constexpr const char* kInstallAuthUsage = "usage: meshctl install-auth {challenge|verify}";

// 24 bytes divide evenly into groups of three, so the nonce comes out as 32 base64url characters.
std::string installAuthNonce() {
  auto bytes = platform::crypto::randomBytes(24);
  if (!bytes) fatal("random nonce: " + bytes.error().message());
  return meshd::frame::encodeBase64URLRaw(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
}

// The inputs are validated first, then one struct is filled and printed twice: as JSON fields and
// as the canonical message. Both must come from the same struct, or the owner would sign something
// other than the fields shown.
int runInstallAuthChallenge(const std::vector<std::string>& args) {
  meshd::tools::FlagSet flags("install-auth challenge", &std::cerr);
  std::string domain, bootstrap, channel = "stable", ttlText = "8760h";
  flags.Text("domain", &domain, "relay domain");
  flags.Text("bootstrap-relay", &bootstrap, "existing bootstrap Relay HTTPS origin");
  flags.Text("channel", &channel, "release channel");
  flags.Text("ttl", &ttlText, "authorization TTL");
  // A result of zero or more ends the command with that exit code; a negative one means the flags
  // were parsed and work goes on.
  if (int rc = parseReleaseFlags(flags, args); rc >= 0) return rc;
  std::chrono::nanoseconds ttl{};
  if (!parseDurationFlag(flags, "ttl", ttlText, &ttl)) return 2;

  auto d = release::validateRelayDomain(domain);
  if (!d) fatal(d.error().message());
  auto origin = release::validateHTTPSOrigin(bootstrap, release::kBootstrapRelayLabel);
  if (!origin) fatal(origin.error().message());
  // Compares the origins returned by the two validators, not the raw flag texts.
  if (d->Origin == *origin) fatal("bootstrap Relay must be an existing different Relay");
  // Both bounds are inclusive: 60s and 87600h (3650 days) pass, 59s does not. The default of 8760h
  // is 365 days.
  if (ttl < std::chrono::minutes(1) || ttl > std::chrono::hours(87600))
    fatal("authorization TTL must be between one minute and ten years");

  // Issue time and lifetime are both cut to whole seconds, so the two stamps differ by exactly the
  // floored TTL: 90.7s gives 90 seconds. A TTL that passed the one-minute check cannot drop below
  // 60 here.
  const auto issued = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto expires = issued + std::chrono::floor<std::chrono::seconds>(ttl);
  release::InstallAuthorization a;
  a.Schema = std::string(release::kInstallAuthSchema);
  a.Service = "relay";
  a.AllowedPackage = "orvek-relay";
  a.Domain = d->Domain;
  a.BootstrapRelay = *origin;
  a.IssuedAt = release::formatRFC3339UTC(issued);
  a.ExpiresAt = release::formatRFC3339UTC(expires);
  a.Nonce = installAuthNonce();
  a.AllowedChannel = std::string(meshd::frame::trimSpace(channel));
  printJSON(json::Json::obj({{"authorization", release::installAuthorizationJSON(a)},
                             {"canonical_message", release::CanonicalInstallAuthMessage(a)}}));
  return 0;
}

// Reads the authorization, then the owner keys, then checks one against the other. Results are
// dereferenced right after their error checks, so this relies on fatal not returning.
int runInstallAuthVerify(const std::vector<std::string>& args) {
  meshd::tools::FlagSet flags("install-auth verify", &std::cerr);
  std::string file, pqCLI = releaseDefaultPQCLI(), ownerKeys = releaseDefaultOwnerKeysFile();
  flags.Text("file", &file, "authorization JSON file");
  flags.Text("pq-cli", &pqCLI, "lattix path");
  flags.Text("owner-pubkeys-file", &ownerKeys, "allowed owner public keys JSON");
  if (int rc = parseReleaseFlags(flags, args); rc >= 0) return rc;
  if (meshd::frame::trimSpace(file).empty())
    fatalUsage("auth file is required",
               "usage: meshctl install-auth verify --file AUTH.json [--pq-cli LATTIX] [--owner-pubkeys-file FILE]");
  std::ifstream in(file, std::ios::binary);
  if (!in) fatal("read auth file: open " + file + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto auth = release::decodeInstallAuthorization(bytes);
  if (!auth) fatal("decode auth file: " + auth.error().message());
  auto keys = release::readOwnerKeys(ownerKeys);
  if (!keys) fatal(keys.error().message());
  // The four seconds start after both files have been read, so they are spent on the verification
  // alone.
  const auto ctx = platform::Context().with_timeout(std::chrono::seconds(4));
  if (auto st = release::VerifyInstallAuthorization(ctx, *auth, *keys, pqCLI, std::chrono::system_clock::now()); !st)
    fatal("install authorization invalid: " + st.error().message());
  printJSON(json::Json::obj({{"domain", auth->Domain}, {"owner_wallet_id", auth->OwnerWalletID}, {"ok", true}}));
  return 0;
}

}  // namespace

// argv[1] selects the subcommand and the flags start at index 2. A missing or unknown subcommand
// prints the usage to stderr and returns 2.
int runInstallAuth(int argc, char** argv) {
  const std::string sub = argc >= 2 ? argv[1] : "";
  if (sub == "challenge") return runInstallAuthChallenge(argsAfter(argc, argv, 2));
  if (sub == "verify") return runInstallAuthVerify(argsAfter(argc, argv, 2));
  std::cerr << kInstallAuthUsage << "\n";
  return 2;
}

}  // namespace meshctl
