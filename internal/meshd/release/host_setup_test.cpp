/*
 * Exercises host setup at two levels: the text helpers for environment files, listen addresses and
 * root paths get literal inputs, while full setup runs work on a temporary directory that stands
 * for the host's root. The fixture seeds that directory with templates and a verifier link, and
 * tests change its options between runs, so a later run in a test sees the files an earlier one
 * wrote. Results are checked through the report, the file modes and the environment files parsed
 * back with the same helper that setup offers.
 */
#include "meshd/release/host_setup.h"

#include <gtest/gtest.h>

#include "meshd/release/install_auth.h"
#include "meshd/release/release_test_support.h"
#include "platform/json/writer.h"

namespace meshd::release {
namespace {

using testing::readAll;
using testing::fileMode;
using testing::Signer;
using testing::TempRoot;

// One input covers the awkward line forms: CRLF, an export prefix, escapes, a repeated key, an
// empty key, a bad escape and spaces around the equals sign. Parsing must read them, and updating
// must leave the lines it does not own in place.
TEST(SetupEnvironment, ParseAndUpdateKeepForeignLines) {
  const std::string old =
      "# node settings\r\n"
      "export FOO=1\n"
      "DB_HOST=\"/tmp/sock\"\n"
      "CUSTOM=\"a \\\"b\\\" \\\\ c\"\n"
      "DB_HOST=second\n"
      "=novalue\n"
      "BROKEN=\"unterminated \\q\"\n"
      "\n"
      "DB_PORT = 6543\n";
  auto parsed = parseSetupEnvironment(old);
  // DB_HOST appears twice, and the later line wins over "/tmp/sock".
  EXPECT_EQ(parsed["DB_HOST"], "second");
  EXPECT_EQ(parsed["CUSTOM"], "a \"b\" \\ c");
  // \q is not an accepted escape, so the value stays raw, with its quotes and backslash.
  EXPECT_EQ(parsed["BROKEN"], "\"unterminated \\q\"");
  EXPECT_EQ(parsed["DB_PORT"], "6543");
  // The export prefix is not stripped; it stays part of the key.
  EXPECT_EQ(parsed["export FOO"], "1");
  EXPECT_FALSE(parsed.contains(""));

  const std::string updated = updateSetupEnvironment(old, {{"DB_HOST", "h\"q\\"}, {"ZED", "z"}, {"APP_URL", "u"}});
  // The new DB_HOST takes the place of the first old line and the second is dropped, so no stale
  // duplicate can win at the next parse. Keys not found in the old text follow after a blank line
  // in sorted order, APP_URL before ZED. The CRLF ending becomes a plain newline.
  EXPECT_EQ(updated,
            "# node settings\n"
            "export FOO=1\n"
            "DB_HOST=\"h\\\"q\\\\\"\n"
            "CUSTOM=\"a \\\"b\\\" \\\\ c\"\n"
            "=novalue\n"
            "BROKEN=\"unterminated \\q\"\n"
            "\n"
            "DB_PORT = 6543\n"
            "\n"
            "APP_URL=\"u\"\n"
            "ZED=\"z\"\n");
  // Quoting and parsing must be inverses, or a value with a quote or backslash would change with
  // each run.
  EXPECT_EQ(parseSetupEnvironment(updated)["DB_HOST"], "h\"q\\");
  EXPECT_EQ(updateSetupEnvironment("", {{"A", "1"}}), "\nA=\"1\"\n");
  // Trailing blank lines are folded into one line end, which keeps the file from growing over
  // repeated runs.
  EXPECT_EQ(updateSetupEnvironment("X=1\n\n\n", {}), "X=1\n");
}

TEST(SetupEnvironment, LocalRuntimeOrigins) {
  struct Case {
    const char* listen;
    const char* origin;  // nullptr: error
  } cases[] = {
      {"0.0.0.0:9081", "http://127.0.0.1:9081"},
      {"[::]:9081", "http://[::1]:9081"},
      {"", "http://127.0.0.1:38982"},
      {":7000", "http://127.0.0.1:7000"},
      {"10.1.2.3:80", "http://10.1.2.3:80"},
      {"[fe80::1]:80", "http://[fe80::1]:80"},
      {"127.0.0.1:0", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"/run/meshd.sock", nullptr},
  };
  for (const auto& c : cases) {
    auto got = setupLocalRuntimeOrigin(c.listen);
    if (c.origin) {
      ASSERT_TRUE(got) << c.listen << ": " << got.error().message();
      EXPECT_EQ(*got, c.origin);
    } else {
      EXPECT_FALSE(got) << c.listen;
    }
  }
  // A numeric port out of range and text with no port at all have separate messages.
  EXPECT_EQ(setupLocalRuntimeOrigin("127.0.0.1:0").error().message(), "MESHD_LISTEN port must be between 1 and 65535");
  EXPECT_TRUE(setupLocalRuntimeOrigin("nohost").error().message().starts_with("MESHD_LISTEN must be a host:port address: "));
}

// Blank and "/" both mean the real root and become empty, so that joining with "/etc/x" yields no
// double slash. Other roots are made absolute and have their ".." resolved.
TEST(SetupEnvironment, Roots) {
  EXPECT_EQ(normalizeSetupRoot(" ").value(), "");
  EXPECT_EQ(normalizeSetupRoot("/").value(), "");
  EXPECT_EQ(normalizeSetupRoot("/tmp/a/../b/").value(), "/tmp/b");
  EXPECT_TRUE(normalizeSetupRoot("rel").value().starts_with("/"));
  EXPECT_EQ(setupPath("", "/etc/x"), "/etc/x");
  EXPECT_EQ(setupPath("/r", "/etc/x"), "/r/etc/x");
}

class HostSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("etc/orvek/relay/relay.env.example", "# template\nMESHD_LISTEN=0.0.0.0:9081\nKEEP_ME=\"yes\"\n");
    root.write("etc/orvek/relay/updater.env.example", "# updater template\nORVEK_RELAY_UPDATE_APPLY=1\n");
    std::filesystem::create_directories(root.at("usr/lib/orvek-relay"));
    // Signature checks run the lattix binary from inside the root, so the link must exist before a
    // test supplies an authorization.
    std::filesystem::create_symlink(LATTIX_BINARY_PATH, root.at("usr/lib/orvek-relay/lattix"));
    opt.Root = root.path();
    opt.Domain = "Relay.Example";
    opt.BootstrapRelay = "https://boot.example/";
  }
  std::string config(const std::string& name) { return root.at("etc/orvek/relay/" + name); }

  // A signed authorization for the options' domain and its key list.
  void writeCredentials(TempRoot& src, const std::string& domain = "relay.example") {
    InstallAuthorization a;
    a.Schema = "orvek.install-authorization.v1";
    a.Service = "relay";
    a.Domain = domain;
    a.BootstrapRelay = "https://boot.example";
    a.IssuedAt = "2026-01-01T00:00:00Z";
    a.ExpiresAt = "2099-01-01T00:00:00Z";
    a.Nonce = "nonce-1";
    a.AllowedChannel = "stable";
    a.AllowedPackage = "orvek-relay";
    a.OwnerPubkey = owner.publicKeyHex;
    // The id must be derived from the same public key, because verification recomputes it and
    // refuses a mismatch.
    a.OwnerWalletID = walletIDOfTransportKey(owner.publicKeyHex);
    a.SignatureAlgorithm = "ML-DSA-65";
    a.CryptoProfile = "qor-pq-v1";
    // Signing comes after the fields of the canonical text are set; changing one of them later,
    // such as Domain or Nonce, would invalidate the signature.
    a.Signature = owner.signDigestOf(CanonicalInstallAuthMessage(a));
    wallet = a.OwnerWalletID;
    // The sources go to a directory outside the setup root, so finding them under the root proves
    // that setup installed them.
    opt.InstallAuthFile = src.write("auth.json", platform::json::dump(installAuthorizationJSON(a)).value());
    opt.OwnerPublicKeysFile = src.write("owners.json", "[\"" + owner.publicKeyHex + "\"]");
    opt.ReleaseOwnerPublicKeysFile = src.write("release-owners.json", "{\"keys\": []}");
    opt.NodeSigningKeyFile = src.write("node.pem", "node key bytes\n");
    opt.OwnerSigningKeyFile = src.write("owner.pem", "owner key bytes\n");
  }

  TempRoot root;
  relaySetupOptions opt;
  Signer owner;
  std::string wallet;
};

// A first run without credentials is a success with status "blocked": directories, environment
// files and the peers file are still created, and the report lists what the operator has to
// supply.
TEST_F(HostSetup, EmptyRootIsBlockedWithEveryCredentialMissing) {
  auto report = setupRelayNode(opt);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->Status, "blocked");
  EXPECT_FALSE(report->ServicesCanStart);
  EXPECT_EQ(report->MissingRequirements,
            (std::vector<std::string>{"install_authorization", "owner_public_keys", "release_owner_public_keys",
                                      "node_signing_key", "owner_signing_key"}));
  EXPECT_EQ(report->EnvFile, config("relay.env"));
  for (const char* dir : {"etc/orvek/relay", "var/lib/orvek/relay", "var/log/orvek/relay"})
    EXPECT_TRUE(std::filesystem::is_directory(root.at(dir))) << dir;
  // The environment files can hold the database password, hence owner-only access; the peers file
  // may be read by the group.
  EXPECT_EQ(fileMode(config("relay.env")), 0600u);
  EXPECT_EQ(fileMode(config("updater.env")), 0600u);
  EXPECT_EQ(fileMode(config("peers.json")), 0640u);

  const std::string env = readAll(config("relay.env"));
  // The template text must survive unchanged at the top, with the generated settings after it.
  EXPECT_TRUE(env.starts_with("# template\nMESHD_LISTEN=0.0.0.0:9081\nKEEP_ME=\"yes\"\n")) << env;
  auto parsed = parseSetupEnvironment(env);
  EXPECT_EQ(parsed["RELAY_PUBLIC_URL"], "https://relay.example");
  EXPECT_EQ(parsed["KNOWN_PEERS"], "https://boot.example");
  EXPECT_EQ(parsed["RELAY_NODE_NAME"], "relay");
  EXPECT_EQ(parsed["RELAY_NODE_LOCAL_READINESS_URL"], "http://127.0.0.1:9081/readyz");
  // Paths written into the file omit the temporary root, since they are meant for the host itself;
  // the report's EnvFile above includes it.
  EXPECT_EQ(parsed["RELAY_NODE_PRIVATE_KEY_FILE"], "/etc/orvek/relay/node-signing-key.pem");
  EXPECT_EQ(parsed["DB_HOST"], "/var/run/postgresql");
  EXPECT_EQ(parsed["DB_PORT"], "5432");
  EXPECT_EQ(parsed["DB_NAME"], "orvek_relay");
  EXPECT_EQ(parsed["DB_PASS"], "");
  // With no authorization there is no owner to record, so the key is absent rather than empty.
  EXPECT_FALSE(parsed.contains("RELAY_NODE_OWNER_WALLET_ID"));
  EXPECT_FALSE(parsed.contains("RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH"));

  auto updater = parseSetupEnvironment(readAll(config("updater.env")));
  EXPECT_EQ(updater["ORVEK_RELAY_UPDATE_APPLY"], "1");
  EXPECT_EQ(updater["ORVEK_RELAY_UPDATE_LOCAL_HEALTH_URL"], "http://127.0.0.1:9081/deploy/readyz");
  EXPECT_EQ(updater["ORVEK_RELAY_UPDATE_OWNER_PUBKEYS_FILE"], "/etc/orvek/relay/release-owner-public-keys.json");
  EXPECT_EQ(readAll(config("peers.json")),
            "{\n  \"schema\": \"orvek.relay.peers.v1\",\n  \"self\": \"https://relay.example\",\n"
            "  \"peers\": [\n    \"https://boot.example\"\n  ],\n"
            "  \"quorum\": {\n    \"mode\": \"all\",\n    \"min_ready\": 1\n  }\n}\n");
}

TEST_F(HostSetup, SecondRunKeepsDatabaseSettingsUnlessFlagsAreGiven) {
  ASSERT_TRUE(setupRelayNode(opt));
  const std::string env = readAll(config("relay.env"));
  // The first run already wrote DB_PORT as 5432, so this appended line makes a duplicate. The next
  // run must read 7777 as the last value, keep it and write it back as a single line.
  root.write("etc/orvek/relay/relay.env", env + "DB_PORT=\"7777\"\nDB_NAME=\"custom\"\nMY_LINE=1\n");
  ASSERT_TRUE(setupRelayNode(opt));
  std::string again = readAll(config("relay.env"));
  auto parsed = parseSetupEnvironment(again);
  EXPECT_EQ(parsed["DB_PORT"], "7777");
  EXPECT_EQ(parsed["DB_NAME"], "custom");
  EXPECT_NE(again.find("MY_LINE=1\n"), std::string::npos);
  size_t ports = 0;
  for (size_t p = again.find("DB_PORT="); p != std::string::npos; p = again.find("DB_PORT=", p + 1)) ++ports;
  EXPECT_EQ(ports, 1u);

  // The option alone is not enough; the Set flag marks it as given and lets it replace 7777.
  opt.DatabasePort = "6432";
  opt.DatabasePortSet = true;
  ASSERT_TRUE(setupRelayNode(opt));
  EXPECT_EQ(parseSetupEnvironment(readAll(config("relay.env")))["DB_PORT"], "6432");

  opt.DatabasePort = "64x";
  EXPECT_EQ(setupRelayNode(opt).error().message(), "db-port must be numeric");
}

// One line end, CRLF included, is stripped from the password, while a line break inside it is an
// error. The quote and backslash must come through the environment file's escaping intact.
TEST_F(HostSetup, PasswordFiles) {
  TempRoot src;
  struct Case {
    const char* content;
    const char* error;
  } cases[] = {
      {"pa\"ss\\word\r\n", nullptr},
      {"two\nlines\n", "db password file must contain one line"},
  };
  for (const auto& c : cases) {
    opt.DatabasePasswordFile = src.write("pw", c.content);
    auto r = setupRelayNode(opt);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(parseSetupEnvironment(readAll(config("relay.env")))["DB_PASS"], "pa\"ss\\word");
    }
  }
}

// Walks the life of installed credentials: first install, identical rerun, clash, forced
// replacement, and a run that names none of them.
TEST_F(HostSetup, CompleteCredentialsMakeTheHostReady) {
  TempRoot src;
  writeCredentials(src);
  auto report = setupRelayNode(opt);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->Status, "ready");
  EXPECT_TRUE(report->MissingRequirements.empty());
  EXPECT_EQ(fileMode(config("install-authorization.json")), 0640u);
  EXPECT_EQ(fileMode(config("node-signing-key.pem")), 0600u);
  EXPECT_EQ(readAll(config("node-signing-key.pem")), "node key bytes\n");
  EXPECT_EQ(parseSetupEnvironment(readAll(config("relay.env")))["RELAY_NODE_OWNER_WALLET_ID"], wallet);
  // The JSON report keeps the key with an empty array when nothing is missing.
  EXPECT_EQ(setupReportJSON(*report).find("missing_requirements")->size(), 0u);

  // The same files again are accepted; a different key only with --force.
  ASSERT_TRUE(setupRelayNode(opt));
  opt.NodeSigningKeyFile = src.write("node2.pem", "another key\n");
  auto clash = setupRelayNode(opt);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), config("node-signing-key.pem") + " already exists with different contents; use --force");
  opt.Force = true;
  ASSERT_TRUE(setupRelayNode(opt));
  EXPECT_EQ(readAll(config("node-signing-key.pem")), "another key\n");

  // Installed credentials stay in place for runs that do not name them.
  relaySetupOptions bare;
  bare.Root = opt.Root;
  bare.Domain = opt.Domain;
  bare.BootstrapRelay = opt.BootstrapRelay;
  EXPECT_EQ(setupRelayNode(bare)->Status, "ready");
}

// The first half has a correctly signed authorization for another domain; the second has the right
// domain but an owner list without the signing key.
TEST_F(HostSetup, AuthorizationFailures) {
  TempRoot src;
  writeCredentials(src, "other.example");
  auto r = setupRelayNode(opt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "install authorization domain does not match --domain");
  // The domain check fails after the file has been copied, so a failed run can leave it behind.
  // The second half therefore starts from a fresh root.
  EXPECT_TRUE(std::filesystem::exists(config("install-authorization.json")));

  TempRoot fresh;
  opt.Root = fresh.path();
  fresh.write("etc/orvek/relay/relay.env.example", "# template\n");
  fresh.write("etc/orvek/relay/updater.env.example", "# updater template\n");
  std::filesystem::create_directories(fresh.at("usr/lib/orvek-relay"));
  std::filesystem::create_symlink(LATTIX_BINARY_PATH, fresh.at("usr/lib/orvek-relay/lattix"));
  writeCredentials(src);
  // Only the list differs here; the authorization itself is still signed by the fixture's owner.
  opt.OwnerPublicKeysFile = src.write("owners-other.json", "[\"" + Signer('5').publicKeyHex + "\"]");
  r = setupRelayNode(opt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "install authorization invalid: install authorization owner_pubkey is not in allowed owner key list");
}

// The updater file may name another release key file, and setup must honour that path both in the
// missing list and when rewriting the file.
TEST_F(HostSetup, ReleaseTrustStoreNamedInTheUpdaterFile) {
  root.write("etc/orvek/relay/updater.env", "ORVEK_RELAY_UPDATE_OWNER_PUBKEYS_FILE=\"/srv/release-keys.json\"\n");
  root.write("srv/release-keys.json", "[]");
  auto r = setupRelayNode(opt);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::count(r->MissingRequirements.begin(), r->MissingRequirements.end(), "release_owner_public_keys"), 0);
  EXPECT_EQ(parseSetupEnvironment(readAll(config("updater.env")))["ORVEK_RELAY_UPDATE_OWNER_PUBKEYS_FILE"],
            "/srv/release-keys.json");

  // The owner key list does not count as the release trust store, even though the named file
  // exists.
  root.write("etc/orvek/relay/updater.env",
             "ORVEK_RELAY_UPDATE_OWNER_PUBKEYS_FILE=\"/etc/orvek/relay/owner-public-keys.json\"\n");
  root.write("etc/orvek/relay/owner-public-keys.json", "[]");
  r = setupRelayNode(opt);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::count(r->MissingRequirements.begin(), r->MissingRequirements.end(), "release_owner_public_keys"), 1);
}

TEST_F(HostSetup, DomainAndOriginRules) {
  // Matches the fixture's own domain once that is lowercased, so the node would bootstrap from
  // itself.
  opt.BootstrapRelay = "https://relay.example";
  EXPECT_EQ(setupRelayNode(opt).error().message(), "bootstrap Relay must be an existing different Relay");
  opt.BootstrapRelay = "http://boot.example";
  EXPECT_EQ(setupRelayNode(opt).error().message(), "bootstrap Relay must be an HTTPS origin");
  // The bootstrap origin is still the bad http one, so this also shows that the domain is checked
  // first.
  opt.Domain = "localhost";
  EXPECT_EQ(setupRelayNode(opt).error().message(), "domain must be a DNS FQDN");
}

}  // namespace
}  // namespace meshd::release
