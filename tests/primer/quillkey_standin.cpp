// Test stand-in for quillkey, the outside genesis signer that primer runs:
// `quillkey sign-qor --wallet-qor KEY --passphrase-file FILE --message-hex HEX
// --wallet-id ID --role-index N`. It signs with a real ML-DSA-65 key made from
// the seed in its key file, through lattix's library; it never holds a
// production key.
//
// Key file (JSON): "wallet_id", "seed_hex" (32 bytes), optionally
// "passphrase_sha3" (hex SHA3-256 of the passphrase file's trimmed text) and
// "mode": "" (behave), "not-found", "decrypt-failed", "signature-failed" (exit
// 1 with that code on standard error), "other-wallet" (answer another wallet
// id), "silent" (exit 1, nothing on standard error).
//
// QUILLKEY_STANDIN_LOG, when set, gets each run's arguments as one JSON list
// per line.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/private_file.h"
#include "meshd/frame/text.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace {

using platform::json::Json;

int refuse(std::string_view code, std::string_view detail) {
  std::cerr << code << ": " << detail << "\n";
  return 1;
}

std::string textMember(const Json& obj, std::string_view key) {
  const Json* v = obj.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* log = std::getenv("QUILLKEY_STANDIN_LOG"); log && *log) {
    Json line = Json::array();
    for (const auto& a : args) line.push_back(a);
    std::ofstream(log, std::ios::app) << platform::json::dump(line).value_or("[]") << "\n";
  }
  if (args.empty() || args[0] != "sign-qor") {
    std::cerr << "usage: quillkey sign-qor --wallet-qor FILE --passphrase-file FILE --message-hex HEX "
                 "--wallet-id ID --role-index N\n";
    return 2;
  }
  std::map<std::string, std::string> opt;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (!args[i].starts_with("--"))
      return refuse("GENESIS_SIGNATURE_FAILED", "unexpected argument " + args[i]);
    opt[args[i].substr(2)] = args[i + 1];
  }
  for (const char* required : {"wallet-qor", "passphrase-file", "message-hex", "wallet-id", "role-index"}) {
    if (!opt.contains(required))
      return refuse("GENESIS_SIGNATURE_FAILED", std::string("missing --") + required);
  }
  auto keyText = meshd::frame::readFileText(opt["wallet-qor"]);
  if (!keyText) return refuse("GENESIS_PRIVATE_KEY_NOT_FOUND", "no key file " + opt["wallet-qor"]);
  auto key = platform::json::parse(*keyText);
  if (!key || !key->is_object())
    return refuse("GENESIS_PRIVATE_KEY_DECRYPT_FAILED", "key file does not decode");
  const std::string mode = textMember(*key, "mode");
  if (mode == "silent") return 1;
  if (mode == "not-found") return refuse("GENESIS_PRIVATE_KEY_NOT_FOUND", "key file refused");
  if (mode == "decrypt-failed") return refuse("GENESIS_PRIVATE_KEY_DECRYPT_FAILED", "wrong passphrase");
  if (mode == "signature-failed") return refuse("GENESIS_SIGNATURE_FAILED", "signing refused");

  auto passphrase = meshd::frame::readFileText(opt["passphrase-file"]);
  if (!passphrase) return refuse("GENESIS_PRIVATE_KEY_DECRYPT_FAILED", "no passphrase file");
  const std::string wantPass = textMember(*key, "passphrase_sha3");
  if (!wantPass.empty() && platform::crypto::sha3_256Hex(meshd::frame::trimSpace(*passphrase)) != wantPass) {
    return refuse("GENESIS_PRIVATE_KEY_DECRYPT_FAILED", "wrong passphrase");
  }
  auto seed = platform::crypto::hexDecode(textMember(*key, "seed_hex"));
  auto message = platform::crypto::hexDecode(opt["message-hex"]);
  if (!seed || seed->size() != 32 || !message)
    return refuse("GENESIS_SIGNATURE_FAILED", "bad seed or message hex");
  std::vector<uint8_t> pk(1952), sk(4032), sig(3309);
  if (qor_pq_mldsa65_keypair_from_seed(seed->data(), pk.data(), sk.data()) != 0) {
    return refuse("GENESIS_SIGNATURE_FAILED", "key generation failed");
  }
  size_t sigLen = sig.size();
  if (qor_pq_mldsa65_sign_deterministic(message->data(), message->size(), sk.data(), sig.data(), &sigLen) !=
      0) {
    return refuse("GENESIS_SIGNATURE_FAILED", "signing failed");
  }
  sig.resize(sigLen);
  std::string wallet = textMember(*key, "wallet_id");
  if (wallet != opt["wallet-id"]) return refuse("GENESIS_SIGNATURE_FAILED", "key file holds another wallet");
  if (mode == "other-wallet") wallet = "X" + wallet.substr(1);
  Json out = Json::object();
  out["ok"] = true;
  out["wallet_id"] = wallet;
  out["signature_hex"] = platform::crypto::hexEncode(platform::crypto::ByteView(sig.data(), sig.size()));
  std::cout << platform::json::dump(out).value_or("{}") << "\n";
  return 0;
}
