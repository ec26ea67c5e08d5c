// meshctl faucet-wallet: the faucet wallet tool of a development network. The
// node starts it as its faucet wallet tool (FAUCET_WALLET_NODE_BIN = meshctl,
// FAUCET_WALLET_TOOL_SCRIPT = faucet-wallet) for "inspect" and
// "sign-transfer"; "create" makes the wallet. The wallet file keeps the
// ML-DSA-65 seed sealed with AES-256-GCM under a key derived from the password
// file (PBKDF2-HMAC-SHA256), so the seed is never on disk in clear.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/private_file.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/records.h"
#include "meshd/ledger/transfer_signature.h"
#include "output.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"

namespace meshctl {

namespace {

using platform::json::Json;
using Bytes = std::vector<uint8_t>;

// openWallet compares the file's schema member with this exact text and refuses the file on any
// difference, so changing it shuts out every wallet already written.
constexpr std::string_view kSchema = "meshctl.faucet-wallet.v1";
// Both create and openWallet derive the key with this count. An existing wallet opens only while
// it stays the same, because another count gives another key and the tag check fails.
constexpr int kIterations = 100000;
// Sizes for AES-256-GCM: the 32-byte key fits the cipher, and a sealed seed is the seed's length
// plus the 16-byte tag.
constexpr std::size_t kKeyBytes = 32, kSaltBytes = 16, kNonceBytes = 12, kTagBytes = 16;

constexpr const char* kFaucetWalletUsage =
    "usage: meshctl faucet-wallet create --path WALLET --password-file FILE\n"
    "       meshctl faucet-wallet inspect --path WALLET --password-file FILE [--modules-dir DIR]\n"
    "       meshctl faucet-wallet sign-transfer --sender ID --receiver ID --amount AMOUNT\n"
    "                             --microtimestamputc T --memo MEMO --path WALLET --password-file FILE\n"
    "                             [--modules-dir DIR]\n"
    "create makes the password file (random, mode 0600) when it is missing and a new wallet\n"
    "(random seed, mode 0600); an existing wallet is kept.";

// Wipes a buffer of secret bytes when it goes out of scope.
template <class T>
struct Wipe {
  // Held by reference, so the guarded object must outlive the guard. Declaring the guard after the
  // object ensures this, since locals are destroyed in reverse order.
  T& v;
  ~Wipe() {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  }
};

// The identity rebuilt from a seed. secretKey is not wiped by the struct itself, so a caller that
// receives an Identity puts a Wipe on that member.
struct Identity {
  std::string walletID;
  std::string signKey;  // base64url
  Bytes secretKey;
};

// The same password, salt and iteration count give the same key, which is how openWallet gets back
// the key create sealed with. The caller wipes the result.
platform::Result<Bytes> derivedKey(const std::string& password, const Bytes& salt) {
  Bytes key(kKeyBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), kIterations, EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1)
    return platform::fail(platform::ErrorCode::Internal, "key derivation failed");
  return key;
}

// AES-256-GCM; seal appends the tag, open checks and strips it.
platform::Result<Bytes> aesGCM(bool seal, const Bytes& key, const Bytes& nonce, const Bytes& in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return platform::fail(platform::ErrorCode::Internal, "cipher unavailable");
  // The order matters: the cipher is chosen first without a key, then the IV length is set, and
  // only then are key and nonce loaded, because the nonce is read with the length known at that
  // point.
  const bool ok =
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), seal ? 1 : 0) == 1;
  if (!ok) return platform::fail(platform::ErrorCode::Internal, "cipher set-up failed");
  // body counts the bytes that go through the cipher. When opening it excludes the trailing tag:
  // 48 sealed bytes split into 32 bytes of ciphertext and 16 of tag.
  std::size_t body = in.size();
  if (!seal) {
    // Checked before the subtraction, which on an unsigned size would wrap round for inputs
    // shorter than a tag.
    if (body < kTagBytes)
      return platform::fail(platform::ErrorCode::InvalidArgument, "sealed seed is too short");
    body -= kTagBytes;
    Bytes tag(in.end() - kTagBytes, in.end());
    // The expected tag has to be set before EVP_CipherFinal_ex, which is the call that compares
    // it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1)
      return platform::fail(platform::ErrorCode::Internal, "cipher set-up failed");
  }
  Bytes out(body + kTagBytes);
  int n = 0, tail = 0;
  // When opening, the final call fails if the tag does not match. Decrypted bytes are therefore
  // returned only after the check passes. GCM cannot tell a wrong key from altered data, so one
  // message covers both.
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(body)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    return platform::fail(platform::ErrorCode::InvalidArgument,
                          "wrong wallet password or damaged wallet file");
  out.resize(static_cast<std::size_t>(n + tail));
  // The tag exists only once the final call is done, so it is fetched here and put behind the
  // ciphertext. A 32-byte input becomes 48 bytes, the layout the open path splits again.
  if (seal) {
    Bytes tag(kTagBytes);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1)
      return platform::fail(platform::ErrorCode::Internal, "cipher tag unavailable");
    out.insert(out.end(), tag.begin(), tag.end());
  }
  return out;
}

// Derives everything from the seed: the key pair, then the wallet id from the public key, then the
// public key's text form. The same seed gives the same identity, so the wallet file needs to seal
// only the seed.
platform::Result<Identity> identityOfSeed(const Bytes& seed) {
  Identity id;
  Bytes pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  id.secretKey.resize(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  // The length test comes first because the key function gets a bare pointer and cannot see how
  // many bytes stand behind it.
  if (seed.size() != QOR_PQ_MLDSA65_SEED_BYTES ||
      qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), id.secretKey.data()) != 0)
    return platform::fail(platform::ErrorCode::Internal, "key generation failed");
  // The buffer starts zeroed and is read back below as a C string, so the id ends at the first
  // zero byte.
  char walletID[QOR_PQ_WALLET_ID_BUFFER_BYTES] = {};
  if (qor_pq_wallet_id_from_canonical_sign_public_key(pk.data(), pk.size(),
                                                      reinterpret_cast<uint8_t*>(walletID)) != 0)
    return platform::fail(platform::ErrorCode::Internal, "wallet id failed");
  id.walletID = walletID;
  id.signKey = meshd::frame::encodeBase64URLRaw(pk);
  return id;
}

// Surrounding white space is not part of the password, so the newline create writes at the end of
// the file does not change the derived key. A file with nothing but white space is refused.
platform::Result<std::string> readPassword(const std::string& path) {
  auto text = meshd::frame::readFileText(path);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string password(meshd::frame::trimSpace(*text));
  // The trimmed password has been copied into its own string by now, so the raw file text can be
  // cleared. The returned copy is the caller's to wipe.
  OPENSSL_cleanse(text->data(), text->size());
  if (password.empty())
    return platform::fail(platform::ErrorCode::InvalidArgument, "the password file is empty");
  return password;
}

// A missing member and one that is not a string both read as empty text, so callers need a single
// comparison instead of separate type checks.
std::string member(const Json& obj, std::string_view key) {
  const Json* v = obj.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

platform::Result<Bytes> hexMember(const Json& obj, std::string_view key) {
  return platform::crypto::hexDecode(member(obj, key));
}

// Runs the steps of create backwards: password, key from the stored salt, opened seed, identity.
// Password, key and seed are wiped on every way out once they exist; the secret key in the result
// is left for the caller to wipe.
platform::Result<Identity> openWallet(const std::string& path, const std::string& passwordFile) {
  auto password = readPassword(passwordFile);
  if (!password) return std::unexpected(std::move(password.error()));
  Wipe<std::string> wipePassword{*password};
  auto text = meshd::frame::readFileText(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto wallet = platform::json::parse(*text);
  if (!wallet || !wallet->is_object() || member(*wallet, "schema") != kSchema)
    return platform::fail(platform::ErrorCode::InvalidArgument, path + " is not a faucet wallet file");
  auto salt = hexMember(*wallet, "salt");
  auto nonce = hexMember(*wallet, "nonce");
  auto sealed = hexMember(*wallet, "sealed_seed");
  // aesGCM takes the IV length from the nonce it is given, so the 12-byte length is enforced here,
  // before any key is derived.
  if (!salt || !nonce || !sealed || nonce->size() != kNonceBytes)
    return platform::fail(platform::ErrorCode::InvalidArgument, path + " is not a faucet wallet file");
  auto key = derivedKey(*password, *salt);
  if (!key) return std::unexpected(std::move(key.error()));
  Wipe<Bytes> wipeKey{*key};
  auto seed = aesGCM(false, *key, *nonce, *sealed);
  if (!seed) return std::unexpected(std::move(seed.error()));
  Wipe<Bytes> wipeSeed{*seed};
  auto id = identityOfSeed(*seed);
  // The wallet_id member lies beside the sealed seed and is not covered by its tag. Comparing it
  // with the id computed from the seed catches a file whose id was edited or mixed up.
  if (id && id->walletID != member(*wallet, "wallet_id"))
    return platform::fail(platform::ErrorCode::InvalidArgument,
                          path + ": the wallet id does not match its key");
  return id;
}

int create(const std::string& path, const std::string& passwordFile) {
  // An existing wallet is opened, not just reported, so a wrong password file ends in an error and
  // the wallet is never overwritten. This test comes before a password file is made, since a fresh
  // random password could not open an old wallet.
  if (std::filesystem::exists(path)) {
    auto id = openWallet(path, passwordFile);
    if (!id) fatal("faucet-wallet create: " + id.error().message());
    Wipe<Bytes> wipe{id->secretKey};
    printJSON(Json::obj({{"created", false}, {"sign_public_key", id->signKey}, {"wallet_id", id->walletID}}));
    return 0;
  }
  if (!std::filesystem::exists(passwordFile)) {
    auto secret = platform::crypto::randomBytes(32);
    if (!secret) fatal("faucet-wallet create: " + secret.error().message());
    // 32 random bytes become 64 hex characters plus a newline. The characters themselves are the
    // password; they are not decoded back to bytes.
    std::string text = platform::crypto::hexEncode(*secret) + "\n";
    Wipe<std::string> wipeText{text};
    if (auto st = meshd::frame::writePrivateFile(passwordFile, text); !st)
      fatal("faucet-wallet create: " + st.error().message());
  }
  // The password is read back from the file even when it was just written, so the key is derived
  // from exactly what later runs will read.
  auto password = readPassword(passwordFile);
  if (!password) fatal("faucet-wallet create: " + password.error().message());
  Wipe<std::string> wipePassword{*password};
  // Each new wallet gets its own seed, salt and nonce. A fresh salt gives a fresh key even under
  // the same password, so a key and nonce pair is not used for two seeds.
  auto seed = platform::crypto::randomBytes(QOR_PQ_MLDSA65_SEED_BYTES);
  auto salt = platform::crypto::randomBytes(kSaltBytes);
  auto nonce = platform::crypto::randomBytes(kNonceBytes);
  if (!seed || !salt || !nonce) fatal("faucet-wallet create: the random generator is unavailable");
  Wipe<Bytes> wipeSeed{*seed};
  auto id = identityOfSeed(*seed);
  if (!id) fatal("faucet-wallet create: " + id.error().message());
  Wipe<Bytes> wipeSecret{id->secretKey};
  auto key = derivedKey(*password, *salt);
  if (!key) fatal("faucet-wallet create: " + key.error().message());
  Wipe<Bytes> wipeKey{*key};
  auto sealed = aesGCM(true, *key, *nonce, *seed);
  if (!sealed) fatal("faucet-wallet create: " + sealed.error().message());
  // Only sealed_seed holds secret data. salt and nonce must be stored in clear because openWallet
  // needs them before it can decrypt.
  Json wallet = Json::obj({{"schema", std::string(kSchema)},
                           {"wallet_id", id->walletID},
                           {"sign_public_key", id->signKey},
                           {"kdf", "pbkdf2-hmac-sha256"},
                           {"iterations", kIterations},
                           {"salt", platform::crypto::hexEncode(*salt)},
                           {"cipher", "aes-256-gcm"},
                           {"nonce", platform::crypto::hexEncode(*nonce)},
                           {"sealed_seed", platform::crypto::hexEncode(*sealed)}});
  // The wallet is written only after every step has succeeded, so an earlier failure leaves no
  // wallet file. The result is printed after the write for the same reason.
  if (auto st = meshd::frame::writePrivateFile(path, indentedJSON(wallet) + "\n"); !st)
    fatal("faucet-wallet create: " + st.error().message());
  printJSON(Json::obj({{"created", true}, {"sign_public_key", id->signKey}, {"wallet_id", id->walletID}}));
  return 0;
}

}  // namespace

// Returns 2 for wrong usage and 0 on success or help. Options are collected into a map first, and
// each command then checks the ones it needs.
int runFaucetWallet(int argc, char** argv) {
  // argv[0] is "faucet-wallet"; options come in "--name value" pairs.
  if (argc < 2) {
    std::cerr << kFaucetWalletUsage << "\n";
    return 2;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kFaucetWalletUsage << "\n";
    return 0;
  }
  std::map<std::string, std::string> opt;
  for (int i = 2; i < argc; i += 2) {
    std::string_view name = argv[i];
    // A name without a value is refused as well: in "create --path W --password-file" the last
    // name sits at index 4 with argc 5, so i + 1 reaches the end.
    if (!name.starts_with("--") || i + 1 >= argc) {
      std::cerr << "faucet-wallet: unexpected argument " << name << "\n" << kFaucetWalletUsage << "\n";
      return 2;
    }
    // A repeated option keeps its last value. The value may itself begin with "--", since it is
    // taken by position.
    opt[std::string(name.substr(2))] = argv[i + 1];
  }
  for (const char* required : {"path", "password-file"}) {
    // Indexing the map adds an empty entry for an absent option, so a missing option and a blank
    // one fail alike. Trimming serves only this test; the value is used as given.
    if (meshd::frame::trimSpace(opt[required]).empty())
      fatalUsage(std::string("faucet-wallet: --") + required + " is required", kFaucetWalletUsage);
  }
  // Handled before openWallet below, because for create the wallet file may not exist yet.
  if (command == "create") return create(opt["path"], opt["password-file"]);
  if (command != "inspect" && command != "sign-transfer") {
    std::cerr << "faucet-wallet: unknown command " << command << "\n" << kFaucetWalletUsage << "\n";
    return 2;
  }
  auto id = openWallet(opt["path"], opt["password-file"]);
  if (!id) fatal("faucet-wallet " + command + ": " + id.error().message());
  Wipe<Bytes> wipeSecret{id->secretKey};
  if (command == "inspect") {
    printJSON(Json::obj(
        {{"crypto_profile", "qor-pq-v1"}, {"sign_public_key", id->signKey}, {"wallet_id", id->walletID}}));
    return 0;
  }
  // memo is not in this list, so it may be left out; the request then carries an empty memo.
  for (const char* required : {"sender", "receiver", "amount", "microtimestamputc"}) {
    if (meshd::frame::trimSpace(opt[required]).empty())
      fatalUsage(std::string("faucet-wallet: --") + required + " is required", kFaucetWalletUsage);
  }
  // The sender must equal the id derived from this wallet's key, otherwise the signature would be
  // made with a key that does not belong to the named sender.
  if (opt["sender"] != id->walletID) fatal("faucet-wallet sign-transfer: this wallet is not the sender");
  // The grant is signed as a wallet signs a public transfer.
  meshd::ledger::walletTransferRequest r;
  r.FromWalletID = opt["sender"];
  r.ToWalletID = opt["receiver"];
  r.AmountDecimal = opt["amount"];
  r.Memo = opt["memo"];
  try {
    // std::stoll throws when the text does not start with a number and when the number does not
    // fit a long long. Both exceptions derive from std::exception and end in the message below.
    r.Microtimestamp = std::stoll(opt["microtimestamputc"]);
  } catch (const std::exception&) {
    fatal("faucet-wallet sign-transfer: --microtimestamputc must be a whole number");
  }
  const auto digest = meshd::ledger::walletTransferMessageHash(r);
  Bytes sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  std::size_t len = 0;
  // Signing is deterministic, so the same transfer and wallet give the same signature. The buffer
  // has the size constant's length and is cut to the length the call reports.
  if (qor_pq_mldsa65_sign_deterministic(digest.data(), digest.size(), id->secretKey.data(), sig.data(),
                                        &len) != 0)
    fatal("faucet-wallet sign-transfer: signing failed");
  sig.resize(len);
  printJSON(Json::obj({{"signature", meshd::frame::encodeBase64URLRaw(sig)}, {"wallet_id", id->walletID}}));
  return 0;
}

}  // namespace meshctl
