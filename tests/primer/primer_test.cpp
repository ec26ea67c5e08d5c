// primer run as an operator runs it: the built program with lattix, the
// quillkey stand-in and the harness PostgreSQL; every output directory lies
// outside the git checkout.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "lattix/qor_pq_bridge.h"
#include "meshd/tools/primer_seed.h"
#include "meshd/tools/primer_signatures.h"
#include "meshd/traffic/lattix_pool.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/meshd_db_fixture.h"

namespace {

using namespace std::chrono_literals;
using meshd_test::member;
using platform::json::Json;
namespace fs = std::filesystem;

struct PrimerRun {
  // Stays -1 when the program could not be run or was ended by a signal, so it never matches an
  // expected exit code.
  int status = -1;
  std::string out, err;
  Json json;  // the output's JSON, null when it is none
};

// A fresh directory under the system's temporary directory, removed at the end.
class ScratchDir {
 public:
  // mkdtemp replaces the X characters inside the string itself, so the path is taken from tmpl
  // after the call. On failure path_ stays empty, and the destructor then removes nothing.
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "primer-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  // The overload with an error code is used so that a directory that cannot be removed does not
  // throw out of a destructor.
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string standinPath() {
  return std::string(QUILLKEY_STANDIN_DIR) + ":/usr/bin:/bin";
}

// primer with only the given environment (and PATH with the quillkey stand-in),
// in the directory cwd.
PrimerRun primer(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                 const fs::path& cwd = fs::temp_directory_path()) {
  // These are arguments for env: -i drops the inherited environment, -C sets the directory, then
  // come the assignments, the program and its own arguments. For example: env -i -C /tmp PATH=...
  // HOME=/tmp DB_PORT=1 primer --dry-run. The order matters, because env takes the first word that
  // is neither an option nor an assignment as the program.
  std::vector<std::string> argv = {"-i", "-C", cwd.string(), "PATH=" + standinPath(), "HOME=" + cwd.string()};
  // These assignments follow PATH and HOME, so an entry with one of those names would replace the
  // value set above.
  for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
  argv.push_back(PRIMER_BINARY_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  auto ctx = platform::Context::background().with_timeout(120s);
  auto run = meshd::traffic::runChildProcess(ctx, "/usr/bin/env", argv, std::nullopt);
  PrimerRun r;
  // ADD_FAILURE is used because this function returns a value, which rules out the ASSERT macros.
  // The caller goes on with status -1 and empty output.
  if (!run) {
    ADD_FAILURE() << run.error().message();
    return r;
  }
  r.status = WIFEXITED(run->WaitStatus) ? WEXITSTATUS(run->WaitStatus) : -1;
  r.out = run->Stdout;
  r.err = run->Stderr;
  // Output that is not JSON is no failure here, since usage errors print only to stderr. The json
  // field then stays null, and the test decides whether that matters.
  if (auto j = platform::json::parse(r.out)) r.json = *j;
  return r;
}

// Replaces an existing file and creates the directories it needs. The temporary stream closes at
// the end of the statement, so a program started next reads the full text.
void writeText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A missing file reads as an empty string. SignerFailuresBecomeTheirCodes counts on this when
// quillkey was never called and may have left no log.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file that is missing or does not parse fails the test but still gives a null value, so the
// comparisons after it run and report as well.
Json readJSON(const fs::path& p) {
  auto j = platform::json::parse(readText(p));
  EXPECT_TRUE(j) << p;
  return j ? *j : Json();
}

void writeJSON(const fs::path& p, const Json& v) {
  writeText(p, platform::json::dump(v).value());
}

// Keeps the permission bits together with the setuid, setgid and sticky bits and drops the file
// type. A path that cannot be read gives 0, which differs from the 0600 and 0700 the tests expect.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An ML-DSA-65 wallet made from a seed of one repeated byte.
struct Wallet {
  std::string seedHex, publicKeyHex, walletID;
};

// The same fill byte gives the same wallet in every run, so tests can name a signer by its byte.
// The sizes 1952 and 4032 are those of ML-DSA-65 public and secret keys. The ID buffer has 33
// bytes, of which the first 32 become the wallet ID.
Wallet wallet(uint8_t fill) {
  std::vector<uint8_t> seed(32, fill), pk(1952), sk(4032);
  EXPECT_EQ(qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data()), 0);
  uint8_t id[33] = {};
  EXPECT_EQ(qor_pq_wallet_id_from_canonical_sign_public_key(pk.data(), pk.size(), id), 0);
  return {platform::crypto::hexEncode(platform::crypto::ByteView(seed)),
          platform::crypto::hexEncode(platform::crypto::ByteView(pk)),
          std::string(reinterpret_cast<char*>(id), 32)};
}

// lattix's own signature of the message by the wallet.
std::string lattixSign(const std::string& messageHex, const Wallet& w) {
  // Signing goes through the built lattix program, not through the test's own library calls, so
  // the signatures come from the same tool that later verifies them. Any failure is recorded and
  // gives an empty signature.
  auto ctx = platform::Context::background().with_timeout(60s);
  auto run = meshd::traffic::runChildProcess(ctx, LATTIX_BINARY_PATH,
                                             {"mldsa-sign-from-seed", messageHex, w.seedHex}, std::nullopt);
  EXPECT_TRUE(run && run->Succeeded) << (run ? run->Stderr : run.error().message());
  if (!run) return {};
  auto j = platform::json::parse(run->Stdout);
  EXPECT_TRUE(j) << run->Stdout;
  // A failed parse, a missing field and a field that is not text all end in the empty string
  // returned below.
  const Json* s = j ? j->find("signature_hex") : nullptr;
  return s && s->is_string() ? s->as_string() : std::string();
}

// The hash argument is the payload hash that the envelope states, while sig is made over the
// separate message text. threeSignerSeed takes both from the same signing material, so they belong
// together.
Json signatureObject(const Wallet& w, int role, const std::string& hash, const std::string& sig) {
  return Json::obj({{"type", "network_genesis_signature"},
                    {"domain", "orvek.system_chain.genesis.v1"},
                    {"signer_wallet_id", w.walletID},
                    {"role_index", role},
                    {"signature_algorithm", "ML-DSA-65"},
                    {"crypto_profile", "qor-pq-v1"},
                    {"message_hash", hash},
                    {"signature_hex", sig}});
}

// An entry ID is its kind, a 12-digit position and 16 lower-case hex digits. The genesis can only
// be at position 1 and the settings snapshot at position 2.
const std::string kEntryIDPattern =
    "^(network-genesis-000000000001|settings-snapshot-000000000002)-[0-9a-f]{16}$";

// Returns -1 on any failure, so an expected count of 0 cannot pass by accident when the query did
// not run. The value is read as text and converted.
int64_t countRows(platform::db::Pool& pool, const std::string& sql) {
  auto ctx = platform::Context::background().with_timeout(30s);
  auto conn = pool.acquire(ctx);
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return -1;
  auto rows = conn->query(ctx, sql);
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows || rows->empty()) return -1;
  return std::stoll(std::string((*rows)[0].text(0)));
}

TEST(PrimerSeed, PlaceholderFailsAndLayoutNeverChangesTheHashes) {
  ScratchDir dir;
  writeText(dir.path() / "template.json",
            R"({"network_id":"orvek-CHANGE_ME-net","genesis":{"chain_map":{"token":"CHANGE_ME_TOO"}}})");
  // Exit status 2 stands for a seed that was read and then refused; CommandLineFailures shows
  // status 1 for a seed that could not be loaded.
  PrimerRun bad = primer({"--file", (dir.path() / "template.json").string(), "--validate-only"});
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_EQ(bad.out,
            "{\"ok\":false,\"error_code\":\"SYSTEM_CHAIN_TEMPLATE_PLACEHOLDER\",\"message\":\"seed contains "
            "CHANGE_ME placeholder\",\"path\":\"genesis.chain_map.token\"}\n")
      << "any one of the placeholders may be named; this seed's walk finds the genesis one first";

  writeText(dir.path() / "placeholder.json", R"({"network_id":"orvek-CHANGE_ME-net"})");
  PrimerRun top = primer({"--file", (dir.path() / "placeholder.json").string(), "--validate-only"});
  EXPECT_EQ(top.status, 2);
  EXPECT_EQ(top.out,
            "{\"ok\":false,\"error_code\":\"SYSTEM_CHAIN_TEMPLATE_PLACEHOLDER\",\"message\":\"seed contains "
            "CHANGE_ME placeholder\",\"path\":\"network_id\"}\n");

  // The same seed twice: other key order, other white space, one number beyond 64 bits.
  writeText(
      dir.path() / "a.json",
      R"({"network_id":"primer-testnet","genesis_signer_threshold":3,"genesis":{"note":"a<b&c","list":[1,{"y":2,"x":1}]},)"
      R"("settings":{"qor":{"internal_decimals":9,"public_transfer_decimals":8,"public_transfer_quantum_units":10},)"
      R"("fees":{"wallet_transfer_fee":"0"},"supply_cap":123456789012345678901234567890}})");
  writeText(dir.path() / "b.json", R"(
{
  "settings" : {
    "supply_cap" : 123456789012345678901234567890,
    "fees" : { "wallet_transfer_fee" : "0" },
    "qor" : { "public_transfer_quantum_units" : 10, "public_transfer_decimals" : 8, "internal_decimals" : 9 }
  },
  "genesis" : { "list" : [ 1, { "x" : 1, "y" : 2 } ], "note" : "a<b&c" },
  "genesis_signer_threshold" : 3,
  "network_id" : "primer-testnet"
}
)");
  // Settings for a database that does not exist: a dry run must never reach for it.
  std::map<std::string, std::string> deadDB = {
      {"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}, {"DB_NAME", "none"}, {"DB_USER", "none"}};
  // The two runs also spell their options differently: two dashes with a separate value, and one
  // dash with an equals sign. Both forms must select the same file and mode.
  PrimerRun a = primer({"--file", (dir.path() / "a.json").string(), "--dry-run"}, deadDB);
  PrimerRun b = primer({"-file=" + (dir.path() / "b.json").string(), "-dry-run"}, deadDB);
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  // Compares the whole output byte for byte, so the hashes, the entries and the order in which
  // keys are printed must all be independent of the seed's layout.
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(member(a.json, "dry_run"), Json(true));
  EXPECT_TRUE(member(a.json, "write_results").is_null());
  // The key is left out altogether in a plain dry run; it is not printed as false.
  EXPECT_FALSE(a.json.contains("validate_only"));
  const std::string genesisHash = member(a.json, "genesis_entry_hash").as_string();
  EXPECT_EQ(genesisHash.size(), 64u);
  EXPECT_EQ(member(a.json, "settings_hash").as_string().size(), 64u);
  const auto& entries = member(a.json, "entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  // The genesis entry ID ends in the first 16 of the 64 hex digits of genesis_entry_hash.
  EXPECT_EQ(member(entries[0], "entry_id").as_string(),
            "network-genesis-000000000001-" + genesisHash.substr(0, 16));
  EXPECT_EQ(member(entries[0], "entry_type"), Json("NETWORK_GENESIS"));
  EXPECT_EQ(member(entries[1], "entry_type"), Json("SETTINGS_SNAPSHOT"));
  // The settings entry ID is built from that entry's own hash, not from the settings_hash printed
  // at the top level, so the two must not be swapped.
  EXPECT_EQ(member(entries[1], "entry_id").as_string(),
            "settings-snapshot-000000000002-" + member(entries[1], "entry_hash").as_string().substr(0, 16));
  EXPECT_EQ(member(entries[1], "revision"), Json::number_text("2"));
  // Missing signatures and proofs are only warnings as long as no --require option asks for them,
  // so the run above still exits with 0.
  EXPECT_EQ(member(a.json, "warnings"),
            Json::arr({"genesis signatures are not present", "legacy import proof is missing",
                       "token supply checkpoint is missing"}));

  // Validate only wins over dry run and asks for no confirmation.
  PrimerRun both =
      primer({"--file", (dir.path() / "a.json").string(), "--dry-run", "--validate-only"}, deadDB);
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(member(both.json, "validate_only"), Json(true));
  EXPECT_EQ(member(both.json, "genesis_entry_hash"), Json(genesisHash));

  // One digit of the big number changed changes the settings hash.
  std::string changed = readText(dir.path() / "b.json");
  // The comma in the search text picks the end of the number: "890" also occurs in its middle, but
  // there a 1 follows. Three characters are replaced and the comma stays, so ...567890 becomes
  // ...567891. A double cannot hold 30 digits, so this difference would be lost if the number were
  // parsed as one.
  changed.replace(changed.find("890,"), 3, "891");
  writeText(dir.path() / "c.json", changed);
  PrimerRun c = primer({"--file", (dir.path() / "c.json").string(), "--dry-run"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(member(c.json, "settings_hash"), member(a.json, "settings_hash"));

  // A float is found by its text, even when it is a whole value.
  writeText(dir.path() / "float.json",
            R"({"settings":{"qor":{"internal_decimals":9,"public_transfer_decimals":8,)"
            R"("public_transfer_quantum_units":10.0}}})");
  // The value 10.0 equals the 10 accepted in a.json, so the refusal depends on how the number is
  // written and not on what it is worth.
  PrimerRun f = primer({"--file", (dir.path() / "float.json").string(), "--dry-run"});
  EXPECT_EQ(f.status, 2);
  EXPECT_EQ(f.out,
            "{\"ok\":false,\"error_code\":\"SYSTEM_CHAIN_FLOAT_VALUE_FORBIDDEN\",\"message\":\"seed contains "
            "float value\",\"path\":\"settings.qor.public_transfer_quantum_units\"}\n");
}

// Separates the two exit codes: 2 for a command line that cannot be used, and 1 for a seed file
// that cannot be loaded. These messages go to stderr as plain text, not to stdout as JSON.
TEST(PrimerSeed, CommandLineFailures) {
  ScratchDir dir;
  PrimerRun none = primer({"--dry-run"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "--file is required\n");
  PrimerRun missing = primer({"--file", (dir.path() / "absent.json").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("failed to load seed file: ")) << missing.err;
  // A threshold given as text is a wrong type, and it is reported as a load failure, the same way
  // as an absent file.
  writeText(dir.path() / "wrong.json", R"({"genesis_signer_threshold":"3"})");
  PrimerRun wrong = primer({"--file", (dir.path() / "wrong.json").string(), "--dry-run"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.starts_with("failed to load seed file: ")) << wrong.err;
  // An unknown option must be named and must also bring up the usage text, which the description
  // of --file stands for here.
  PrimerRun unknown = primer({"--no-such-flag"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("--no-such-flag"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("path to seed JSON file"), std::string::npos) << unknown.err;
  // Asking for help exits with 2 as well, so a script cannot take it for a completed build.
  PrimerRun help = primer({"build-genesis", "--help"});
  EXPECT_EQ(help.status, 2);
  EXPECT_NE(help.err.find("production key bundle root"), std::string::npos) << help.err;
}

TEST(PrimerSeed, ImportWritesOnceAndTheNodeServesIt) {
  auto url = platform::db::testing::freshDatabase("primer_import");
  ASSERT_TRUE(url) << url.error().message();
  auto env = meshd_test::dbEnv(*url);
  // The test looks into the database through its own pool, so the row counts do not depend on what
  // primer reports about itself.
  auto pool = platform::db::Pool::create(*url);
  ASSERT_TRUE(pool);
  ScratchDir dir;
  // No settings: the snapshot carries the defaults, which the node also starts from.
  writeText(dir.path() / "seed.json", R"({"network_id":"orvek-mainnet","genesis_signer_threshold":3,)"
                                      R"("genesis":{"legacy_import_waiver":true}})");
  const std::string seed = (dir.path() / "seed.json").string();

  // Working database settings are given on purpose: finding no rows afterwards then shows that the
  // dry run holds back, not that it failed to connect.
  PrimerRun dry = primer({"--file", seed, "--dry-run"}, env);
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(countRows(*pool, "SELECT count(*) FROM system_chain_entries"), 0) << "a dry run writes nothing";

  struct Refusal {
    std::map<std::string, std::string> extra;
  };
  // Only the exact text 1 confirms an import. The variable being absent, the word true and a 1
  // with a leading space are all refused, so the value is neither trimmed nor read as a boolean.
  for (const auto& confirm : {std::map<std::string, std::string>{},
                              {{"ORVEK_CONFIRM_PRODUCTION_SYSTEM_CHAIN_IMPORT", "true"}},
                              {{"ORVEK_CONFIRM_PRODUCTION_SYSTEM_CHAIN_IMPORT", " 1"}}}) {
    // Each round starts from a fresh copy, so the confirmation value of one round does not carry
    // over to the next.
    auto e = env;
    e.insert(confirm.begin(), confirm.end());
    PrimerRun refused = primer({"--file", seed}, e);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(
        refused.out,
        "{\"error_code\":\"SYSTEM_CHAIN_IMPORT_CONFIRMATION_REQUIRED\",\"message\":\"DB import requires "
        "--confirm-production-import or ORVEK_CONFIRM_PRODUCTION_SYSTEM_CHAIN_IMPORT=1\",\"ok\":false}\n");
  }
  EXPECT_EQ(countRows(*pool, "SELECT count(*) FROM system_chain_entries"), 0);

  // Confirmation is given by the option here and the database settings are left out, so the
  // missing configuration is what gets reported.
  PrimerRun noDB = primer({"--file", seed, "--confirm-production-import"});
  EXPECT_EQ(noDB.status, 2);
  EXPECT_EQ(member(noDB.json, "error_code"), Json("DB_CONFIG_MISSING"));

  auto confirmed = env;
  confirmed["ORVEK_CONFIRM_PRODUCTION_SYSTEM_CHAIN_IMPORT"] = "1";
  PrimerRun first = primer({"--file", seed}, confirmed);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(member(first.json, "dry_run"), Json(false));
  // Both hashes match those of the dry run, so an operator can compare them before anything is
  // written.
  EXPECT_EQ(member(first.json, "genesis_entry_hash"), member(dry.json, "genesis_entry_hash"));
  EXPECT_EQ(member(first.json, "settings_hash"), member(dry.json, "settings_hash"));
  EXPECT_FALSE(first.json.contains("warnings"));
  const auto& written = member(first.json, "write_results").as_array();
  ASSERT_EQ(written.size(), 2u);
  for (const auto& w : written) {
    EXPECT_EQ(member(w, "inserted"), Json(true));
    EXPECT_TRUE(RE2::FullMatch(member(w, "entry_id").as_string(), kEntryIDPattern))
        << member(w, "entry_id").as_string();
  }
  EXPECT_EQ(countRows(*pool, "SELECT count(*) FROM system_chain_entries"), 2);
  // The exact number of events is not fixed by this test, only that there are at least two. The
  // value is kept so that the second import can be held against it.
  const int64_t events = countRows(*pool, "SELECT count(*) FROM relay_sync_events");
  EXPECT_GE(events, 2);

  // The environment has no confirmation variable this time, so the option alone must be enough.
  // Importing the same seed again succeeds and reports each entry as not inserted.
  PrimerRun again = primer({"--file", seed, "-confirm-production-import"}, env);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  for (const auto& w : member(again.json, "write_results").as_array())
    EXPECT_EQ(member(w, "inserted"), Json(false));
  EXPECT_EQ(countRows(*pool, "SELECT count(*) FROM system_chain_entries"), 2);
  EXPECT_EQ(countRows(*pool, "SELECT count(*) FROM relay_sync_events"), events) << "a re-run writes no event";

  // Another seed for the same chain cannot follow the stored genesis.
  writeText(dir.path() / "other.json", R"({"network_id":"orvek-mainnet","genesis_signer_threshold":4})");
  // This seed has the same network_id but a threshold of 4 instead of 3, which gives a different
  // genesis. The conflict exits with 1, unlike the refusals above, and the row count below shows
  // that neither of its entries was stored.
  PrimerRun other = primer({"--file", (dir.path() / "other.json").string()}, confirmed);
  EXPECT_EQ(other.status, 1) << other.out;
  EXPECT_EQ(member(other.json, "error_code"), Json("SYSTEM_CHAIN_ENTRY_CONFLICT"));
  EXPECT_EQ(countRows(*pool, "SELECT count(*) FROM system_chain_entries"), 2);

  auto nodeEnv = env;
  nodeEnv["RELAY_SYSTEM_CHAIN_SOURCE"] = "db";
  // The node is started only after the import, with the database as its chain source, so the state
  // it serves can be compared with what primer wrote.
  meshd_test::MeshdProcess node(nodeEnv);
  ASSERT_TRUE(node.start()) << node.log();
  auto state = node.request("GET", "/network/system/state");
  ASSERT_EQ(state.status, 200) << state.body;
  Json st = meshd_test::parseBody(state);
  EXPECT_EQ(member(st, "status"), Json("active"));
  EXPECT_EQ(member(st, "source"), Json("system_chain_entries"));
  // The node must report the same two hashes as the import did, which ties primer's calculation to
  // the one the node shows.
  EXPECT_EQ(member(st, "settings_hash"), member(first.json, "settings_hash"));
  EXPECT_EQ(member(st, "genesis_entry_hash"), member(first.json, "genesis_entry_hash"));
}

// Three signers and a seed that names them.
struct SignedSeed {
  std::vector<Wallet> wallets;
  Json seed;
  // messageHex is what each signer signs, and payloadHash is what each signature object carries as
  // message_hash.
  std::string messageHex, payloadHash;
};

// Builds the seed in two steps. The signers and the threshold go in first, the signing material is
// calculated from that seed, and only then are the signatures added. Anything that the signed
// material covers has to be set before it is calculated.
SignedSeed threeSignerSeed() {
  SignedSeed s;
  for (uint8_t b : {0x11, 0x22, 0x33}) s.wallets.push_back(wallet(b));
  Json signers = Json::array();
  // Role indexes start at 1 and follow the order of the wallets. The count is reset before the
  // second loop so that each signature carries the index its signer was listed with.
  int role = 1;
  for (const auto& w : s.wallets) {
    signers.push_back(Json::obj(
        {{"wallet_id", w.walletID}, {"sign_public_key_hex", w.publicKeyHex}, {"role_index", role++}}));
  }
  s.seed = Json::obj({{"network_id", "primer-signed"},
                      {"genesis_signer_threshold", 3},
                      {"genesis_signers", signers},
                      {"genesis", Json::obj({{"legacy_import_waiver", true}})}});
  // This calls primer's own functions inside the test process, so the message to sign is worked
  // out by the same code that the program uses to check it.
  auto file = meshd::tools::parsePrimerFile(platform::json::dump(s.seed).value());
  EXPECT_TRUE(file);
  auto material = meshd::tools::GenesisSigningMaterialForSeed(*file);
  EXPECT_TRUE(material);
  s.messageHex = material->MessageHex;
  s.payloadHash = material->PayloadHash;
  Json sigs = Json::array();
  role = 1;
  for (const auto& w : s.wallets)
    sigs.push_back(signatureObject(w, role++, s.payloadHash, lattixSign(s.messageHex, w)));
  s.seed["genesis_signatures"] = sigs;
  return s;
}

TEST(PrimerSignatures, LattixSignaturesPassAndEachFaultHasItsCode) {
  ScratchDir dir;
  SignedSeed s = threeSignerSeed();
  // Each call overwrites the same seed.json, so a result must be taken before the next call. The
  // signature check is required here; without that option missing signatures would only cause a
  // warning.
  auto check = [&](const Json& seed) {
    writeJSON(dir.path() / "seed.json", seed);
    return primer({"--file", (dir.path() / "seed.json").string(), "--validate-only",
                   "--require-genesis-signatures", "--genesis-signature-verifier", LATTIX_BINARY_PATH});
  };
  PrimerRun good = check(s.seed);
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_EQ(member(good.json, "ok"), Json(true));

  // Works on a copy and changes only the second signature. The first one stays good, so an
  // expected path with index 1 also shows that the checks got past it.
  auto withSecond = [&](auto change) {
    Json seed = s.seed;
    change(seed["genesis_signatures"].as_array()[1]);
    return seed;
  };
  std::string flipped = member(s.seed["genesis_signatures"].as_array()[1], "signature_hex").as_string();
  // The changed character is still a hex digit and the length stays the same, so the signature
  // keeps its form and only the ML-DSA verification can refuse it.
  flipped[100] = flipped[100] == '0' ? '1' : '0';
  Json twoOnly = s.seed;
  // A threshold of 0 counts as 3, so the two signatures left after the removal are too few. If 0
  // were taken literally, this seed would need none.
  twoOnly["genesis_signer_threshold"] = 0;
  twoOnly["genesis_signatures"].as_array().pop_back();

  // Other settings under the settings hash that the signers signed.
  Json tampered = s.seed;
  {
    auto file = meshd::tools::parsePrimerFile(platform::json::dump(s.seed).value());
    ASSERT_TRUE(file);
    // The settings hash is calculated from the signed seed before the settings are replaced.
    // Written into the genesis next to the new settings, it claims a match that no longer holds.
    auto built = meshd::tools::BuildPrimerEntries(*file);
    ASSERT_TRUE(built);
    tampered["settings"] =
        Json::obj({{"fees", Json::obj({{"relay_join_fee", "1"}})},
                   {"treasury", Json::obj({{"dev_fund_wallets", Json::arr({std::string(32, 'X')})}})}});
    tampered["genesis"]["settings_hash"] = built->SettingsHash;
  }

  // Signer terms of the genesis re-written after signing: the signatures still
  // verify against the seed's own lists, so only the terms check refuses them.
  auto withGenesis = [&](std::initializer_list<std::pair<std::string, Json>> keys) {
    // Changes keys inside genesis only. The lists of the same names at the top level of the seed
    // stay as signed, and the difference between the two is what these cases are about.
    Json seed = s.seed;
    for (const auto& [k, v] : keys) seed["genesis"][k] = v;
    return seed;
  };
  // The made-up signer has the right form: 3904 hex digits are the 1952 bytes of an ML-DSA-65
  // public key, and the wallet ID has 32 characters. It is refused for not matching the seed's
  // signers, not for its shape.
  const Json fakeSigner = Json::arr({Json::obj(
      {{"wallet_id", std::string(32, 'F')}, {"sign_public_key_hex", std::string(3904, 'a')}, {"role_index", 1}})});

  // Every case states the code, the path and how the message begins. Only a prefix is compared
  // because some messages go on with details that are not fixed here.
  struct Case {
    std::string name;
    Json seed;
    std::string code, path, messagePrefix;
  };
  // Two broken signatures get different codes. One with a flipped digit is judged and found
  // invalid, while text that is not hex is reported as the verifier being unavailable. Scripts
  // that act on the code therefore see them as separate conditions.
  const std::vector<Case> cases = {
      {"signatures emptied in the genesis after signing", withGenesis({{"genesis_signatures", Json::array()}}),
       "PRIMER_VALIDATION_FAILED", "genesis_signatures",
       "genesis.genesis_signatures does not match the seed's genesis_signatures"},
      {"one made-up signer with threshold 1",
       withGenesis({{"genesis_signers", fakeSigner}, {"genesis_signer_threshold", 1}}), "PRIMER_VALIDATION_FAILED",
       "genesis_signatures", "genesis.genesis_signer"},
      {"another threshold in the genesis", withGenesis({{"genesis_signer_threshold", 2}}),
       "PRIMER_VALIDATION_FAILED", "genesis_signatures",
       "genesis.genesis_signer_threshold does not match the seed's genesis_signer_threshold"},
      {"other settings under the signed settings hash", tampered, "GENESIS_SIGNATURE_INVALID",
       "genesis_signatures[0]", "genesis signature envelope is invalid"},
      {"one hex digit flipped", withSecond([&](Json& sig) { sig["signature_hex"] = flipped; }),
       "GENESIS_SIGNATURE_INVALID", "genesis_signatures[1].signature_hex",
       "ML-DSA genesis signature verification failed"},
      {"text that is not hex", withSecond([&](Json& sig) { sig["signature_hex"] = "not hex at all"; }),
       "GENESIS_SIGNATURE_VERIFIER_UNAVAILABLE", "genesis_signatures",
       "GENESIS_SIGNATURE_VERIFIER_UNAVAILABLE: "},
      {"threshold 0 needs three", twoOnly, "GENESIS_SIGNATURES_MISSING", "genesis_signatures",
       "genesis signatures do not meet threshold"},
      {"same signer twice", withSecond([&](Json& sig) { sig = s.seed["genesis_signatures"].as_array()[0]; }),
       "GENESIS_SIGNATURE_INVALID", "genesis_signatures[1].signer_wallet_id",
       "duplicate genesis signer signature"},
      {"upper-case message hash", withSecond([&](Json& sig) {
         std::string h = s.payloadHash;
         // The hash keeps its value as a number but not its text, so the comparison is by exact
         // lower-case text. The cast to unsigned char is needed because toupper is undefined for
         // negative values.
         for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         sig["message_hash"] = h;
       }),
       "GENESIS_SIGNATURE_INVALID", "genesis_signatures[1]", "genesis signature envelope is invalid"},
  };
  for (const auto& c : cases) {
    PrimerRun r = check(c.seed);
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(member(r.json, "error_code"), Json(c.code)) << c.name << ": " << r.out;
    // A case with an empty path would require the key to be absent, not empty.
    if (c.path.empty())
      EXPECT_FALSE(r.json.contains("path")) << c.name << ": " << r.out;
    else
      EXPECT_EQ(member(r.json, "path"), Json(c.path)) << c.name << ": " << r.out;
    EXPECT_TRUE(member(r.json, "message").is_string() &&
                member(r.json, "message").as_string().starts_with(c.messagePrefix))
        << c.name << ": " << r.out;
  }

  // The older key names carry a signature as well.
  Json legacyKeys = withSecond([&](Json& sig) {
    // Three keys take their older names: wallet_id, payload_hash and signature. The object has no
    // role_index at all, so the successful run also shows that a signature is accepted without
    // one.
    Json old = Json::object();
    old["type"] = member(sig, "type");
    old["domain"] = member(sig, "domain");
    old["signature_algorithm"] = member(sig, "signature_algorithm");
    old["crypto_profile"] = member(sig, "crypto_profile");
    old["wallet_id"] = member(sig, "signer_wallet_id");
    old["payload_hash"] = member(sig, "message_hash");
    old["signature"] = member(sig, "signature_hex");
    sig = old;
  });
  PrimerRun legacy = check(legacyKeys);
  EXPECT_EQ(legacy.status, 0) << legacy.out;

  // The same terms repeated in the genesis with their signed values change nothing.
  Json repeated = withGenesis({{"genesis_signer_threshold", 3},
                               {"genesis_signers", s.seed["genesis_signers"]},
                               {"genesis_signatures", s.seed["genesis_signatures"]}});
  PrimerRun same = check(repeated);
  EXPECT_EQ(same.status, 0) << same.out;

  // Without the signature check the altered seed is not imported either.
  auto url = platform::db::testing::freshDatabase("primer_altered_genesis");
  ASSERT_TRUE(url) << url.error().message();
  auto env = meshd_test::dbEnv(*url);
  // Confirmation is given so that the import gets past that question, and the refusal can then
  // only come from the altered genesis terms. No --require option is passed, so the terms check
  // must run without one.
  env["ORVEK_CONFIRM_PRODUCTION_SYSTEM_CHAIN_IMPORT"] = "1";
  writeJSON(dir.path() / "altered.json", withGenesis({{"genesis_signatures", Json::array()}}));
  PrimerRun imported = primer({"--file", (dir.path() / "altered.json").string()}, env);
  EXPECT_EQ(imported.status, 2) << imported.out << imported.err;
  EXPECT_EQ(member(imported.json, "error_code"), Json("PRIMER_VALIDATION_FAILED")) << imported.out;
  auto pool = platform::db::Pool::create(*url);
  ASSERT_TRUE(pool);
  EXPECT_EQ(countRows(*pool, "SELECT count(*) FROM system_chain_entries"), 0);
}

// A key bundle: its public manifest, the signer key files and the passphrase.
struct Bundle {
  // Holds the public and private directories; build-genesis writes its genesis and activation
  // directories here too unless --out names another place.
  fs::path root;
  std::vector<Wallet> signers;
};

// Lays out a bundle the way build-genesis reads it, with the signers listed from index 1. Signer
// seeds start at byte 0x41 and the other roles use 0x61 to 0x63, so up to 32 signers stay distinct
// from them: the 33rd would get 0x41 + 32 = 0x61.
Bundle makeBundle(const fs::path& root, size_t signerCount = 3) {
  Bundle b{root, {}};
  Json keys = Json::array();
  for (size_t i = 0; i < signerCount; ++i) {
    Wallet w = wallet(static_cast<uint8_t>(0x41 + i));
    b.signers.push_back(w);
    keys.push_back(Json::obj({{"role", "genesis_signer"},
                              {"index", static_cast<int64_t>(i + 1)},
                              {"wallet_id", w.walletID},
                              {"public_key", w.publicKeyHex}}));
  }
  // These roles have one wallet each and carry no index. None of them gets a key file, since only
  // the genesis signers have to sign.
  for (auto [role, fill] :
       {std::pair{"devfund_primary", 0x61}, {"penalty_primary", 0x62}, {"storage_lease_escrow", 0x63}}) {
    Wallet w = wallet(static_cast<uint8_t>(fill));
    keys.push_back(Json::obj({{"role", role}, {"wallet_id", w.walletID}, {"public_key", w.publicKeyHex}}));
  }
  writeJSON(root / "public" / "wallet-manifest.public.json",
            Json::obj({{"network_id", "primer-prod"}, {"keys", keys}}));
  // The file ends with a line break, but the hash in the key files below is taken without it. A
  // reader has to drop the line break for the passphrase to match.
  writeText(root / "private" / ".bundle-passphrase", "correct horse\n");
  for (size_t i = 0; i < b.signers.size(); ++i) {
    // The first signer's file has no number and the others count from 2: genesis_signer.key.qor,
    // genesis_signer_2.key.qor, genesis_signer_3.key.qor.
    std::string name =
        i == 0 ? "genesis_signer.key.qor" : "genesis_signer_" + std::to_string(i + 1) + ".key.qor";
    writeJSON(root / "private" / name,
              Json::obj({{"wallet_id", b.signers[i].walletID},
                         {"seed_hex", b.signers[i].seedHex},
                         {"passphrase_sha3", platform::crypto::sha3_256Hex("correct horse")}}));
  }
  return b;
}

fs::path writeTemplate(const fs::path& dir) {
  // A CHANGE_ME chain map gives way to the default one.
  Json tmpl = Json::obj({{"network_id", "template-net"},
                         {"genesis", Json::obj({{"chain_map", Json::obj({{"settings", "CHANGE_ME"}})},
                                                {"note", "production genesis"}})}});
  writeJSON(dir / "template.json", tmpl);
  return dir / "template.json";
}

// The order of the blockers is part of what the tests check, both as whole lists and through the
// first element.
Json blockersOf(const PrimerRun& r) {
  return member(r.json, "blockers");
}

TEST(PrimerBuildGenesis, BlockedWithoutSnapshotAndSigningThenReadyWithBoth) {
  ScratchDir dir;
  Bundle b = makeBundle(dir.path() / "bundle");
  fs::path tmpl = writeTemplate(dir.path());

  // Neither a snapshot nor signing is asked for, so the run must end as blocked. It still writes
  // its unsigned files and its report, which the checks below go through.
  PrimerRun blocked = primer({"build-genesis", "--key-bundle", b.root.string(), "--template", tmpl.string(),
                              "--genesis-signer-threshold", "0"});
  EXPECT_EQ(blocked.status, 2) << blocked.out << blocked.err;
  EXPECT_EQ(blockersOf(blocked),
            Json::arr({"LEGACY_IMPORT_SOURCE_MISSING", "GENESIS_SIGNER_UNAVAILABLE",
                       "SYSTEM_CHAIN_LEGACY_IMPORT_MISSING", "SYSTEM_CHAIN_SUPPLY_CHECKPOINT_MISSING"}));
  EXPECT_EQ(member(blocked.json, "status"), Json("blocked"));
  EXPECT_EQ(member(blocked.json, "genesis_signer_count"), Json::number_text("3"));
  EXPECT_EQ(member(blocked.json, "genesis_signer_threshold"), Json::number_text("3"))
      << "a threshold of 0 is 3";
  EXPECT_EQ(member(blocked.json, "genesis_signature_status"), Json("GENESIS_SIGNER_UNAVAILABLE"));
  EXPECT_EQ(member(blocked.json, "db_import_allowed"), Json(false));
  EXPECT_EQ(member(member(blocked.json, "production_validation"), "error_code"),
            Json("SYSTEM_CHAIN_LEGACY_IMPORT_MISSING"));
  // No --out was given, so the output goes to directories below the bundle itself.
  const fs::path out = b.root / "genesis";
  const fs::path activation = b.root / "activation";
  // Directories and files must be open to their owner alone.
  EXPECT_EQ(modeOf(out), 0700u);
  EXPECT_EQ(modeOf(activation), 0700u);
  for (const fs::path& f :
       {out / "production-genesis.generated.json", out / "genesis-entry-hash.txt", out / "settings-hash.txt",
        activation / "activation.env.example", activation / "validation-report.json"}) {
    EXPECT_EQ(modeOf(f), 0600u) << f;
  }
  EXPECT_FALSE(fs::exists(out / "production-genesis.signed.json"));
  // The report on disk holds the same content as stdout, so a later step can rely on either of
  // them.
  EXPECT_EQ(readJSON(activation / "validation-report.json"), blocked.json);
  EXPECT_EQ(readText(out / "genesis-entry-hash.txt"),
            member(blocked.json, "genesis_entry_hash").as_string() + "\n");
  const std::string env = readText(activation / "activation.env.example");
  EXPECT_NE(env.find("RELAY_SYSTEM_CHAIN_EXPECT_GENESIS_HASH=" +
                     member(blocked.json, "genesis_entry_hash").as_string() + "\n"),
            std::string::npos)
      << env;
  // The network name comes from the manifest and not from the template, and the threshold is
  // written as the 3 that was applied, not as the 0 from the command line.
  Json generated = readJSON(out / "production-genesis.generated.json");
  EXPECT_EQ(member(generated, "network_id"), Json("primer-prod"));
  EXPECT_EQ(member(generated, "genesis_signer_threshold"), Json::number_text("3"));
  EXPECT_EQ(member(member(member(generated, "genesis"), "chain_map"), "token"), Json("fff0000000000006"));
  // The penalty wallet stands in two places of the settings, and both must name the same wallet.
  EXPECT_EQ(member(member(member(generated, "settings"), "treasury"), "penalty_wallet_id"),
            member(member(member(generated, "settings"), "wallets"), "penalty_wallet"));

  // Inside the git checkout: refused before anything is written.
  const fs::path inside = fs::path(MESHD_SOURCE_ROOT) / "build" / "primer-refused-out";
  // Everything but the output directory is as before, so the location is the reason for the
  // refusal. It exits with 1 and a plain message on stderr, whereas a blocked build exits with 2
  // and a JSON report.
  PrimerRun refused = primer({"build-genesis", "--key-bundle", b.root.string(), "--template", tmpl.string(),
                              "--out", inside.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(
      refused.err.starts_with("build genesis failed: KEY_BUNDLE_OUTPUT_INSIDE_GIT_REPO: refusing to write "
                              "production system-chain artifacts inside git repo "))
      << refused.err;
  EXPECT_TRUE(refused.out.empty());
  EXPECT_FALSE(fs::exists(inside));

  // A snapshot from the harness database and quillkey signing: ready.
  auto url = platform::db::testing::freshDatabase("primer_snapshot");
  ASSERT_TRUE(url) << url.error().message();
  {
    auto pool = platform::db::Pool::create(*url);
    ASSERT_TRUE(pool);
    auto ctx = platform::Context::background().with_timeout(30s);
    auto conn = pool->acquire(ctx);
    ASSERT_TRUE(conn);
    // The two amounts add up to 5000000007, which is more than 32 bits can hold, and the trailing
    // 7 shows that the second row was counted. The total is expected as text, not as a number.
    ASSERT_TRUE(conn->exec(ctx, "INSERT INTO minting (receiver, amount) VALUES ($1, 5000000000), ($2, 7)",
                           {b.signers[0].walletID, b.signers[1].walletID}));
  }
  PrimerRun snapshot =
      primer({"legacy-snapshot", "--env", (dir.path() / "no.env").string()}, meshd_test::dbEnv(*url));
  ASSERT_EQ(snapshot.status, 0) << snapshot.err;
  ASSERT_EQ(member(snapshot.json, "status"), Json("ok")) << snapshot.out;
  EXPECT_EQ(member(snapshot.json, "total_supply_units"), Json("5000000007"));
  // The output of legacy-snapshot is used unchanged as the input file of build-genesis.
  writeText(dir.path() / "snapshot.json", snapshot.out);

  const std::string log = (dir.path() / "quillkey.log").string();
  // Runs on the same bundle as the blocked build, so the earlier generated files and the report
  // are replaced in place.
  PrimerRun ready =
      primer({"build-genesis", "--key-bundle", b.root.string(), "--template", tmpl.string(),
              "--legacy-snapshot", (dir.path() / "snapshot.json").string(), "--sign-genesis",
              "--genesis-signer", "quillkey", "--genesis-signature-verifier", LATTIX_BINARY_PATH},
             {{"QUILLKEY_STANDIN_LOG", log}});
  ASSERT_EQ(ready.status, 0) << ready.out << ready.err;
  // The status is still called ready_for_signature after a verified signing, so a caller has to
  // look at genesis_signature_status to learn whether signatures are there.
  EXPECT_EQ(member(ready.json, "status"), Json("ready_for_signature"));
  EXPECT_EQ(member(ready.json, "genesis_signature_status"), Json("verified"));
  EXPECT_EQ(member(ready.json, "genesis_signature_count"), Json::number_text("3"));
  EXPECT_EQ(member(ready.json, "legacy_import_proof_status"), Json("present"));
  EXPECT_EQ(blockersOf(ready), Json::array());
  const fs::path signedFile = out / "production-genesis.signed.json";
  EXPECT_EQ(member(ready.json, "signed_genesis_path"), Json(signedFile.string()));
  EXPECT_EQ(modeOf(signedFile), 0600u);
  EXPECT_EQ(modeOf(out / "legacy-import-proof.json"), 0600u);
  // The checkpoint takes over the snapshot's total of 5000000007.
  EXPECT_EQ(readJSON(out / "token-supply-checkpoint.json"),
            Json::obj({{"allocations", Json::array()}, {"total_supply_units", "5000000007"}}));
  // The generated file stays unsigned even after signing; the signatures are only in the separate
  // signed file.
  EXPECT_EQ(member(readJSON(out / "production-genesis.generated.json"), "genesis_signatures"), Json::array());

  // quillkey was asked once per signer, with the arguments in their order.
  std::istringstream calls(readText(log));
  std::string line;
  std::vector<Json> runs;
  while (std::getline(calls, line)) runs.push_back(platform::json::parse(line).value());
  ASSERT_EQ(runs.size(), 3u);
  // The second call is examined because its number shows up in both the key file name and the role
  // index, so a value stuck at the first signer would be noticed.
  const auto& second = runs[1].as_array();
  // Of the eleven arguments only number 6, the message itself, is not compared. The passphrase is
  // handed over as a file path, so it does not appear among the arguments.
  ASSERT_EQ(second.size(), 11u);
  EXPECT_EQ(second[0], Json("sign-qor"));
  EXPECT_EQ(second[1], Json("--wallet-qor"));
  EXPECT_EQ(second[2], Json((b.root / "private" / "genesis_signer_2.key.qor").string()));
  EXPECT_EQ(second[3], Json("--passphrase-file"));
  EXPECT_EQ(second[4], Json((b.root / "private" / ".bundle-passphrase").string()));
  EXPECT_EQ(second[5], Json("--message-hex"));
  EXPECT_EQ(second[7], Json("--wallet-id"));
  EXPECT_EQ(second[8], Json(b.signers[1].walletID));
  EXPECT_EQ(second[9], Json("--role-index"));
  EXPECT_EQ(second[10], Json("2"));

  // The signed seed passes every strict check of the seed command, with the same hash.
  PrimerRun strict =
      primer({"--file", signedFile.string(), "--validate-only", "--require-production-fields",
              "--require-genesis-signatures", "--require-legacy-import", "--require-token-supply-checkpoint",
              "--genesis-signature-verifier", LATTIX_BINARY_PATH});
  ASSERT_EQ(strict.status, 0) << strict.out << strict.err;
  // The seed command must arrive at the hashes that build-genesis reported, so the values noted
  // during the build remain valid for the import of the signed file.
  EXPECT_EQ(member(strict.json, "genesis_entry_hash"), member(ready.json, "genesis_entry_hash"));
  EXPECT_EQ(member(strict.json, "settings_hash"), member(ready.json, "settings_hash"));
  EXPECT_FALSE(strict.json.contains("error_code"));
}

TEST(PrimerBuildGenesis, UnavailableSnapshotBlocks) {
  ScratchDir dir;
  // No settings are passed, and the scratch directory is still empty, so no file in the working
  // directory can supply any either.
  PrimerRun snapshot = primer({"legacy-snapshot"}, {}, dir.path());
  // An unavailable source still exits with 0, so callers must read ok or status to notice it.
  // Counts are then 0 and the hash is an empty string, not null.
  EXPECT_EQ(snapshot.status, 0);
  EXPECT_EQ(member(snapshot.json, "ok"), Json(false));
  EXPECT_EQ(member(snapshot.json, "status"), Json("source_unavailable"));
  EXPECT_EQ(member(snapshot.json, "error_code"), Json("DB_CONFIG_MISSING"));
  EXPECT_EQ(member(snapshot.json, "wallet_count"), Json::number_text("0"));
  EXPECT_EQ(member(snapshot.json, "balances_hash"), Json(""));
  EXPECT_TRUE(snapshot.err.empty());
  writeText(dir.path() / "snapshot.json", snapshot.out);

  Bundle b = makeBundle(dir.path() / "bundle");
  // The failed snapshot is a readable file, so it is reported as an unavailable source and not as
  // a missing one, which is the code of a build without any snapshot.
  PrimerRun blocked = primer({"build-genesis", "--key-bundle", b.root.string(), "--template",
                              writeTemplate(dir.path()).string(), "--legacy-snapshot",
                              (dir.path() / "snapshot.json").string()});
  EXPECT_EQ(blocked.status, 2);
  ASSERT_FALSE(blockersOf(blocked).as_array().empty()) << blocked.out;
  EXPECT_EQ(blockersOf(blocked).as_array()[0], Json("LEGACY_IMPORT_SOURCE_UNAVAILABLE"));
  Json generated = readJSON(b.root / "genesis" / "production-genesis.generated.json");
  // The reason given by the snapshot is carried into the generated genesis, so the cause can be
  // seen there without the snapshot file.
  EXPECT_EQ(member(member(member(generated, "genesis"), "initial_supply"), "blocked_reason"),
            Json("DB_CONFIG_MISSING"));
  EXPECT_EQ(member(readJSON(b.root / "genesis" / "legacy-import-proof.json"), "status"),
            Json("source_unavailable"));
}

TEST(PrimerBuildGenesis, SignerFailuresBecomeTheirCodes) {
  ScratchDir dir;
  Bundle b = makeBundle(dir.path() / "bundle");
  fs::path tmpl = writeTemplate(dir.path());
  // A usable snapshot, so that the signing error is the first blocker.
  writeJSON(dir.path() / "snapshot.json", Json::obj({{"ok", true},
                                                     {"snapshot_version", "orvek-legacy-import-v1"},
                                                     {"total_supply_units", "10"}}));
  const fs::path secondKey = b.root / "private" / "genesis_signer_2.key.qor";
  // The intact text is kept because the cases change or delete the file, and each one has to start
  // from a good state.
  const std::string goodKey = readText(secondKey);
  const fs::path passphrase = b.root / "private" / ".bundle-passphrase";

  // arrange damages the bundle right before the run, and code is the blocker expected first in the
  // list.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
  };
  auto keyMode = [&](std::string mode) {
    // The mode is captured by value because the parameter is gone by the time the returned
    // function runs. The key text and path are captured by reference, which is fine as they live
    // until the end of the test.
    return [&, mode] {
      Json key = platform::json::parse(goodKey).value();
      key["mode"] = mode;
      writeJSON(secondKey, key);
    };
  };
  const std::vector<Case> cases = {
      {"key refused", keyMode("not-found"), "GENESIS_PRIVATE_KEY_NOT_FOUND"},
      {"cannot decrypt", keyMode("decrypt-failed"), "GENESIS_PRIVATE_KEY_DECRYPT_FAILED"},
      {"signing failed", keyMode("signature-failed"), "GENESIS_SIGNATURE_FAILED"},
      {"another wallet id", keyMode("other-wallet"), "GENESIS_SIGNATURE_FAILED"},
      {"exit 1 and silence", keyMode("silent"), "GENESIS_SIGNER_UNAVAILABLE"},
      {"wrong passphrase", [&] { writeText(passphrase, "wrong horse\n"); },
       "GENESIS_PRIVATE_KEY_DECRYPT_FAILED"},
      {"no passphrase file", [&] { fs::remove(passphrase); }, "GENESIS_PRIVATE_KEY_DECRYPT_FAILED"},
      {"no key file", [&] { fs::remove(secondKey); }, "GENESIS_PRIVATE_KEY_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    // Both files are restored before every case, since the case before may have altered or removed
    // either of them.
    writeText(secondKey, goodKey);
    writeText(passphrase, "correct horse\n");
    c.arrange();
    // Each case has its own log, numbered by its place in the table, so calls made in an earlier
    // case cannot be mistaken for calls in this one.
    const std::string log = (dir.path() / ("calls-" + std::to_string(&c - cases.data()))).string();
    PrimerRun r = primer({"build-genesis", "--key-bundle", b.root.string(), "--template", tmpl.string(),
                          "--legacy-snapshot", (dir.path() / "snapshot.json").string(), "--sign-genesis",
                          "--genesis-signer", "quillkey", "--genesis-signature-verifier", LATTIX_BINARY_PATH},
                         {{"QUILLKEY_STANDIN_LOG", log}});
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.out << r.err;
    // An ASSERT is needed here because the next line reads element 0, which an empty list does not
    // have.
    ASSERT_FALSE(blockersOf(r).as_array().empty()) << c.name << ": " << r.out;
    EXPECT_EQ(blockersOf(r).as_array()[0], Json(c.code)) << c.name << ": " << r.out;
    // The status stays the general one whatever the cause; the exact code appears only among the
    // blockers.
    EXPECT_EQ(member(r.json, "genesis_signature_status"), Json("GENESIS_SIGNER_UNAVAILABLE")) << c.name;
    EXPECT_TRUE(member(r.json, "signed_genesis_path").is_null()) << c.name;
    // When the second signer fails, the first has already been asked, yet the count is 0 and there
    // is no signed file. A partly signed genesis is never presented as a result.
    EXPECT_EQ(member(r.json, "genesis_signature_count"), Json::number_text("0")) << c.name;
    // The first failing signer ends the run: the third is never asked.
    std::string calls = readText(log);
    // A signer is recognised in the log by its wallet ID, which is passed to quillkey as an
    // argument. An absent log reads as empty and passes as well.
    EXPECT_EQ(calls.find(b.signers[2].walletID), std::string::npos) << c.name;
  }

  // No signer program at all.
  writeText(secondKey, goodKey);
  writeText(passphrase, "correct horse\n");
  // Signing is requested but --genesis-signer is left out. That gives two blockers in this order:
  // no signer to ask, and as a result no signatures.
  PrimerRun none = primer({"build-genesis", "--key-bundle", b.root.string(), "--template", tmpl.string(),
                           "--legacy-snapshot", (dir.path() / "snapshot.json").string(), "--sign-genesis",
                           "--genesis-signature-verifier", LATTIX_BINARY_PATH});
  EXPECT_EQ(blockersOf(none), Json::arr({"GENESIS_SIGNER_UNAVAILABLE", "GENESIS_SIGNATURES_MISSING"}))
      << none.out;

  // Two of the three sign: the closing check finds too few.
  PrimerRun few = primer({"build-genesis", "--key-bundle", b.root.string(), "--template", tmpl.string(),
                          "--legacy-snapshot", (dir.path() / "snapshot.json").string(), "--sign-genesis",
                          "--genesis-signer", "quillkey", "--signer-count", "2",
                          "--genesis-signature-verifier", LATTIX_BINARY_PATH});
  ASSERT_FALSE(blockersOf(few).as_array().empty()) << few.out;
  // Both signers that were asked do their work, so no signer code comes first; the shortfall shows
  // up only when the signatures are counted against the threshold.
  EXPECT_EQ(blockersOf(few).as_array()[0], Json("GENESIS_SIGNATURES_MISSING")) << few.out;
}

}  // namespace
