// The outside faucet wallet tool: the one program that holds the faucet
// wallet's key. meshd starts it to learn the faucet wallet's identity
// ("inspect") and to sign one faucet transfer ("sign-transfer"); the node
// passes only paths and never reads the wallet or password file itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::wallets {

// The faucet wallet as the tool reports it (unchecked: the grants check it
// when they register the wallet).
struct faucetIdentity {
  std::string WalletID;
  std::string SignPublicKey;
  std::string KEMPublicKey;   // may be empty
  std::string CryptoProfile;  // "qor-pq-v1" when the tool gives none
  std::string SignAlgorithm = "ML-DSA-65";
  std::string KEMAlgorithm = "ML-KEM-768";
};

// The trimmed environment value, or def when that is empty.
std::string walletToolEnv(const std::string& key, std::string_view def);
// An existing path that is not a directory.
bool regularFileExists(const std::string& path);

// The runtime, the script and the arguments of one tool run, as resolved
// from the environment: [script, args..., --path, wallet, --password-file,
// password, --modules-dir, modules]. An unset or missing wallet or password
// file is the error the run reports.
struct walletToolCommand {
  std::string Runtime;
  std::vector<std::string> Args;
};
platform::Result<walletToolCommand> walletToolCommandFor(const std::vector<std::string>& args);

// One run of the tool under ctx (killed when it ends); its standard output as
// one JSON object.
platform::Result<platform::json::Json> runWalletToolJSON(const platform::Context& ctx,
                                                         const std::vector<std::string>& args);

platform::Result<faucetIdentity> loadFaucetIdentity(const platform::Context& ctx);
// The tool's signature text (unpadded base64url) of one faucet transfer.
platform::Result<std::string> signFaucetTransfer(const platform::Context& ctx, std::string_view sender,
                                                 std::string_view receiver, std::string_view amount,
                                                 int64_t microtimestamp, std::string_view memo);

// The faucet signer the grants, the signup route and the faucet status use:
// the tool's two commands unless another signer was put in their place.
struct faucetSigner {
  std::function<platform::Result<faucetIdentity>(const platform::Context&)> loadIdentity = loadFaucetIdentity;
  std::function<platform::Result<std::string>(const platform::Context&, std::string_view sender,
                                              std::string_view receiver, std::string_view amount,
                                              int64_t microtimestamp, std::string_view memo)>
      signTransfer = signFaucetTransfer;
};

// The App's signer (the tool's when the wallets area has no state).
const faucetSigner& appFaucetSigner(const frame::App& app);

}  // namespace meshd::wallets
