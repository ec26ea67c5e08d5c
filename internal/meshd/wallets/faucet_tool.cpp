/*
 * Builds the command line of the outside wallet tool from environment settings, runs it as a child
 * process and turns its standard output into one JSON object. The identity query and the transfer
 * signature both go through runWalletToolJSON, which resolves the command anew for each run, so a
 * changed setting applies from the next run on. A missing wallet or password file is reported
 * before a process is started. The two commands are also the defaults of faucetSigner, and
 * appFaucetSigner picks between the App's signer and those defaults.
 */
#include "meshd/wallets/faucet_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/lattix_pool.h"
#include "meshd/wallets/signup_input.h"
#include "meshd/wallets/state.h"
#include "platform/json/reader.h"

namespace meshd::wallets {

using platform::json::Json;

namespace {

constexpr std::string_view kDefaultModulesDir = "/opt/orvek-relay-wallet-tools/node_modules";

// The callers test the result for emptiness, so a field holding only whitespace counts as not
// given.
std::string toolText(const Json& answer, std::string_view key) {
  return std::string(frame::trimSpace(frame::valueToLegacyString(frame::member(answer, key))));
}

// The path follows the working directory at the time of the call: from /srv/app it is
// /srv/app/deploy/pgsql/wallet-qor.mjs. When that directory can't be read, "." keeps the path
// relative instead of failing here.
std::string defaultToolScript() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  return (cwd / "deploy" / "pgsql" / "wallet-qor.mjs").string();
}

}  // namespace

std::string walletToolEnv(const std::string& key, std::string_view def) {
  return frame::envString(key, def);
}

// stat follows symbolic links, so a link to a file counts and a dangling one does not. The empty
// test covers an unset setting.
bool regularFileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

platform::Result<walletToolCommand> walletToolCommandFor(const std::vector<std::string>& args) {
  const std::string wallet = walletToolEnv("FAUCET_WALLET_QOR_PATH", "");
  if (!regularFileExists(wallet)) {
    return platform::fail(platform::ErrorCode::Unavailable,
                          "FAUCET_WALLET_QOR_PATH не задан или файл не найден");
  }
  const std::string password = walletToolEnv("FAUCET_WALLET_PASSWORD_FILE", "");
  if (!regularFileExists(password)) {
    return platform::fail(platform::ErrorCode::Unavailable,
                          "FAUCET_WALLET_PASSWORD_FILE не задан или файл не найден");
  }
  // The inner call supplies the default of the outer one: the faucet's own setting wins, then the
  // shared one, then the built-in directory. A blank value falls through to the next level.
  const std::string modules =
      walletToolEnv("FAUCET_WALLET_TOOLS_NODE_MODULES",
                    walletToolEnv("ORVEK_WALLET_TOOLS_NODE_MODULES", kDefaultModulesDir));
  const std::string script = walletToolEnv("FAUCET_WALLET_TOOL_SCRIPT", defaultToolScript());
  walletToolCommand cmd;
  // The bare name "node" needs the PATH search that runWalletToolJSON asks for when it starts the
  // child.
  cmd.Runtime =
      walletToolEnv("FAUCET_WALLET_NODE_BIN", regularFileExists("/usr/bin/node") ? "/usr/bin/node" : "node");
  cmd.Args.push_back(script);
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  // The paths go after the caller's arguments, so the subcommand stays directly behind the script.
  for (const std::string& a : {std::string("--path"), wallet, std::string("--password-file"), password,
                               std::string("--modules-dir"), modules})
    cmd.Args.push_back(a);
  return cmd;
}

platform::Result<Json> runWalletToolJSON(const platform::Context& ctx, const std::vector<std::string>& args) {
  auto cmd = walletToolCommandFor(args);
  if (!cmd) return platform::fail(std::move(cmd.error()));
  // The child inherits meshd's environment and working directory.
  auto run = traffic::runChildProcess(ctx, cmd->Runtime, cmd->Args, std::nullopt, /*searchPath=*/true);
  // A child that could not be started and one that ended without success are reported alike. In
  // the second case both output streams go into the message, so the tool's output can reach
  // whoever shows or logs the error.
  if (!run || !run->Succeeded) {
    std::string output = run ? run->Stdout + "\n" + run->Stderr : run.error().message();
    return platform::fail(platform::ErrorCode::Unavailable,
                          "wallet-tool завершился с ошибкой: " + std::string(frame::trimSpace(output)));
  }
  std::string_view out = frame::trimSpace(run->Stdout);
  if (out.empty()) return platform::fail(platform::ErrorCode::Parse, "wallet-tool вернул пустой ответ");
  auto parsed = platform::json::parse(out);
  if (!parsed) return platform::fail(std::move(parsed.error()).wrap("wallet-tool вернул невалидный JSON"));
  // A list or a bare string is valid JSON but has no members to look up. It gets the same outer
  // message as unparsable text.
  if (!parsed->is_object()) {
    return platform::fail(platform::Error(platform::ErrorCode::Parse, "the answer is not a JSON object")
                              .wrap("wallet-tool вернул невалидный JSON"));
  }
  return std::move(*parsed);
}

platform::Result<faucetIdentity> loadFaucetIdentity(const platform::Context& ctx) {
  auto answer = runWalletToolJSON(ctx, {"inspect"});
  if (!answer) return platform::fail(std::move(answer.error()));
  faucetIdentity id;
  id.WalletID = toolText(*answer, "wallet_id");
  id.SignPublicKey = toolText(*answer, "sign_public_key");
  id.KEMPublicKey = toolText(*answer, "kem_public_key");
  id.CryptoProfile = toolText(*answer, "crypto_profile");
  if (id.CryptoProfile.empty()) id.CryptoProfile = std::string(kDefaultCryptoProfile);
  return id;
}

platform::Result<std::string> signFaucetTransfer(const platform::Context& ctx, std::string_view sender,
                                                 std::string_view receiver, std::string_view amount,
                                                 int64_t microtimestamp, std::string_view memo) {
  auto answer =
      runWalletToolJSON(ctx, {"sign-transfer", "--sender", std::string(sender), "--receiver",
                              std::string(receiver), "--amount", std::string(amount), "--microtimestamputc",
                              std::to_string(microtimestamp), "--memo", std::string(memo)});
  if (!answer) return platform::fail(std::move(answer.error()));
  // The wallet file may have been exchanged since the caller learned its sender. A signature made
  // with another wallet's key would not belong to the sender named in the transfer, so it is
  // refused here.
  if (toolText(*answer, "wallet_id") != sender) {
    return platform::fail(platform::ErrorCode::Conflict,
                          "wallet-tool вернул подпись от другого faucet wallet");
  }
  std::string signature = toolText(*answer, "signature");
  if (signature.empty())
    return platform::fail(platform::ErrorCode::Parse, "wallet-tool не вернул ML-DSA подпись");
  return signature;
}

// kTool is built once, on first use, and lives until the program ends, so the returned reference
// stays valid without wallets state. Otherwise the reference lasts only as long as app.wallets.
const faucetSigner& appFaucetSigner(const frame::App& app) {
  static const faucetSigner kTool;
  return app.wallets ? app.wallets->faucet : kTool;
}

}  // namespace meshd::wallets
