// The programs scripts/run makes a node with: meshd node-key, meshctl
// faucet-wallet and meshctl devnet init, each run as a user runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/encoding.h"
#include "meshd/ledger/records.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/traffic/outbound/node_key.h"
#include "platform/db/testing/testing.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd_test {
namespace {

using platform::json::Json;

// Each test drives the built meshd and meshctl binaries through a shell with run, then judges them
// by exit status, by the JSON or key text they print, and by what they leave on disk or in the
// database. SetupTools gives each test a scratch directory, and later steps in a test reuse the
// files and ids that earlier ones made, so their order matters. A status of -1 means that no
// normal exit was seen.
struct ToolRun {
  int status = -1;
  std::string out;
};

// Single quotes keep spaces and empty values as separate arguments, so the empty --memo value
// still arrives as one. An argument must therefore hold no single quote itself. Stderr is dropped,
// so out holds only what the program printed to stdout.
ToolRun run(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = "'" + program + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  ToolRun r;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // The pipe is drained to its end before pclose, since a program blocked on a full pipe would
    // never exit.
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = ::pclose(p);
    // pclose returns a wait status, not an exit code. Exit code 2 must be unpacked with
    // WEXITSTATUS before a test can compare it with 2.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Strings come back without quotes and other values as their JSON text, so a boolean true compares
// as "true". Unparsable text, a non-object and a missing key all give an empty string, the same as
// a member that is an empty string.
std::string member(const std::string& jsonText, std::string_view key) {
  auto v = platform::json::parse(jsonText);
  const Json* m = v && v->is_object() ? v->find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : (m ? platform::json::dump(*m).value_or("") : std::string());
}

// Only the permission bits are kept. A file that can't be read by stat gives 0, which fails a
// comparison with 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class SetupTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("meshd-setup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  const std::string meshd_ = MESHD_BINARY_PATH, meshctl_ = MESHCTL_BINARY_PATH;
};

TEST_F(SetupTools, NodeKeyIsPrivateAndNeverReplaced) {
  const std::string key = path("node-key.pem");
  ToolRun first = run(meshd_, {"node-key", key});
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(modeOf(key), 0600u);
  auto loaded = meshd::traffic::loadNodeKeyFile(key);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The printed line must be the public half of the key in the file, so the file is loaded back
  // and its key encoded the same way.
  EXPECT_EQ(first.out, meshd::frame::encodeBase64URLRaw(loaded->publicKey) + "\n");
  const std::string before = fileText(key);

  // An existing key file is refused with status 1 and its bytes stay as they were.
  ToolRun again = run(meshd_, {"node-key", key});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(fileText(key), before);
  // Two keys made apart are two identities.
  ASSERT_EQ(run(meshd_, {"node-key", path("other.pem")}).status, 0);
  EXPECT_NE(fileText(path("other.pem")), before);

  struct Case {
    std::vector<std::string> args;
    // Help exits with 0, while a missing path or an unknown command exits with 2, apart from the 1
    // of a refused operation.
    int status;
  } cases[] = {{{"--help"}, 0}, {{"-h"}, 0}, {{"node-key"}, 2}, {{"serve"}, 2}};
  for (const auto& c : cases) EXPECT_EQ(run(meshd_, c.args).status, c.status) << c.args[0];
  EXPECT_EQ(run(meshctl_, {"--help"}).status, 0);
  EXPECT_EQ(run(meshctl_, {"nothing"}).status, 2);
}

TEST_F(SetupTools, FaucetWalletKeepsItsSeedSealedAndSignsAsTheWallet) {
  const std::string wallet = path("faucet.json"), password = path("faucet.password");
  ToolRun created = run(meshctl_, {"faucet-wallet", "create", "--path", wallet, "--password-file", password});
  ASSERT_EQ(created.status, 0);
  const std::string id = member(created.out, "wallet_id");
  ASSERT_EQ(id.size(), 32u) << created.out;
  EXPECT_EQ(member(created.out, "created"), "true");
  EXPECT_EQ(modeOf(wallet), 0600u);
  EXPECT_EQ(modeOf(password), 0600u);
  // An empty result here means the wallet file shows no readable seed at its top level.
  EXPECT_EQ(member(fileText(wallet), "seed_hex"), "");

  // A second create keeps the wallet.
  ToolRun kept = run(meshctl_, {"faucet-wallet", "create", "--path", wallet, "--password-file", password});
  EXPECT_EQ(kept.status, 0);
  EXPECT_EQ(member(kept.out, "wallet_id"), id);
  EXPECT_EQ(member(kept.out, "created"), "false");

  // As the node runs it: the script word, then the command, then the files.
  ToolRun inspect = run(meshctl_, {"faucet-wallet", "inspect", "--path", wallet, "--password-file", password,
                                   "--modules-dir", path("modules")});
  ASSERT_EQ(inspect.status, 0);
  EXPECT_EQ(member(inspect.out, "wallet_id"), id);
  const std::string signKey = member(inspect.out, "sign_public_key");

  ToolRun signed_ =
      run(meshctl_, {"faucet-wallet", "sign-transfer", "--sender", id, "--receiver", std::string(32, 'B'),
                     "--amount", "10.000000000", "--microtimestamputc", "1700000000000000", "--memo", "",
                     "--path", wallet, "--password-file", password, "--modules-dir", path("modules")});
  ASSERT_EQ(signed_.status, 0);
  EXPECT_EQ(member(signed_.out, "wallet_id"), id);
  // The request is rebuilt from the same values as the command line, with the memo left at its
  // default to match the empty --memo. Any field that differs would change the digest and fail the
  // verification.
  meshd::ledger::walletTransferRequest r;
  r.FromWalletID = id;
  r.ToWalletID = std::string(32, 'B');
  r.AmountDecimal = "10.000000000";
  r.Microtimestamp = 1700000000000000;
  const auto digest = meshd::ledger::walletTransferMessageHash(r);
  auto sig = meshd::frame::decodeBase64URLRaw(member(signed_.out, "signature"));
  auto pk = meshd::frame::decodeBase64URLRaw(signKey);
  ASSERT_TRUE(sig && pk);
  // The verify call returns 0 for a valid signature. The key comes from the earlier inspect, which
  // ties the signature to the wallet.
  EXPECT_EQ(qor_pq_mldsa65_verify(digest.data(), digest.size(), sig->data(), sig->size(), pk->data()), 0);

  // Refusals: another sender, another password.
  EXPECT_EQ(run(meshctl_, {"faucet-wallet", "sign-transfer", "--sender", std::string(32, 'C'), "--receiver",
                           std::string(32, 'B'), "--amount", "1.000000000", "--microtimestamputc", "1",
                           "--memo", "", "--path", wallet, "--password-file", password})
                .status,
            1);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next program reads it.
  std::ofstream(path("wrong.password")) << "not the password\n";
  EXPECT_EQ(
      run(meshctl_, {"faucet-wallet", "inspect", "--path", wallet, "--password-file", path("wrong.password")})
          .status,
      1);
}

TEST_F(SetupTools, DevnetInitWritesEachRowOnce) {
  auto url = platform::db::testing::freshDatabase("devnet_init");
  ASSERT_TRUE(url) << url.error().message();
  auto pool = platform::db::Pool::create(*url);
  ASSERT_TRUE(pool);
  const std::string key = path("node-key.pem");
  ASSERT_EQ(run(meshd_, {"node-key", key}).status, 0);
  // 31 letters and one digit make the 32 characters of a wallet id; the five-character "short" at
  // the end is refused.
  const std::string faucet = std::string(31, 'F') + "1";
  // Only the relay URL varies between runs, so any change in the rows comes from the URL or from
  // repeating the command.
  auto init = [&](const std::string& relayURL) {
    return run(meshctl_, {"devnet", "init", "--database-url", *url, "--relay-url", relayURL, "--key-file",
                          key, "--faucet-wallet-id", faucet, "--faucet-units", "5000"});
  };
  ToolRun first = init("http://127.0.0.1:9081");
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(member(first.out, "faucet_funded"), "true");
  EXPECT_EQ(member(first.out, "genesis_certificate_written"), "true");
  // The trailing slash is the only difference from the first run. Both spellings must lead to the
  // same relay, so nothing is registered or funded again.
  ToolRun second = init("http://127.0.0.1:9081/");
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(member(second.out, "faucet_funded"), "false");
  EXPECT_EQ(member(second.out, "registered"), "false");

  using meshd::frame::test_support::rowsText;
  // rowsText joins columns with a bar and rows with a semicolon, so this also proves there is just
  // one row after two runs.
  EXPECT_EQ(rowsText(*pool, "SELECT receiver, amount FROM minting"), faucet + "|5000");
  EXPECT_EQ(
      rowsText(
          *pool,
          "SELECT ledger_height, certificate_hash = payload->>'certificate_hash', payload->>'ledger_height',"
          " payload->>'prev_ledger_hash' FROM ledger_certificates"),
      "0|t|0|genesis");
  EXPECT_EQ(rowsText(*pool, "SELECT base_url, status, challenge_status FROM network_nodes"),
            "http://127.0.0.1:9081/|active|verified");
  // The relay's own wallet is the node key's, registered by that key: the
  // console's relay wallet and the receiver of tickets that name none.
  const std::string nodeWallet = member(first.out, "node_wallet_id");
  ASSERT_EQ(nodeWallet.size(), 32u) << first.out;
  EXPECT_EQ(rowsText(*pool, "SELECT value FROM settings WHERE key = 'wallet_id'"), nodeWallet);
  EXPECT_EQ(rowsText(*pool, "SELECT wallet_id, sign_public_key_algorithm FROM wallet_keys"),
            nodeWallet + "|ML-DSA-65");

  // The same node moved to another port: one active relay, at the new address.
  ASSERT_EQ(init("http://127.0.0.1:9082").status, 0);
  // The new address adds a row and turns the old one offline instead of rewriting it.
  EXPECT_EQ(rowsText(*pool, "SELECT base_url, status FROM network_nodes ORDER BY base_url"),
            "http://127.0.0.1:9081/|offline;http://127.0.0.1:9082/|active");
  EXPECT_EQ(rowsText(*pool, "SELECT count(*) FROM minting"), "1");

  EXPECT_EQ(run(meshctl_, {"devnet", "init", "--database-url", *url, "--relay-url", "http://127.0.0.1:9081",
                           "--key-file", key, "--faucet-wallet-id", "short", "--faucet-units", "5000"})
                .status,
            1);
}

}  // namespace
}  // namespace meshd_test
