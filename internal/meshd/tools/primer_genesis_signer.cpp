/*
 * Collects one signature per genesis signer over a single message and stores them in the seed. The
 * message is derived once from the seed, each signer row is turned into a request for its key
 * file, and the outside program answers with JSON that is checked before use. At the end the
 * complete set is verified against the seed, so success means that the verifier accepted the
 * stored signatures. Errors carry short codes that callers can pass on.
 */
#include "meshd/tools/primer_genesis_signer.h"

#include <chrono>
#include <filesystem>

#include "meshd/frame/text.h"
#include "meshd/tools/primer_signatures.h"
#include "meshd/traffic/lattix_pool.h"
#include "platform/json/reader.h"

namespace meshd::tools {

using platform::ErrorCode;
using platform::Result;

namespace {

std::unexpected<platform::Error> signingFailure(std::string text) {
  return platform::fail(ErrorCode::Unavailable, std::move(text));
}

bool pathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

// The first signer's file has no number. Index 1 gives genesis_signer.key.qor and index 3 gives
// genesis_signer_3.key.qor; 0, which a row without role_index yields, also leads to the first
// file.
std::string genesisSignerQORPath(const std::string& keyBundle, int64_t roleIndex) {
  std::filesystem::path dir = std::filesystem::path(keyBundle) / "private";
  if (roleIndex <= 1) return (dir / "genesis_signer.key.qor").string();
  return (dir / ("genesis_signer_" + std::to_string(roleIndex) + ".key.qor")).string();
}

Result<std::string> runGenesisSignerCLI(const std::string& program, const GenesisSignRequest& request) {
  auto ctx = platform::Context::background().with_timeout(std::chrono::seconds(30));
  auto run =
      traffic::runChildProcess(ctx, program,
                               {"sign-qor", "--wallet-qor", request.KeyFile, "--passphrase-file",
                                request.PassphraseFile, "--message-hex", request.MessageHex, "--wallet-id",
                                request.WalletID, "--role-index", std::to_string(request.RoleIndex)},
                               std::nullopt, /*searchPath=*/true);
  if (!run || !run->Succeeded) {
    // Only the code the signer names reaches the caller, never its own text.
    std::string err = run ? std::string(frame::trimSpace(run->Stderr)) : std::string();
    // The first code of this list found anywhere in the error output wins. A child that could not
    // be run, or that failed without naming one, is reported as GENESIS_SIGNER_UNAVAILABLE.
    for (std::string_view code : {"GENESIS_PRIVATE_KEY_NOT_FOUND", "GENESIS_PRIVATE_KEY_DECRYPT_FAILED",
                                  "GENESIS_SIGNATURE_FAILED"}) {
      if (err.find(code) != std::string::npos) return signingFailure(std::string(code));
    }
    return signingFailure("GENESIS_SIGNER_UNAVAILABLE");
  }
  auto out = platform::json::parse(run->Stdout);
  if (!out || !out->is_object()) return signingFailure("GENESIS_SIGNATURE_FAILED");
  const Json* ok = out->find("ok");
  const Json* wallet = out->find("wallet_id");
  const Json* signature = out->find("signature_hex");
  // A successful exit is not enough. The answer must say ok and repeat the requested wallet id,
  // otherwise a signature made with another wallet's key could be filed under this signer.
  if (!ok || !ok->is_bool() || !ok->as_bool() || !wallet || !wallet->is_string() ||
      wallet->as_string() != request.WalletID || !signature || !signature->is_string() ||
      signature->as_string().empty()) {
    return signingFailure("GENESIS_SIGNATURE_FAILED");
  }
  return signature->as_string();
}

Result<std::string> QuillkeyGenesisSigner::sign(const GenesisSignRequest& request) {
  return runGenesisSignerCLI(program_, request);
}

platform::Status signGenesisFromBundle(PrimerFile& seed, const std::string& manifestPath,
                                       const GenesisSigningOptions& options, GenesisSigner* signer) {
  if (frame::trimSpace(options.KeyBundle).empty() || frame::trimSpace(options.SignerProgram).empty()) {
    return signingFailure("GENESIS_SIGNER_UNAVAILABLE");
  }
  // Asked for before any signing, because the last step cannot do without the verifier and the
  // signers would have worked for nothing.
  if (frame::trimSpace(options.VerifierPath).empty())
    return signingFailure("GENESIS_SIGNATURE_VERIFIER_UNAVAILABLE");
  std::string passphrase = options.PassphraseFile;
  if (frame::trimSpace(passphrase).empty()) {
    passphrase = (std::filesystem::path(options.KeyBundle) / "private" / ".bundle-passphrase").string();
  }
  if (!pathExists(passphrase)) return signingFailure("GENESIS_PRIVATE_KEY_DECRYPT_FAILED");
  // Computed once, ahead of the loop, so all signers sign the same bytes.
  auto material = GenesisSigningMaterialForSeed(seed);
  if (!material) return signingFailure("GENESIS_SIGNATURE_FAILED: " + material.error().message());

  QuillkeyGenesisSigner quillkey(options.SignerProgram);
  GenesisSigner& use = signer ? *signer : quillkey;
  const Json signers = seedList(seed.GenesisSigners);
  // A count below 1 means all signers, and a larger one is cut to the rows present: 5 with three
  // rows signs three. Rows are taken from the front of the list, so its order decides who signs.
  size_t count = options.SignerCount < 1 ? signers.size() : static_cast<size_t>(options.SignerCount);
  count = std::min(count, signers.size());
  const std::string manifestName = std::filesystem::path(manifestPath).filename().string();

  Json signatures = Json::array();
  for (size_t i = 0; i < count; ++i) {
    const Json& row = signers.as_array()[i];
    if (!row.is_object()) return signingFailure("GENESIS_SIGNATURE_FAILED: invalid genesis signer row");
    const Json* walletValue = row.find("wallet_id");
    std::string wallet = walletValue && walletValue->is_string() ? walletValue->as_string() : std::string();
    const Json* roleValue = row.find("role_index");
    int64_t role = roleValue ? intValue(*roleValue) : 0;
    GenesisSignRequest request{genesisSignerQORPath(options.KeyBundle, role), passphrase,
                               material->MessageHex, role, wallet};
    // Checked here so that a missing key has its own code and no child process is started for it.
    if (!pathExists(request.KeyFile)) return signingFailure("GENESIS_PRIVATE_KEY_NOT_FOUND");
    auto signature = use.sign(request);
    if (!signature) return std::unexpected(signature.error());
    Json sig = Json::object();
    sig["type"] = "network_genesis_signature";
    sig["domain"] = kGenesisSignatureDomain;
    sig["signer_wallet_id"] = wallet;
    sig["role_index"] = role;
    sig["signature_algorithm"] = "ML-DSA-65";
    sig["crypto_profile"] = "qor-pq-v1";
    sig["message_hash"] = material->PayloadHash;
    sig["signature_hex"] = *signature;
    // Only the file name is recorded, which keeps local directories out of the seed.
    sig["manifest_path"] = manifestName;
    signatures.push_back(std::move(sig));
  }
  // Replaces the whole list, and only after every requested signature was made, so a signer's
  // failure leaves the earlier signatures in place. A failed verification below does not restore
  // them; the seed should be used further only when this function succeeds.
  seed.GenesisSignatures = std::move(signatures);

  auto check = VerifyGenesisSignatures(options.VerifierPath, seed);
  if (!check.OK) {
    return signingFailure(frame::trimSpace(check.ErrorCode).empty() ? std::string("GENESIS_SIGNATURE_INVALID")
                                                                    : check.ErrorCode);
  }
  return {};
}

}  // namespace meshd::tools
