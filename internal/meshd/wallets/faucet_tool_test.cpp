// The faucet wallet tool runner against the stand-in tool: how the tool is
// found and started, what it is given, and every way its answer can fail.
#include "meshd/wallets/faucet_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

#include "meshd/frame/env_test_support.h"
#include "meshd/wallets/wallets_test_support.h"

namespace meshd::wallets {
namespace {

using namespace std::chrono_literals;
using test_support::StandinFaucet;
using test_support::standinFaucet;

// The test framework builds a new fixture for each test, so every test starts with its own env_.
class FaucetTool : public ::testing::Test {
 protected:
  void use(const StandinFaucet& f) {
    for (const auto& [k, v] : f.env(FAUCET_WALLET_TOOL_PATH)) env_.set(k, v);
  }
  // Each call makes a new context, so the 20 seconds count from that tool run and a hanging child
  // fails the test instead of blocking it.
  static platform::Context ctx() { return platform::Context().with_timeout(20s); }
  frame::test_support::EnvGuard env_;
};

TEST_F(FaucetTool, InspectReportsTheWalletOfItsKey) {
  StandinFaucet f = standinFaucet(41);
  use(f);
  auto id = loadFaucetIdentity(ctx());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->WalletID, f.wallet.walletID);
  EXPECT_EQ(id->SignPublicKey, f.wallet.signKey);
  EXPECT_EQ(id->KEMPublicKey, "");
  EXPECT_EQ(id->CryptoProfile, "qor-pq-v1");
  // loadFaucetIdentity does not read the two algorithm names from the answer; these are the
  // defaults of the struct.
  EXPECT_EQ(id->SignAlgorithm, "ML-DSA-65");
  EXPECT_EQ(id->KEMAlgorithm, "ML-KEM-768");
}

TEST_F(FaucetTool, SignTransferPassesItsArgumentsAndSignsWithTheFaucetKey) {
  StandinFaucet f = standinFaucet(42);
  use(f);
  const std::string log = f.dir + "/args.log";
  env_.set("FAUCET_TOOL_STANDIN_LOG", log);
  const std::string receiver(32, 'R');
  auto sig =
      signFaucetTransfer(ctx(), f.wallet.walletID, receiver, "0.128256510", 1700000000123456, "freegrant");
  ASSERT_TRUE(sig) << sig.error().message();
  // The signature is the faucet key's over the public transfer text.
  const std::string text = "QORv3|op=transfer|sender=" + f.wallet.walletID + "|receiver=" + receiver +
                           "|amount=0.128256510|microtimestamputc=1700000000123456|memo=freegrant";
  // The signature text is decoded first, so the comparison is between bytes in hex and also shows
  // that the tool's base64url text is readable.
  EXPECT_EQ(platform::crypto::hexEncode(*frame::decodeBase64URLRaw(*sig)), f.wallet.signDigestOf(text));

  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  // The whole argument list is compared because its order matters: script, subcommand with its
  // options, then the three paths. The amount and the timestamp must arrive as exactly the text
  // that was signed.
  EXPECT_EQ(line,
            "[\"" + f.dir + "/wallet-qor.mjs\",\"sign-transfer\",\"--sender\",\"" + f.wallet.walletID +
                "\",\"--receiver\",\"" + receiver +
                "\",\"--amount\",\"0.128256510\",\"--microtimestamputc\",\"1700000000123456\",\"--memo\","
                "\"freegrant\",\"--path\",\"" +
                f.walletFile + "\",\"--password-file\",\"" + f.passwordFile + "\",\"--modules-dir\",\"" +
                f.dir + "/node_modules\"]");
}

// Each setting is tried unset or blank and as a directory, the wallet also as a path that does not
// exist. The two spaces show that a blank value is trimmed to an unset one.
TEST_F(FaucetTool, FilesMustBeSetAndRegular) {
  StandinFaucet f = standinFaucet(43);
  use(f);
  struct Case {
    std::string key, value, message;
  } cases[] = {
      {"FAUCET_WALLET_QOR_PATH", "", "FAUCET_WALLET_QOR_PATH не задан или файл не найден"},
      {"FAUCET_WALLET_QOR_PATH", f.dir, "FAUCET_WALLET_QOR_PATH не задан или файл не найден"},
      {"FAUCET_WALLET_QOR_PATH", f.dir + "/missing", "FAUCET_WALLET_QOR_PATH не задан или файл не найден"},
      {"FAUCET_WALLET_PASSWORD_FILE", "  ", "FAUCET_WALLET_PASSWORD_FILE не задан или файл не найден"},
      {"FAUCET_WALLET_PASSWORD_FILE", f.dir, "FAUCET_WALLET_PASSWORD_FILE не задан или файл не найден"},
  };
  for (const auto& c : cases) {
    // Restoring all settings first leaves one bad value per case. Otherwise the wallet path broken
    // by the first three cases would still be bad, and the password cases would get the wallet's
    // message, since that file is checked first.
    use(f);
    env_.set(c.key, c.value);
    auto id = loadFaucetIdentity(ctx());
    ASSERT_FALSE(id) << c.key << "=" << c.value;
    EXPECT_EQ(id.error().message(), c.message) << c.key << "=" << c.value;
  }
}

// Takes the settings away step by step, to show which default applies at each level. Only the
// command is built here; no child runs.
TEST_F(FaucetTool, ModulesDirectoryAndRuntimeDefaults) {
  StandinFaucet f = standinFaucet(44);
  use(f);
  env_.unset("FAUCET_WALLET_TOOLS_NODE_MODULES");
  // With the faucet's own setting unset and the shared one blank, the built-in directory must be
  // chosen.
  env_.set("ORVEK_WALLET_TOOLS_NODE_MODULES", "  ");
  env_.unset("FAUCET_WALLET_NODE_BIN");
  auto cmd = walletToolCommandFor({"inspect"});
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->Args.back(), "/opt/orvek-relay-wallet-tools/node_modules");
  // The expected runtime depends on the machine running the test, so it is worked out by the same
  // rule as in the code.
  EXPECT_EQ(cmd->Runtime, regularFileExists("/usr/bin/node") ? "/usr/bin/node" : "node");
  env_.set("ORVEK_WALLET_TOOLS_NODE_MODULES", "/srv/tools/node_modules");
  EXPECT_EQ(walletToolCommandFor({"inspect"})->Args.back(), "/srv/tools/node_modules");
  env_.unset("FAUCET_WALLET_TOOL_SCRIPT");
  EXPECT_EQ(walletToolCommandFor({"inspect"})->Args.front(),
            (std::filesystem::current_path() / "deploy" / "pgsql" / "wallet-qor.mjs").string());
}

// Only the start of each message is compared, as the rest can come from the JSON parser or the
// tool. The failing mode runs for both commands because each prints its own answer before it
// fails.
TEST_F(FaucetTool, AnswersThatFail) {
  struct Case {
    std::string mode;
    bool sign;
    std::string prefix;
  } cases[] = {
      {"list", false, "wallet-tool вернул невалидный JSON: "},
      {"empty", false, "wallet-tool вернул пустой ответ"},
      {"fail", false, "wallet-tool завершился с ошибкой: {\"sign_public_key\""},
      {"fail", true, "wallet-tool завершился с ошибкой: {\"signature\""},
      {"other-wallet", true, "wallet-tool вернул подпись от другого faucet wallet"},
  };
  for (const auto& c : cases) {
    StandinFaucet f = standinFaucet(45, c.mode);
    use(f);
    platform::Error err;
    if (c.sign) {
      auto sig = signFaucetTransfer(ctx(), f.wallet.walletID, std::string(32, 'R'), "1", 1, "freegrant");
      ASSERT_FALSE(sig) << c.mode;
      err = sig.error();
    } else {
      auto id = loadFaucetIdentity(ctx());
      ASSERT_FALSE(id) << c.mode;
      err = id.error();
    }
    EXPECT_TRUE(err.message().starts_with(c.prefix)) << c.mode << ": " << err.message();
    // The tool's own output: its standard output (with its own line end), a line feed, its standard error.
    if (c.mode == "fail") {
      // The message ends right after the tool's last word because runWalletToolJSON trims the
      // joined output, which also drops a final line end of the standard error.
      EXPECT_TRUE(err.message().ends_with(std::string("}\n\n") + (c.sign ? "sign-transfer" : "inspect") +
                                          " failed on purpose"))
          << err.message();
    }
  }
}

TEST_F(FaucetTool, WrongPasswordAndUnstartableRuntimeAreToolFailures) {
  StandinFaucet f = standinFaucet(46);
  use(f);
  std::ofstream(f.passwordFile) << "not the password";
  auto id = loadFaucetIdentity(ctx());
  ASSERT_FALSE(id);
  // The whole message can be compared: with nothing on standard output, the line feed that joins
  // the two streams is trimmed away.
  EXPECT_EQ(id.error().message(), "wallet-tool завершился с ошибкой: wrong wallet password");

  use(f);
  // The password file is written again because use() restores only settings. The next failure then
  // comes from the runtime alone.
  std::ofstream(f.passwordFile) << "correct horse 46";
  env_.set("FAUCET_WALLET_NODE_BIN", f.dir + "/no-such-runtime");
  id = loadFaucetIdentity(ctx());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("wallet-tool завершился с ошибкой: ")) << id.error().message();
}

TEST_F(FaucetTool, AToolThatHangsIsKilledWhenTheContextEnds) {
  StandinFaucet f = standinFaucet(47);
  use(f);
  env_.set("FAUCET_TOOL_STANDIN_HOLD", f.dir + "/never");
  // The context ends once the tool is seen waiting, however slowly it started.
  std::stop_source stop;
  // The watcher polls for at most 3000 × 20 ms = 60 s, plus overhead, which is meant to stay below
  // the context's 90 s, so that the stop request and not the timeout ends the run. It uses stop by
  // reference, so stop is declared before it.
  std::jthread watcher([&] {
    for (int i = 0; i < 3000 && !std::filesystem::exists(f.dir + "/never.waiting"); ++i)
      std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  auto sig = signFaucetTransfer(platform::Context().with_stop(stop.get_token()).with_timeout(90s),
                                f.wallet.walletID, std::string(32, 'R'), "1", 1, "freegrant");
  watcher.join();
  ASSERT_FALSE(sig);
  EXPECT_TRUE(sig.error().message().starts_with("wallet-tool завершился с ошибкой")) << sig.error().message();
  // The marker proves that the tool had really started and was waiting. Without this check a tool
  // that never got that far would pass as well.
  EXPECT_TRUE(std::filesystem::exists(f.dir + "/never.waiting"));
}

}  // namespace
}  // namespace meshd::wallets
