// The release commands as an operator runs them: the built meshctl with
// stand-ins for apt-get first on PATH and every host path under a temporary root.
#include <gtest/gtest.h>
#include <unistd.h>

#include "meshd/release/install_auth.h"
#include "meshd/release/release_manifest.h"
#include "meshd/release/release_test_support.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/https_stub.h"

namespace meshd::release {
namespace {

namespace json = platform::json;
using testing::Answer;
using testing::ProgramRun;
using testing::readAll;
using testing::RouteServer;
using testing::runProgram;
using testing::Signer;
using testing::TempRoot;

// Runs the built binary and returns its exit status, stdout and stderr; env adds settings for that
// one run.
ProgramRun meshctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return runProgram(MESHCTL_BINARY_PATH, args, env);
}

// Text that does not parse gives a default Json instead of an error, so the tests check the exit
// status before they look at members.
json::Json parsed(const std::string& text) { return json::parse(text).value_or(json::Json()); }

// Walks the whole signing path: challenge prints an unsigned authorization with its canonical
// message, the test fills in the owner's fields and signs, and verify checks the files. The input
// is written with capitals and a closing slash to show that challenge stores the normalised forms.
TEST(MeshctlInstallAuth, ChallengeSignVerify) {
  ProgramRun challenge =
      meshctl({"install-auth", "challenge", "--domain", "Relay.Example", "--bootstrap-relay", "https://boot.example/"});
  ASSERT_EQ(challenge.status, 0) << challenge.err;
  const json::Json doc = parsed(challenge.out);
  const json::Json& a = *doc.find("authorization");
  EXPECT_EQ(a.find("domain")->as_string(), "relay.example");
  EXPECT_EQ(a.find("bootstrap_relay")->as_string(), "https://boot.example");
  EXPECT_EQ(a.find("nonce")->as_string().size(), 32u);
  const std::string canonical = doc.find("canonical_message")->as_string();
  EXPECT_TRUE(canonical.starts_with("OrvekInstallAuthV1|service=relay|domain=relay.example|"));
  EXPECT_TRUE(canonical.ends_with("|allowed_version="));
  auto issued = parseRFC3339(a.find("issued_at")->as_string());
  auto expires = parseRFC3339(a.find("expires_at")->as_string());
  ASSERT_TRUE(issued && expires);
  // Without --ttl the authorization lasts 365 days: 365 * 24 = 8760 hours.
  EXPECT_EQ(*expires - *issued, std::chrono::hours(8760));
  EXPECT_TRUE(a.find("expires_at")->as_string().ends_with("Z"));

  Signer owner;
  auto auth = decodeInstallAuthorization(json::dump(a).value()).value();
  // The record read back must give the message that challenge printed. The owner fields set below
  // are not part of that message, so they can be filled in after the challenge without changing
  // what is signed.
  EXPECT_EQ(CanonicalInstallAuthMessage(auth), canonical);
  auth.OwnerPubkey = owner.publicKeyHex;
  auth.OwnerWalletID = walletIDOfTransportKey(owner.publicKeyHex);
  auth.SignatureAlgorithm = "ML-DSA-65";
  auth.CryptoProfile = "qor-pq-v1";
  auth.Signature = owner.signDigestOf(canonical);
  TempRoot dir;
  const std::string keys = dir.write("owners.json", "{\"keys\": [\"" + owner.publicKeyHex + "\"]}");
  const std::string file = dir.write("auth.json", json::dump(installAuthorizationJSON(auth)).value());
  ProgramRun ok = meshctl({"install-auth", "verify", "--file", file, "--pq-cli", LATTIX_BINARY_PATH,
                           "--owner-pubkeys-file", keys});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(parsed(ok.out), json::Json::obj({{"domain", "relay.example"},
                                             {"owner_wallet_id", auth.OwnerWalletID},
                                             {"ok", true}}));

  // Picks a letter that surely differs from the present one, since the nonce differs from run to
  // run and a fixed replacement could leave it unchanged.
  auth.Nonce[5] = auth.Nonce[5] == 'A' ? 'B' : 'A';
  const std::string tampered = dir.write("tampered.json", json::dump(installAuthorizationJSON(auth)).value());
  ProgramRun bad = meshctl({"install-auth", "verify", "--file", tampered, "--pq-cli", LATTIX_BINARY_PATH,
                            "--owner-pubkeys-file", keys});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "ERROR: install authorization invalid: install authorization signature is invalid\n");
  // A refused authorization prints nothing on stdout, so a script reading it cannot mistake the
  // output for a result.
  EXPECT_EQ(bad.out, "");

  EXPECT_EQ(meshctl({"install-auth", "verify"}).err,
            "ERROR: auth file is required\n"
            "usage: meshctl install-auth verify --file AUTH.json [--pq-cli LATTIX] [--owner-pubkeys-file FILE]\n");
  // Status 2 marks a wrong command line, such as a missing subcommand or an unknown flag, while a
  // rule broken by valid flags gives 1. Asking for help is a success.
  EXPECT_EQ(meshctl({"install-auth"}).status, 2);
  EXPECT_EQ(meshctl({"install-auth", "verify", "--nope"}).status, 2);
  EXPECT_EQ(meshctl({"install-auth", "verify", "--help"}).status, 0);
}

// The lifetime limits are inclusive: 1m and 87600h (ten years of 365 days) pass, 59s and 87601h do
// not. A duration that cannot be read is a command line error with status 2, unlike one that is
// out of range.
TEST(MeshctlInstallAuth, ChallengeRules) {
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string err;
  } cases[] = {
      {{"--ttl", "59s"}, 1, "ERROR: authorization TTL must be between one minute and ten years\n"},
      {{"--ttl", "87601h"}, 1, "ERROR: authorization TTL must be between one minute and ten years\n"},
      {{"--ttl", "1m"}, 0, ""},
      {{"--ttl", "87600h"}, 0, ""},
      {{"--ttl", "ten"}, 2, ""},
      {{"--domain", "localhost"}, 1, "ERROR: domain must be a DNS FQDN\n"},
      {{"--domain", "10.0.0.1"}, 1, "ERROR: domain must be a DNS FQDN\n"},
      {{"--domain", "relay.example:443"}, 1, "ERROR: domain must be a DNS FQDN\n"},
      {{"--domain", "https://relay.example"}, 1, "ERROR: domain must be a DNS FQDN\n"},
      {{"--bootstrap-relay", "https://relay.example"}, 1, "ERROR: bootstrap Relay must be an existing different Relay\n"},
      {{"--bootstrap-relay", "HTTPS://Relay.example"}, 0, ""},
      {{"--bootstrap-relay", "http://boot.example"}, 1, "ERROR: bootstrap Relay must be an HTTPS origin\n"},
      {{"--bootstrap-relay", "https://u@boot.example"}, 1, "ERROR: bootstrap Relay must be an HTTPS origin\n"},
      {{"--bootstrap-relay", "https://boot.example/x"}, 1, "ERROR: bootstrap Relay must be an HTTPS origin\n"},
      {{"--bootstrap-relay", "https://boot.example/?a=1"}, 1, "ERROR: bootstrap Relay must be an HTTPS origin\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"install-auth", "challenge", "--domain", "relay.example", "--bootstrap-relay",
                                     "https://boot.example"};
    // The case's flags follow the good defaults, and the later value of a repeated flag wins, so
    // an entry lists only what it changes.
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ProgramRun r = meshctl(args);
    EXPECT_EQ(r.status, c.status) << c.flags.back() << ": " << r.err;
    // The text is compared for rule failures only; the entry with status 2 leaves its expected
    // text empty and is judged by the status.
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.err) << c.flags.back();
    }
  }
}

// Runs setup twice on the same root. The first run has no credentials and still succeeds, writing
// its files and reporting "blocked"; the second brings the files and reaches "ready". Being
// incomplete is thus a reported state and not an error, as long as --activate is not given.
TEST(MeshctlSetup, BlockedThenReady) {
  TempRoot root;
  root.write("etc/orvek/relay/relay.env.example", "# shipped\nMESHD_LISTEN=127.0.0.1:9081\n");
  // An operator's file that exists before setup; its foreign setting and its note must survive at
  // the top of the result.
  root.write("etc/orvek/relay/relay.env", "FOREIGN=\"kept\"\n# note\n");
  ProgramRun first = meshctl({"setup", "init", "--root", root.path(), "--domain", "relay.example",
                              "--bootstrap-relay", "https://boot.example"});
  ASSERT_EQ(first.status, 0) << first.err;
  const json::Json report = parsed(first.out);
  EXPECT_EQ(report.find("status")->as_string(), "blocked");
  // Five requirements are open, and the second run passes five files.
  EXPECT_EQ(report.find("missing_requirements")->size(), 5u);
  // The two env files are for their owner alone, while peers.json can also be read by its group.
  EXPECT_EQ(testing::fileMode(root.at("etc/orvek/relay/relay.env")), 0600u);
  EXPECT_EQ(testing::fileMode(root.at("etc/orvek/relay/updater.env")), 0600u);
  EXPECT_EQ(testing::fileMode(root.at("etc/orvek/relay/peers.json")), 0640u);
  EXPECT_TRUE(readAll(root.at("etc/orvek/relay/relay.env")).starts_with("FOREIGN=\"kept\"\n# note\n"));
  // Keys sorted in the report.
  EXPECT_LT(first.out.find("\"bootstrap_relay\""), first.out.find("\"status\""));

  Signer owner;
  // IssuedAt is left empty, and the second run still ends in "ready", so setup does not insist on
  // that field.
  InstallAuthorization a;
  a.Schema = "orvek.install-authorization.v1";
  a.Service = "relay";
  a.Domain = "relay.example";
  a.BootstrapRelay = "https://boot.example";
  a.ExpiresAt = "2099-01-01T00:00:00Z";
  a.Nonce = "n";
  a.AllowedChannel = "stable";
  a.AllowedPackage = "orvek-relay";
  a.OwnerPubkey = owner.publicKeyHex;
  a.SignatureAlgorithm = "ML-DSA-65";
  a.CryptoProfile = "qor-pq-v1";
  // Signed after the fields above are set, because the message is built from them.
  a.Signature = owner.signDigestOf(CanonicalInstallAuthMessage(a));
  TempRoot src;
  std::filesystem::create_directories(root.at("usr/lib/orvek-relay"));
  // Setup looks for lattix at its installed place under the root, so the real binary is linked
  // there for checking the signature.
  std::filesystem::create_symlink(LATTIX_BINARY_PATH, root.at("usr/lib/orvek-relay/lattix"));
  ProgramRun second = meshctl(
      {"setup", "init", "--root", root.path(), "--domain", "relay.example", "--bootstrap-relay", "https://boot.example",
       "--install-auth-file", src.write("a.json", json::dump(installAuthorizationJSON(a)).value()),
       "--owner-pubkeys-file", src.write("o.json", "[\"" + owner.publicKeyHex + "\"]"),
       "--release-owner-pubkeys-file", src.write("r.json", "[]"),
       "--node-signing-key-file", src.write("n.pem", "n"),
       "--owner-signing-key-file", src.write("w.pem", "w")});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(parsed(second.out).find("status")->as_string(), "ready");
  EXPECT_EQ(parsed(second.out).find("services_can_start")->as_bool(), true);

  EXPECT_EQ(meshctl({"setup"}).status, 2);
  // The bootstrap relay is asked for its state before the clash of --root with --activate is
  // reported: this call breaks that rule too, yet the unreachable relay is the error shown. The
  // activation test below has a relay that answers and so gets the other error.
  ProgramRun activate = meshctl({"setup", "init", "--root", root.path(), "--domain", "relay.example",
                                 "--bootstrap-relay", "https://127.0.0.1:1", "--activate"});
  EXPECT_EQ(activate.status, 1);
  EXPECT_TRUE(activate.err.starts_with("ERROR: read bootstrap system state: ")) << activate.err;
}

// The credentials of a complete host for relay.example joining through bootstrap.
std::vector<std::string> completeCredentials(TempRoot& src, const Signer& owner, const std::string& bootstrap) {
  // The record names the caller's bootstrap address, which is known only once the stub server
  // runs, so it is built and signed here for each use.
  InstallAuthorization a;
  a.Schema = "orvek.install-authorization.v1";
  a.Service = "relay";
  a.Domain = "relay.example";
  a.BootstrapRelay = bootstrap;
  a.ExpiresAt = "2099-01-01T00:00:00Z";
  a.Nonce = "n";
  a.AllowedChannel = "stable";
  a.AllowedPackage = "orvek-relay";
  a.OwnerPubkey = owner.publicKeyHex;
  a.SignatureAlgorithm = "ML-DSA-65";
  a.CryptoProfile = "qor-pq-v1";
  a.Signature = owner.signDigestOf(CanonicalInstallAuthMessage(a));
  // Returned as flag and value pairs, ready to be appended to a setup command line.
  return {"--install-auth-file", src.write("a.json", json::dump(installAuthorizationJSON(a)).value()),
          "--owner-pubkeys-file", src.write("o.json", "[\"" + owner.publicKeyHex + "\"]"),
          "--release-owner-pubkeys-file", src.write("r.json", "[]"),
          "--node-signing-key-file", src.write("n.pem", "n"),
          "--owner-signing-key-file", src.write("w.pem", "w")};
}

// Runs activation against an HTTPS stub that plays the bootstrap relay. The order of the runs
// matters: the first two must fail without storing credentials, otherwise the run meant to be
// incomplete would find them on the host; the last two use the complete set.
TEST(MeshctlSetup, ActivateRecordsTheSettingsHashAndReconfiguresThePackage) {
  if (::geteuid() != 0) GTEST_SKIP() << "--activate needs root";
  TempRoot root, src, caDir;
  meshd_test::ThrowawayCA ca;
  ASSERT_TRUE(ca.make(caDir.at("ca")));
  meshd_test::HTTPSStub bootstrap(ca);
  std::string state = R"({"status": "active", "settings_hash": ")" + std::string(64, 'A') + "\"}";
  // Guards state, which the stub's handler reads while the test swaps it between runs.
  std::mutex mu;
  bootstrap.handle([&](const meshd_test::StubRequest&) {
    std::lock_guard lock(mu);
    return meshd_test::StubAnswer{200, state};
  });
  bootstrap.start();
  std::filesystem::create_directories(root.at("usr/lib/orvek-relay"));
  std::filesystem::create_symlink(LATTIX_BINARY_PATH, root.at("usr/lib/orvek-relay/lattix"));
  const std::string log = root.at("dpkg.log");
  root.write("bin/dpkg-reconfigure", "#!/bin/sh\necho \"$*\" >> " + log + "\necho configured\n");
  ::chmod(root.at("bin/dpkg-reconfigure").c_str(), 0755);
  const std::vector<std::string> env = {
      "ORVEK_RELAY_HOST_ROOT=" + root.path(), "ORVEK_RELAY_TEST_CA_FILE=" + ca.caFile(),
      "PATH=" + root.at("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  std::vector<std::string> args = {"setup", "init", "--domain", "relay.example", "--bootstrap-relay",
                                   bootstrap.baseURL(), "--activate"};
  const auto creds = completeCredentials(src, Signer(), bootstrap.baseURL());

  {
    std::lock_guard lock(mu);
    // The hash has a valid form here, so only the status can cause the refusal.
    state = R"({"status": "bootstrap", "settings_hash": ")" + std::string(64, 'a') + "\"}";
  }
  std::vector<std::string> withCreds = args;
  withCreds.insert(withCreds.end(), creds.begin(), creds.end());
  ProgramRun notActive = meshctl(withCreds, env);
  EXPECT_EQ(notActive.status, 1);
  EXPECT_EQ(notActive.err, "ERROR: bootstrap system state is not active or has an invalid settings hash\n");
  // The relay's state is checked before anything is installed: the credentials were complete, yet
  // the authorization was not copied to the host.
  EXPECT_FALSE(std::filesystem::exists(root.at("etc/orvek/relay/install-authorization.json")));

  {
    std::lock_guard lock(mu);
    state = R"({"status": "active", "settings_hash": ")" + std::string(64, 'A') + "\"}";
  }
  // The relay is active now, but the credential flags are missing, so activation stops at the
  // completeness check.
  ProgramRun incomplete = meshctl(args, env);
  EXPECT_EQ(incomplete.status, 1);
  EXPECT_EQ(incomplete.err,
            "ERROR: setup is incomplete; provide every required authorization and signing file before --activate\n");

  ProgramRun done = meshctl(withCreds, env);
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_TRUE(parsed(done.out).find("activated")->as_bool());
  // One line means that the package was reconfigured once, by the successful run alone, and
  // without prompts.
  EXPECT_EQ(readAll(log), "--frontend=noninteractive orvek-relay\n");
  // The tool's output goes to stderr, which leaves stdout as a single JSON report that can be
  // parsed.
  EXPECT_NE(done.err.find("configured"), std::string::npos);
  // The relay sent the hash as 64 capital A; it is stored in lower case, as 64 small a.
  EXPECT_NE(readAll(root.at("etc/orvek/relay/relay.env"))
                .find("RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH=\"" + std::string(64, 'a') + "\""),
            std::string::npos);

  std::vector<std::string> withRoot = withCreds;
  withRoot.insert(withRoot.end(), {"--root", root.path()});
  ProgramRun rootFlag = meshctl(withRoot, env);
  EXPECT_EQ(rootFlag.status, 1);
  EXPECT_EQ(rootFlag.err, "ERROR: --activate cannot be used with --root\n");
}

// A release served on loopback: manifest, package, one peer relay before this
// node in the rollout order, and the node's readiness.
class MeshctlUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    debBytes = "!<arch>\nverified package bytes\n";
    manifest.Schema = "orvek.relay.release.v1";
    manifest.Service = "relay";
    manifest.Channel = "stable";
    manifest.Version = "9.0.0";
    manifest.Commit = "c0ffee";
    manifest.Deb.Path = "pool/orvek-relay_9.0.0.deb";
    manifest.Deb.SHA256 = platform::crypto::sha256Hex(debBytes);
    manifest.ProtocolVersion = "3";
    manifest.SchemaVersion = "77";
    manifest.MigrationMode = "online";

    // The first entry is not a usable key. It must not stop the search, since the valid owner key
    // follows it.
    root.write("etc/orvek/relay/release-owner-public-keys.json", "[\"zz-not-a-key\", \"" + owner.publicKeyHex + "\"]");
    // Discovery is off, so the peers come from peers.json alone. Plain http is allowed for the
    // loopback servers, and the short wait and poll times let the predecessor case end after about
    // two seconds.
    std::string updater =
        "ORVEK_RELAY_UPDATE_DISCOVER_PEERS=0\n"
        "ORVEK_RELAY_UPDATE_ALLOW_LOOPBACK_HTTP=1\n"
        "ORVEK_RELAY_UPDATE_MANIFEST_URL=" + releases.url("/relay/stable.json") + "\n"
        "ORVEK_RELAY_UPDATE_OWNER_PUBKEYS_FILE=/etc/orvek/relay/release-owner-public-keys.json\n"
        "ORVEK_RELAY_UPDATE_LOCAL_HEALTH_URL=" + node.url("/deploy/readyz") + "\n"
        "ORVEK_RELAY_UPDATE_ROLLOUT_WAIT_TIMEOUT=2s\n"
        "ORVEK_RELAY_UPDATE_ROLLOUT_POLL_INTERVAL=1s\n";
    // The source line is set just for root, and RunInstallsTheVerifiedPackage looks for the
    // resulting list file under the same condition.
    if (::geteuid() == 0)
      updater += "ORVEK_RELAY_UPDATE_APT_SOURCE=\"deb [signed-by=/usr/share/keyrings/orvek.gpg] https://apt.example stable main\"\n";
    root.write("etc/orvek/relay/updater.env", updater);
    // The order of the list is the rollout order: the peer stands before this node, which makes it
    // the one predecessor to wait for.
    root.write("etc/orvek/relay/peers.json",
               "{\"self\": \"https://relay-b.example\", \"peers\": [\"" + peer.url() +
                   "\", \"https://relay-b.example\"], \"quorum\": {\"min_ready\": 1}}");
    const std::string log = root.at("apt.log");
    // Logs each call with its DEBIAN_FRONTEND value. For "install -y --only-upgrade FILE" the
    // fourth argument is the package, and it is copied aside because the command deletes its
    // download before the test can look at it.
    root.write("bin/apt-get",
               "#!/bin/sh\necho \"DEBIAN_FRONTEND=$DEBIAN_FRONTEND $*\" >> " + log +
                   "\nif [ \"$1\" = install ]; then cp \"$4\" " + log + ".installed; fi\n");
    ::chmod(root.at("bin/apt-get").c_str(), 0755);
    env = {"ORVEK_RELAY_HOST_ROOT=" + root.path(), "LATTIX_PATH=" LATTIX_BINARY_PATH,
           "PATH=" + root.at("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};

    node.set("/deploy/readyz", {200, R"({"ok": true})"});
    // The peer already runs the new version and is healthy, so by default this node may go next.
    // The version is nested under "build" here; the refusal case below uses the flat form.
    peer.set("/version", {200, R"({"build": {"build_version": "9.0.0"}})"});
    peer.set("/healthz", {200, R"({"ok": true})"});
  }

  // Signs the manifest with meshctl manifest-sign and serves it.
  void publish() {
    // The steps build on each other: the signature covers the canonical message, the served body
    // contains the signature, and the peer reports the digest of that body. Changing the order
    // would publish a digest that matches nothing.
    const std::string file = root.write("work/stable.json", json::dump(releaseManifestJSON(manifest)).value());
    const std::string seed = root.write("work/seed.json", "{\"seed_hex\": \"" + owner.seedHex + "\"}");
    ProgramRun message = meshctl({"update", "manifest-message", "--file", file});
    ASSERT_EQ(message.status, 0) << message.err;
    // The signing command works on the same text, so this also checks that the command and the
    // library agree on it.
    EXPECT_EQ(message.out, CanonicalReleaseManifestMessage(manifest) + "\n");
    ProgramRun sign = meshctl({"update", "manifest-sign", "--file", file, "--seed-file", seed, "--pq-cli", LATTIX_BINARY_PATH});
    ASSERT_EQ(sign.status, 0) << sign.err;
    // Cuts off the last character of the output, the line end, so that it does not become part of
    // the signature.
    manifest.Signature = std::string(platform::json::Json(sign.out).as_string().substr(0, sign.out.size() - 1));
    body = json::dump(releaseManifestJSON(manifest)).value();
    // Acts as a server with one fixed ETag: a client that sends it back gets a 304 without a body
    // and has to use its cache.
    releases.decide("/relay/stable.json", [this](const platform::http::Request& r) {
      if (r.headers.get("If-None-Match") == "\"r1\"") return Answer{304, "", {}};
      return Answer{200, body, {{"ETag", "\"r1\""}}};
    });
    // The digest is taken over the served bytes including the signature, so peers agree on the
    // exact document and not just on the version.
    peer.set("/network/relay/update/status",
             {200, "{\"manifest_sha256\": \"" + platform::crypto::sha256Hex(body) + "\", \"manifest_version\": \"9.0.0\"}"});
  }

  TempRoot root;
  RouteServer releases, peer, node;
  Signer owner;
  ReleaseManifest manifest;
  std::string debBytes, body;
  std::vector<std::string> env;
};

// The first check downloads the manifest and fills the cache; the second is answered with a 304
// and works from the cached body. Both must verify the signature and report the same digest, so a
// cached manifest gets no shortcut.
TEST_F(MeshctlUpdate, CheckVerifiesTheSignatureAndReusesTheCache) {
  publish();
  ProgramRun first = meshctl({"update", "check"}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  const json::Json a = parsed(first.out);
  EXPECT_EQ(a.find("action")->as_string(), "check");
  EXPECT_TRUE(a.find("signature_verified")->as_bool());
  EXPECT_TRUE(a.find("update_available")->as_bool());
  // The report hides the signature, while the digest below still covers the original bytes that
  // contain it.
  EXPECT_EQ(a.find("manifest")->find("signature")->as_string(), "redacted");
  EXPECT_EQ(a.find("manifest_sha256")->as_string(), platform::crypto::sha256Hex(body));
  // The member is absent, not false, when the manifest was downloaded.
  EXPECT_FALSE(a.contains("manifest_not_modified"));
  EXPECT_TRUE(std::filesystem::exists(root.at("var/lib/orvek/relay/update-manifest-cache.json")));

  ProgramRun second = meshctl({"update", "check"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  const json::Json b = parsed(second.out);
  EXPECT_TRUE(b.find("manifest_not_modified")->as_bool());
  EXPECT_EQ(b.find("manifest_sha256")->as_string(), a.find("manifest_sha256")->as_string());
  EXPECT_TRUE(b.find("signature_verified")->as_bool());
  // A check changes nothing on the host: apt was not called, although an update is available.
  EXPECT_FALSE(std::filesystem::exists(root.at("apt.log")));
}

TEST_F(MeshctlUpdate, RunInstallsTheVerifiedPackage) {
  publish();
  // The package path is resolved against the manifest's address: /relay/stable.json and
  // pool/orvek-relay_9.0.0.deb give /relay/pool/orvek-relay_9.0.0.deb.
  releases.set("/relay/pool/orvek-relay_9.0.0.deb", {200, debBytes});
  ProgramRun run = meshctl({"update", "run"}, env);
  ASSERT_EQ(run.status, 0) << run.err;
  const json::Json r = parsed(run.out);
  EXPECT_EQ(r.find("action")->as_string(), "updated");
  EXPECT_EQ(r.find("healthcheck_url")->as_string(), node.url("/deploy/readyz"));
  // The node itself is listed second and is not counted, which leaves the one peer before it.
  EXPECT_EQ(r.find("rollout_predecessors")->size(), 1u);
  const std::string log = readAll(root.at("apt.log"));
  // The package index is refreshed first, then the downloaded file is installed by its path, so
  // apt gets the bytes whose digest was checked. With --only-upgrade it does not add the package
  // to a host that lacks it.
  EXPECT_TRUE(log.starts_with("DEBIAN_FRONTEND=noninteractive update\n"
                              "DEBIAN_FRONTEND=noninteractive install -y --only-upgrade " + root.path() +
                              "/var/lib/orvek/relay/"))
      << log;
  EXPECT_EQ(readAll(root.at("apt.log.installed")), debBytes);
  if (::geteuid() == 0) {
    EXPECT_EQ(readAll(root.at("etc/apt/sources.list.d/orvek-relay.list")),
              "deb [signed-by=/usr/share/keyrings/orvek.gpg] https://apt.example stable main\n");
  }
  // The downloaded file does not outlive the run.
  for (const auto& e : std::filesystem::directory_iterator(root.at("var/lib/orvek/relay")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".orvek-relay-deb-")) << e.path();
}

// Everything is valid except for the one thing that a case spoils, so the error shows which check
// stopped the run. The cases share one fixture and thus one cache and one apt log.
TEST_F(MeshctlUpdate, RefusalsNeverReachApt) {
  struct Case {
    const char* name;
    std::function<void(MeshctlUpdate&)> arrange;
    std::string error;
  } cases[] = {
      {"package of another digest",
       [](MeshctlUpdate& t) { t.releases.set("/relay/pool/orvek-relay_9.0.0.deb", {200, "tampered"}); },
       "ERROR: deb sha256 mismatch: got " + platform::crypto::sha256Hex("tampered") + ", want "},
      {"disagreeing peer",
       [](MeshctlUpdate& t) {
         t.peer.set("/network/relay/update/status", {200, R"({"manifest_sha256": "0000", "manifest_version": "9.0.0"})"});
       },
       "ERROR: peer release agreement failed: "},
      {"predecessor on the old version",
       [](MeshctlUpdate& t) { t.peer.set("/version", {200, R"({"build_version": "8.9.9"})"}); },
       "ERROR: rollout predecessors did not reach version 9.0.0 before timeout\n"},
  };
  for (const auto& c : cases) {
    // Publishing again restores the peer's status and the line below restores the package, which
    // undoes the first two cases. The peer's /version is not restored, so the case that changes it
    // has to stay last.
    publish();
    releases.set("/relay/pool/orvek-relay_9.0.0.deb", {200, debBytes});
    c.arrange(*this);
    ProgramRun run = meshctl({"update", "run"}, env);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_TRUE(run.err.starts_with(c.error)) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    // The log is not cleared between cases, so an apt call in one case would also fail those after
    // it.
    EXPECT_FALSE(std::filesystem::exists(root.at("apt.log"))) << c.name;
  }
}

// Turning the signature requirement off relaxes checking but not installing: an unsigned manifest
// passes check with a warning, and run still refuses it.
TEST_F(MeshctlUpdate, UnsignedManifestsAreNeverInstalled) {
  // publish is not called, so the signature is still empty. The peer is given the digest of this
  // unsigned body, otherwise the check would fail on peer agreement.
  body = json::dump(releaseManifestJSON(manifest)).value();
  releases.set("/relay/stable.json", {200, body});
  releases.set("/relay/pool/orvek-relay_9.0.0.deb", {200, debBytes});
  peer.set("/network/relay/update/status", {200, "{\"manifest_sha256\": \"" + platform::crypto::sha256Hex(body) + "\"}"});
  std::vector<std::string> relaxed = env;
  relaxed.push_back("ORVEK_RELAY_UPDATE_REQUIRE_SIGNATURE=no");
  ProgramRun check = meshctl({"update", "check"}, relaxed);
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_FALSE(parsed(check.out).find("signature_verified")->as_bool());
  EXPECT_EQ(parsed(check.out).find("warnings")->as_array().at(0).as_string(),
            "release manifest is unsigned and signature verification is disabled");
  ProgramRun run = meshctl({"update", "run"}, relaxed);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ERROR: release manifest signature must be verified before installing\n");
  EXPECT_FALSE(std::filesystem::exists(root.at("apt.log")));

  // A present signature is checked even when none is required.
  manifest.Signature = Signer('2').signDigestOf(CanonicalReleaseManifestMessage(manifest));
  body = json::dump(releaseManifestJSON(manifest)).value();
  releases.set("/relay/stable.json", {200, body});
  // The signature is well formed but comes from a key that is not listed. The peer still reports
  // the digest of the earlier body, so the signature error also shows that signatures are checked
  // before peer agreement.
  ProgramRun forged = meshctl({"update", "check"}, relaxed);
  EXPECT_EQ(forged.status, 1);
  EXPECT_EQ(forged.err, "ERROR: release manifest signature invalid: release manifest signature is invalid\n");

  // Plain http is refused without the loopback test setting.
  std::vector<std::string> strict = env;
  // The environment wins over updater.env, which sets the same name to 1.
  strict.push_back("ORVEK_RELAY_UPDATE_ALLOW_LOOPBACK_HTTP=0");
  EXPECT_TRUE(meshctl({"update", "check"}, strict).err.starts_with("ERROR: release manifest URL must be https: "));
  EXPECT_EQ(meshctl({"update"}).status, 2);
}

}  // namespace
}  // namespace meshd::release

namespace meshd::release {
namespace {

// Shows which settings turn a stop into something milder: the apply switch ends a run early with
// success, and the partial rollout policy turns a failed agreement into a warning, provided enough
// peers agree.
TEST_F(MeshctlUpdate, PoliciesDecideWhatAFailedAgreementAndTheApplySwitchDo) {
  publish();
  std::vector<std::string> noApply = env;
  noApply.push_back("ORVEK_RELAY_UPDATE_APPLY=no");
  ProgramRun held = meshctl({"update", "run"}, noApply);
  ASSERT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(parsed(held.out).find("action")->as_string(), "no_apply_policy");
  // The switch is honoured before the peers are asked, so a held run sends them no status request.
  EXPECT_EQ(peer.count("/network/relay/update/status"), 0);

  // One of two peers disagrees; the quorum of one is met under a partial rollout.
  RouteServer other;
  other.set("/network/relay/update/status", {200, R"({"manifest_sha256": "ffff"})"});
  root.write("etc/orvek/relay/peers.json",
             "{\"self\": \"https://relay-b.example\", \"peers\": [\"" + peer.url() + "\", \"" + other.url() +
                 "\", \"https://relay-b.example\"], \"quorum\": {\"min_ready\": 1}}");
  // Without a policy file one disagreeing peer is enough to fail, even though the quorum of one is
  // met.
  ProgramRun strict = meshctl({"update", "check"}, env);
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(strict.err, "ERROR: peer release agreement failed: " + other.url() + ": release manifest mismatch\n");
  // Agreement now needs just the quorum. One of the two peers agrees and min_ready is 1, so the
  // check passes and the mismatch becomes a warning; both peers are still listed in the report.
  root.write("etc/orvek/relay/release-policy.json", R"({"allow_partial_rollout": true})");
  ProgramRun partial = meshctl({"update", "check"}, env);
  ASSERT_EQ(partial.status, 0) << partial.err;
  const json::Json r = parsed(partial.out);
  EXPECT_EQ(r.find("peer_statuses")->size(), 2u);
  EXPECT_EQ(r.find("warnings")->as_array().at(0).as_string(),
            "peer release agreement failed: " + other.url() + ": release manifest mismatch");
  // The policy's minimum of 2 takes precedence over the quorum of 1 in peers.json. One agreeing
  // peer no longer suffices, so the check fails again despite the partial rollout.
  root.write("etc/orvek/relay/release-policy.json", R"({"allow_partial_rollout": true, "min_ready_peers": 2})");
  EXPECT_EQ(meshctl({"update", "check"}, env).status, 1);
}

}  // namespace
}  // namespace meshd::release
