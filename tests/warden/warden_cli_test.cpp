// warden's one-shot commands as a new user runs them: the help text before
// any configuration, the identity line, the configuration and key errors,
// and the challenge proof written from the token file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "warden_harness.h"

namespace meshd_test {
namespace {

// Runs the built warden as a child process and checks its exit status, standard output and failure
// line for the commands that end on their own. A test makes a WardenDir, writes a deterministic
// key into it, builds the environment with validConfig and passes both to runWarden. Success cases
// parse the printed JSON or the proof file and compare it with ids and signatures worked out
// independently by the harness. Failure cases compare the text that failureText takes from
// standard error. Nothing is inherited from the environment of the test run, so a setting reaches
// warden only through the Env map.
const std::string kOwner = "OwnerWallet0123456789abcdefABCDE";  // 32 letters and digits
// Has no trailing slash, because cases append "///" or "/x" to it and compare the result with this
// exact text.
const std::string kBase = "https://node-a.example:8443/relay";

// A valid configuration around the node key of the directory.
Env validConfig(const WardenDir& dir, const KeyFile& key, const Env& extra = {}) {
  // The owner, URL and key settings are laid over the harness defaults for PATH, HOME, TMPDIR and
  // the two challenge files.
  Env e = dir.env({{"RELAY_NODE_OWNER_WALLET_ID", kOwner},
                   {"RELAY_NODE_BASE_URL", kBase},
                   {"RELAY_NODE_BOOTSTRAP_URLS", "https://relay-1.example"},
                   {"RELAY_NODE_PRIVATE_KEY_FILE", key.path}});
  for (const auto& [k, v] : extra) {
    // The marker removes the variable altogether. An empty string would still be passed as NAME=,
    // which is a different input from an absent variable, and the fallback cases need it absent.
    if (v == "<unset>") {
      e.erase(k);
    } else {
      e[k] = v;
    }
  }
  return e;
}

// The environment here sets the token and proof paths, yet the text must still show the /var/lib
// defaults: help prints the built-in values, not the ones in effect.
TEST(WardenHelp, PrintsUsageAndKeysWithDefaultsBeforeReadingAnything) {
  WardenDir dir("help");
  for (const char* flag : {"--help", "-h"}) {
    // No configuration and no key file at all.
    RunResult r = runWarden({flag}, dir.env());
    EXPECT_EQ(r.exit, 0) << flag << r.err;
    EXPECT_TRUE(r.out.starts_with("usage: warden [run|identity|challenge|onboard]\n")) << r.out;
    for (const char* line :
         {"RELAY_NODE_OWNER_WALLET_ID", "RELAY_NODE_BASE_URL", "RELAY_NODE_BOOTSTRAP_URLS",
          "RELAY_NODE_PROTOCOL_VERSION        default 3",
          "RELAY_NODE_CRYPTO_PROFILE          default qor-pq-v1",
          "default /etc/orvek/relay/node-signing-key.pem", "default /etc/orvek/relay/owner-signing-key.pem",
          "default /var/lib/orvek/relay/node-challenge-token",
          "default /var/lib/orvek/relay/node-challenge.json", "default http://127.0.0.1:38982/readyz",
          "RELAY_NODE_HEARTBEAT_INTERVAL      default 60s", "RELAY_NODE_HTTP_TIMEOUT            default 10s",
          "CREDENTIALS_DIRECTORY"})
      EXPECT_NE(r.out.find(line), std::string::npos) << flag << " lacks " << line;
    EXPECT_EQ(r.err, "") << flag;
  }
}

// The words after the command are expected to be ignored, so "identity extra words" must behave as
// plain identity.
TEST(WardenIdentity, PrintsOneLineWithTheKeysInOrderAndTheDerivedNodeID) {
  WardenDir dir("identity");
  const KeyFile key = writeKeyFile(dir.path("node.pem"), 0x41);
  RunResult r = runWarden({"identity", "extra", "words"}, validConfig(dir, key));
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("\n"));
  // The first newline is also the last character, which rules out a second line as well as a
  // missing line end.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  // keyOrder sorts the keys by their position in the raw text, so this checks the written order
  // and not the order in which the parser holds them.
  EXPECT_EQ(keyOrder(r.out),
            (std::vector<std::string>{"node_id", "node_wallet_id", "sign_pubkey", "node_type",
                                      "owner_wallet_id", "base_url", "protocol_version", "crypto_profile"}));
  auto doc = platform::json::parse(r.out);
  ASSERT_TRUE(doc);
  const std::string nodeID = expectedNodeID(kBase, key.walletID, kOwner);
  EXPECT_EQ(doc->find("node_id")->as_string(), nodeID);
  // "node-" is 5 characters and the id keeps 24 characters of the hash: 5 + 24 = 29.
  EXPECT_EQ(nodeID.size(), 29u);
  EXPECT_EQ(doc->find("node_wallet_id")->as_string(), key.walletID);
  EXPECT_EQ(doc->find("sign_pubkey")->as_string(), key.publicKey);
  // An ML-DSA-65 public key has 1952 bytes. That is 650 groups of three, giving 2600 characters,
  // and two bytes over, giving 3 more without padding: 2603.
  EXPECT_EQ(doc->find("sign_pubkey")->as_string().size(), 2603u);
  EXPECT_EQ(doc->find("node_type")->as_string(), "relay");
  EXPECT_EQ(doc->find("owner_wallet_id")->as_string(), kOwner);
  EXPECT_EQ(doc->find("base_url")->as_string(), kBase);
  EXPECT_EQ(doc->find("protocol_version")->as_string(), "3");
  EXPECT_EQ(doc->find("crypto_profile")->as_string(), "qor-pq-v1");
  // The empty prefix matches every name, so no temporary file at all may remain after the run.
  EXPECT_TRUE(filesStartingWith(dir.tmp(), "").empty());
}

// Values that load: each gives the identity, with the base URL it names.
TEST(WardenIdentity, AcceptedConfigurationsAndWhereTheKeyComesFrom) {
  WardenDir dir("accepted");
  const KeyFile key = writeKeyFile(dir.path("node.pem"), 0x42);
  std::filesystem::create_directories(dir.path("creds"));
  // A different seed byte gives a different wallet id, so the printed node_wallet_id tells which
  // of the two key files was read.
  const KeyFile credKey = writeKeyFile(dir.path("creds/relay-node-key.pem"), 0x43, "seed");
  // baseURL and wallet hold what must be printed, not what was set; they differ from the defaults
  // where a case changes the URL or the source of the key.
  struct Case {
    const char* name;
    Env extra;
    std::string baseURL;
    std::string wallet;
  } cases[] = {
      {"interval of exactly 10s", {{"RELAY_NODE_HEARTBEAT_INTERVAL", "10s"}}, kBase, key.walletID},
      {"interval of exactly 600s", {{"RELAY_NODE_HEARTBEAT_INTERVAL", "600s"}}, kBase, key.walletID},
      {"interval of 10m", {{"RELAY_NODE_HEARTBEAT_INTERVAL", "10m"}}, kBase, key.walletID},
      {"interval as bare seconds", {{"RELAY_NODE_HEARTBEAT_INTERVAL", "60"}}, kBase, key.walletID},
      {"timeout of 1m", {{"RELAY_NODE_HTTP_TIMEOUT", "1m"}}, kBase, key.walletID},
      {"timeout of 1s", {{"RELAY_NODE_HTTP_TIMEOUT", "1s"}}, kBase, key.walletID},
      {"owner id with spaces around",
       {{"RELAY_NODE_OWNER_WALLET_ID", "  " + kOwner + " "}},
       kBase,
       key.walletID},
      {"trailing slashes dropped", {{"RELAY_NODE_BASE_URL", kBase + "///"}}, kBase, key.walletID},
      {"upper-case scheme",
       {{"RELAY_NODE_BASE_URL", "HTTPS://node-a.example"}},
       "HTTPS://node-a.example",
       key.walletID},
      {"public URL as the fallback",
       {{"RELAY_NODE_BASE_URL", "<unset>"}, {"RELAY_PUBLIC_URL", "https://public.example/"}},
       "https://public.example",
       key.walletID},
      {"known peers as the fallback",
       {{"RELAY_NODE_BOOTSTRAP_URLS", "<unset>"}, {"KNOWN_PEERS", "https://peer.example"}},
       kBase,
       key.walletID},
      {"bootstrap list with one usable URL",
       {{"RELAY_NODE_BOOTSTRAP_URLS", " https://r.example/ ,http://r.example,https://r.example"}},
       kBase,
       key.walletID},
      {"credentials directory wins over the key setting",
       {{"CREDENTIALS_DIRECTORY", dir.path("creds")}},
       kBase,
       credKey.walletID},
      {"matching expected values",
       {{"RELAY_NODE_WALLET_ID", key.walletID},
        {"RELAY_NODE_SIGN_PUBKEY", key.publicKey},
        {"RELAY_NODE_ID", expectedNodeID(kBase, key.walletID, kOwner)}},
       kBase,
       key.walletID},
  };
  // The assertions on the exit status and the parse end the whole test at the first case that
  // fails them, since the lookups below need a parsed document.
  for (const auto& c : cases) {
    RunResult r = runWarden({"identity"}, validConfig(dir, key, c.extra));
    ASSERT_EQ(r.exit, 0) << c.name << ": " << r.err;
    auto doc = platform::json::parse(r.out);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->find("base_url")->as_string(), c.baseURL) << c.name;
    EXPECT_EQ(doc->find("node_wallet_id")->as_string(), c.wallet) << c.name;
    // The id is computed from the printed base URL. With kBase + "///" as the setting it must
    // therefore equal the id of plain kBase.
    EXPECT_EQ(doc->find("node_id")->as_string(), expectedNodeID(c.baseURL, c.wallet, kOwner)) << c.name;
  }
  // "<", ">" and "&" are printed as they are.
  const std::string query = "https://node-a.example/p?x=1&y=<z>";
  RunResult raw = runWarden({"identity"}, validConfig(dir, key, {{"RELAY_NODE_BASE_URL", query}}));
  EXPECT_NE(raw.out.find("\"base_url\":\"" + query + "\""), std::string::npos) << raw.out;
  // A path segment more is another node; trailing slashes are not.
  RunResult longer = runWarden({"identity"}, validConfig(dir, key, {{"RELAY_NODE_BASE_URL", kBase + "/x"}}));
  EXPECT_NE(longer.out.find(expectedNodeID(kBase + "/x", key.walletID, kOwner)), std::string::npos);
}

TEST(WardenIdentity, ConfigurationAndCrossCheckErrorsGiveTheirTexts) {
  WardenDir dir("config_errors");
  const KeyFile key = writeKeyFile(dir.path("node.pem"), 0x44);
  // Rewrites the key in the standard alphabet. 1952 bytes leave two over after the groups of
  // three, so exactly one "=" completes the padding. The bytes are the same, yet the case expects
  // a mismatch: the setting has to be given in the unpadded base64url form.
  const std::string standardBase64 = [&] {
    std::string s = key.publicKey;
    for (char& ch : s) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    return s + "=";
  }();
  const std::string owner = "RELAY_NODE_OWNER_WALLET_ID must be 32 ASCII alphanumeric characters";
  const std::string base = "RELAY_NODE_BASE_URL must be an https URL";
  const std::string boot = "RELAY_NODE_BOOTSTRAP_URLS must contain at least one https URL";
  const std::string interval = "RELAY_NODE_HEARTBEAT_INTERVAL must be between 10s and 10m";
  const std::string timeout = "RELAY_NODE_HTTP_TIMEOUT must be between 1s and 1m";
  // Cases that leave out args run identity. The last case pairs an unknown command with a bad
  // timeout and expects the timeout text, which fixes the order: configuration is checked before
  // the command name.
  struct Case {
    const char* name;
    Env extra;
    std::string error;
    std::vector<std::string> args = {"identity"};
  } cases[] = {
      {"owner id of 31 characters", {{"RELAY_NODE_OWNER_WALLET_ID", kOwner.substr(1)}}, owner},
      {"owner id of 33 characters", {{"RELAY_NODE_OWNER_WALLET_ID", kOwner + "x"}}, owner},
      {"owner id with a hyphen", {{"RELAY_NODE_OWNER_WALLET_ID", "-" + kOwner.substr(1)}}, owner},
      {"owner id missing", {{"RELAY_NODE_OWNER_WALLET_ID", "<unset>"}}, owner},
      {"http base URL", {{"RELAY_NODE_BASE_URL", "http://node-a.example"}}, base},
      {"base URL with user information", {{"RELAY_NODE_BASE_URL", "https://me@node-a.example"}}, base},
      {"base URL without a host", {{"RELAY_NODE_BASE_URL", "https:///path"}}, base},
      {"no bootstrap URL", {{"RELAY_NODE_BOOTSTRAP_URLS", "http://relay.example"}}, boot},
      {"set bootstrap list does not fall back",
       {{"RELAY_NODE_BOOTSTRAP_URLS", "ftp://x"}, {"KNOWN_PEERS", "https://peer.example"}},
       boot},
      {"interval of 9s", {{"RELAY_NODE_HEARTBEAT_INTERVAL", "9s"}}, interval},
      {"interval of 601s", {{"RELAY_NODE_HEARTBEAT_INTERVAL", "601s"}}, interval},
      {"interval of zero", {{"RELAY_NODE_HEARTBEAT_INTERVAL", "0"}}, interval},
      {"negative interval", {{"RELAY_NODE_HEARTBEAT_INTERVAL", "-1m"}}, interval},
      {"interval that is a word", {{"RELAY_NODE_HEARTBEAT_INTERVAL", "soon"}}, interval},
      {"timeout of 999ms", {{"RELAY_NODE_HTTP_TIMEOUT", "999ms"}}, timeout},
      {"timeout of 61s", {{"RELAY_NODE_HTTP_TIMEOUT", "61"}}, timeout},
      {"node wallet of another key",
       {{"RELAY_NODE_WALLET_ID", kOwner}},
       "RELAY_NODE_WALLET_ID does not match the private key"},
      {"public key in standard base64",
       {{"RELAY_NODE_SIGN_PUBKEY", standardBase64}},
       "RELAY_NODE_SIGN_PUBKEY does not match the private key"},
      {"RELAY_NODE_ID that does not match",
       {{"RELAY_NODE_ID", "node-000000000000000000000000"}},
       "RELAY_NODE_ID does not match the canonical node identity"},
      {"unknown command", {}, "usage: warden [run|identity|challenge|onboard]", {"status"}},
      {"an option in the place of the command",
       {},
       "usage: warden [run|identity|challenge|onboard]",
       {"--verbose"}},
      {"unknown command with a broken configuration",
       {{"RELAY_NODE_HTTP_TIMEOUT", "0s"}},
       timeout,
       {"status"}},
  };
  // These are non-fatal checks, so one wrong text does not hide the cases after it. The whole
  // message is compared, and standard output must stay empty on failure.
  for (const auto& c : cases) {
    RunResult r = runWarden(c.args, validConfig(dir, key, c.extra));
    EXPECT_EQ(r.exit, 1) << c.name;
    EXPECT_EQ(failureText(r.err), c.error) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// Emptying the search path does not stop warden itself from starting, because the harness spawns
// it by its full path; only its own search for openssl is affected.
TEST(WardenIdentity, KeyErrorsAreReadPublicKeyErrors) {
  WardenDir dir("key_errors");
  const KeyFile key = writeKeyFile(dir.path("node.pem"), 0x45);
  const std::string missing = dir.path("absent.pem");
  struct Case {
    const char* name;
    Env extra;
    std::string error;
  } cases[] = {
      {"missing key file",
       {{"RELAY_NODE_PRIVATE_KEY_FILE", missing}},
       "read ML-DSA public key: openssl failed: Could not open file or uri for loading private key from " +
           missing},
      {"openssl without ML-DSA",
       {{"OPENSSL_STANDIN_FAULT", "unsupported"}},
       "read ML-DSA public key: openssl failed: Could not read key from " + key.path},
      {"a public key of another shape",
       {{"OPENSSL_STANDIN_FAULT", "garbage"}},
       "OpenSSL key is not a valid ML-DSA-65 SubjectPublicKeyInfo"},
      {"no openssl on the search path",
       {{"PATH", "/nonexistent"}},
       "read ML-DSA public key: openssl failed: "},
  };
  for (const auto& c : cases) {
    RunResult r = runWarden({"identity"}, validConfig(dir, key, c.extra));
    EXPECT_EQ(r.exit, 1) << c.name;
    EXPECT_TRUE(failureText(r.err).starts_with(c.error)) << c.name << ": " << r.err;
    // An expected text that ends in ": " is a prefix whose remainder is left open, as in the case
    // without openssl. The other cases go on to the exact comparison, which would fail if more of
    // openssl's output were appended.
    if (c.error.ends_with(": ")) continue;
    EXPECT_EQ(failureText(r.err), c.error) << c.name << " (one line of openssl's error only)";
  }
}

TEST(WardenIdentity, AHungOpensslEndsWithTheDeadlineOrTheSignal) {
  WardenDir dir("hung");
  const KeyFile key = writeKeyFile(dir.path("node.pem"), 0x47);
  const std::string mark = dir.path("hung");
  const Env env =
      validConfig(dir, key, {{"OPENSSL_STANDIN_FAULT", "hang"}, {"OPENSSL_STANDIN_HANG_MARK", mark}});
  // Started directly because runWarden would block until the exit and leave no moment to send the
  // signal.
  WardenProcess interrupted({"identity"}, env);
  // Waits up to 400 × 25 ms = 10 s. A signal sent before the mark exists could reach warden before
  // it waits on openssl, and the test would then cover another path.
  for (int i = 0; i < 400 && !std::filesystem::exists(mark); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(std::filesystem::exists(mark));
  interrupted.signal(SIGTERM);
  // Status 1 means that warden handled the signal and exited by itself. Death by SIGTERM would be
  // reported as 128 + 15 = 143, and a process still running after 5 s as -1.
  EXPECT_EQ(interrupted.wait(std::chrono::seconds(5)), 1);
  EXPECT_EQ(failureText(interrupted.err()), "read ML-DSA public key: context canceled") << interrupted.err();

  const auto start = std::chrono::steady_clock::now();
  RunResult r = runWarden({"identity"}, env);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(failureText(r.err), "read ML-DSA public key: context deadline exceeded") << r.err;
  // The lower bound shows that the run really waited for a deadline instead of failing at once.
  // The upper bound comes from runWarden, which kills the process after 60 s and returns -1,
  // failing the exit check above.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

// Gives each test a fresh directory with a key in place; the token and proof files are left to the
// test.
class WardenChallenge : public ::testing::Test {
 protected:
  WardenChallenge() : dir_("challenge"), key_(writeKeyFile(dir_.path("node.pem"), 0x46)) {}
  RunResult challenge(const Env& extra = {}) {
    return runWarden({"challenge"}, validConfig(dir_, key_, extra));
  }
  // Must stay declared before key_: members are initialised in declaration order, and writing the
  // key needs the directory to exist.
  WardenDir dir_;
  KeyFile key_;
};

TEST_F(WardenChallenge, WritesTheProofOfTheLowerCaseTokenByRename) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = token;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The temporary stream closes at the end of the statement, so the token is on disk before warden
  // starts.
  std::ofstream(dir_.tokenFile()) << upper << "\n";
  // An old proof, kept under a second name: a rename leaves that one as it was.
  std::ofstream(dir_.proofFile()) << "old\n";
  std::filesystem::create_hard_link(dir_.proofFile(), dir_.path("state-old-proof"));

  RunResult r = challenge();
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Both names share one inode. Truncating and rewriting the proof in place would show the new
  // content here too.
  EXPECT_EQ(readWholeFile(dir_.path("state-old-proof")), "old\n");

  const std::string proof = readWholeFile(dir_.proofFile());
  ASSERT_TRUE(proof.ends_with("}\n")) << proof;
  EXPECT_EQ(proof.find('\n'), proof.size() - 1);
  EXPECT_EQ(keyOrder(proof), (std::vector<std::string>{"target_type", "target_id", "owner_wallet_id",
                                                       "challenge_token", "signature"}));
  auto doc = platform::json::parse(proof);
  ASSERT_TRUE(doc);
  const std::string nodeID = expectedNodeID(kBase, key_.walletID, kOwner);
  EXPECT_EQ(doc->find("target_type")->as_string(), "node");
  EXPECT_EQ(doc->find("target_id")->as_string(), nodeID);
  EXPECT_EQ(doc->find("owner_wallet_id")->as_string(), kOwner);
  EXPECT_EQ(doc->find("challenge_token")->as_string(), token);
  // An ML-DSA-65 signature has 3309 bytes, which is 1103 full groups of three, so 1103 × 4 = 4412
  // characters with nothing left to pad.
  EXPECT_EQ(doc->find("signature")->as_string().size(), 4412u);
  // The signed document is rebuilt from the expected values, without the signature field. A proof
  // that prints the right fields but signs other ones fails here.
  EXPECT_TRUE(signatureVerifies(Json::obj({{"challenge_token", token},
                                           {"owner_wallet_id", kOwner},
                                           {"target_id", nodeID},
                                           {"target_type", "node"}}),
                                doc->find("signature")->as_string(), key_.pk));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.proofFile().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits: read and write for the
  // owner, read for the group, nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Neither the temporary proof in the state directory nor the signing message in TMPDIR may
  // outlive a successful run.
  EXPECT_TRUE(filesStartingWith(dir_.path("state"), ".node-challenge-").empty());
  EXPECT_TRUE(filesStartingWith(dir_.tmp(), "orvek-relay-signing-message-").empty());
}

TEST_F(WardenChallenge, BadTokensAndFailedSignaturesLeaveTheOldProof) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string tokenForm = "node challenge token must be 48 hexadecimal characters";
  const std::string fileForm = "invalid node challenge token file";
  // place receives the path and not a stream, so that a case can put a directory there. The 257
  // bytes are the 48 token characters plus 209 spaces, and they must give the file error although
  // the token itself is well formed.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;
    std::string error;
    Env extra = {};
  } cases[] = {
      {"47 characters", [&](const std::string& p) { std::ofstream(p) << token.substr(1) << "\n"; },
       tokenForm},
      {"not hexadecimal", [&](const std::string& p) { std::ofstream(p) << "g" << token.substr(1); },
       tokenForm},
      {"empty file", [&](const std::string& p) { std::ofstream{p}; }, fileForm},
      {"257 bytes", [&](const std::string& p) { std::ofstream(p) << token << std::string(209, ' '); },
       fileForm},
      {"a directory", [&](const std::string& p) { std::filesystem::create_directory(p); }, fileForm},
      {"signature of the wrong size",
       [&](const std::string& p) { std::ofstream(p) << token; },
       "OpenSSL ML-DSA-65 signature has an unexpected size",
       {{"OPENSSL_STANDIN_FAULT", "short"}}},
  };
  for (const auto& c : cases) {
    // The previous case may have left a directory under this name, which opening a stream could
    // not replace; remove_all clears both kinds.
    std::filesystem::remove_all(dir_.tokenFile());
    c.place(dir_.tokenFile());
    // The old proof is written again for each case, so a proof replaced by one case cannot affect
    // the check of the next.
    std::ofstream(dir_.proofFile(), std::ios::trunc) << "old\n";
    RunResult r = challenge(c.extra);
    EXPECT_EQ(r.exit, 1) << c.name;
    EXPECT_EQ(failureText(r.err), c.error) << c.name << ": " << r.err;
    // Holds for the signature fault as well, where the token is good and the failure comes late:
    // the proof may be replaced only once a complete signature exists.
    EXPECT_EQ(readWholeFile(dir_.proofFile()), "old\n") << c.name;
    EXPECT_TRUE(filesStartingWith(dir_.path("state"), ".node-challenge-").empty()) << c.name;
    EXPECT_TRUE(filesStartingWith(dir_.tmp(), "orvek-relay-signing-message-").empty()) << c.name;
  }
  // A proof directory that does not exist fails the write, not the signing.
  std::filesystem::remove_all(dir_.tokenFile());
  // The token is valid and no fault is set, so the missing directory is the one thing left to
  // fail.
  std::ofstream(dir_.tokenFile()) << token;
  RunResult r = challenge({{"RELAY_NODE_CHALLENGE_FILE", dir_.path("absent/proof.json")}});
  EXPECT_EQ(r.exit, 1);
  // Looks for the directory name alone, leaving the rest of the wording open.
  EXPECT_NE(failureText(r.err).find("absent"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace meshd_test
