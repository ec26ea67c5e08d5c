// Test stand-in for the outside faucet wallet tool, run in the place of its
// Node.js runtime: `faucet_wallet_tool SCRIPT inspect|sign-transfer ... --path
// WALLET --password-file PASSWORD --modules-dir DIR`. It does what meshd
// expects of the two commands, with a real ML-DSA-65 key made from the seed in
// its wallet file, and never signs for a node in production.
//
// Wallet file (JSON): "seed_hex" (32 bytes), "password_sha3" (hex SHA3-256 of
// the password file's trimmed text), optionally "kem_public_key",
// "crypto_profile" and "mode": "" (behave), "list" (answer a JSON list),
// "fail" (print JSON, then exit 1), "empty" (print nothing), "other-wallet"
// (sign as the wallet id with its first letter's case changed),
// "bad-signature" (a signature that is not base64url).
//
// Environment: FAUCET_TOOL_STANDIN_LOG appends each run's arguments (one JSON
// list per line); FAUCET_TOOL_STANDIN_HOLD names a file that sign-transfer
// waits for (up to 30 s), after creating "<file>.waiting".
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/text.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace {

using platform::json::Json;

int die(const std::string& message) {
  std::cerr << message << "\n";
  return 2;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string text(const Json& obj, std::string_view key) {
  const Json* v = obj.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

void print(const Json& v) {
  std::cout << platform::json::dump(v).value_or("{}") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* log = std::getenv("FAUCET_TOOL_STANDIN_LOG"); log && *log) {
    Json line = Json::array();
    for (const auto& a : args) line.push_back(a);
    std::ofstream(log, std::ios::app) << platform::json::dump(line).value_or("[]") << "\n";
  }
  if (args.size() < 2) return die("usage: faucet_wallet_tool SCRIPT COMMAND [options]");
  const std::string command = args[1];
  std::map<std::string, std::string> opt;
  for (size_t i = 2; i + 1 < args.size(); i += 2) {
    if (!args[i].starts_with("--")) return die("unexpected argument " + args[i]);
    opt[args[i].substr(2)] = args[i + 1];
  }
  for (const char* required : {"path", "password-file", "modules-dir"}) {
    if (!opt.contains(required)) return die(std::string("missing --") + required);
  }

  auto wallet = platform::json::parse(readFile(opt["path"]));
  if (!wallet || !wallet->is_object()) return die("wallet file is not a JSON object");
  const std::string password(meshd::frame::trimSpace(readFile(opt["password-file"])));
  if (platform::crypto::hexEncode(platform::crypto::sha3_256(password)) != text(*wallet, "password_sha3"))
    return die("wrong wallet password");
  auto seed = platform::crypto::hexDecode(text(*wallet, "seed_hex"));
  if (!seed || seed->size() != QOR_PQ_MLDSA65_SEED_BYTES) return die("seed_hex must hold 32 bytes");
  std::vector<uint8_t> pk(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES), sk(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  if (qor_pq_mldsa65_keypair_from_seed(seed->data(), pk.data(), sk.data()) != 0)
    return die("key generation failed");
  char id[QOR_PQ_WALLET_ID_BUFFER_BYTES] = {};
  if (qor_pq_wallet_id_from_canonical_sign_public_key(pk.data(), pk.size(), reinterpret_cast<uint8_t*>(id)) !=
      0)
    return die("wallet id failed");
  const std::string walletID(id);
  const std::string mode = text(*wallet, "mode");

  if (mode == "empty") return 0;
  if (mode == "list") {
    std::cout << "[1]\n";
    return 0;
  }
  if (command == "inspect") {
    Json answer =
        Json::obj({{"wallet_id", walletID}, {"sign_public_key", meshd::frame::encodeBase64URLRaw(pk)}});
    if (auto kem = text(*wallet, "kem_public_key"); !kem.empty()) answer["kem_public_key"] = kem;
    if (auto profile = text(*wallet, "crypto_profile"); !profile.empty()) answer["crypto_profile"] = profile;
    print(answer);
    if (mode == "fail") return std::cerr << "inspect failed on purpose\n", 1;
    return 0;
  }
  if (command != "sign-transfer") return die("unknown command " + command);
  for (const char* required : {"sender", "receiver", "amount", "microtimestamputc", "memo"}) {
    if (!opt.contains(required)) return die(std::string("missing --") + required);
  }
  if (opt["sender"] != walletID) return die("this wallet is not the sender");
  if (const char* hold = std::getenv("FAUCET_TOOL_STANDIN_HOLD"); hold && *hold) {
    std::ofstream(std::string(hold) + ".waiting") << "1";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::access(hold, F_OK) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The public transfer signing text, signed over its SHA3-256 digest as wallets sign.
  const std::string signed_ = "QORv3|op=transfer|sender=" + opt["sender"] + "|receiver=" + opt["receiver"] +
                              "|amount=" + opt["amount"] + "|microtimestamputc=" + opt["microtimestamputc"] +
                              "|memo=" + opt["memo"];
  const auto digest = platform::crypto::sha3_256(signed_);
  std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  size_t len = 0;
  if (qor_pq_mldsa65_sign_deterministic(digest.data(), digest.size(), sk.data(), sig.data(), &len) != 0)
    return die("signing failed");
  sig.resize(len);
  std::string signer = walletID;
  if (mode == "other-wallet") {
    for (char& c : signer) {
      if (!std::isalpha(static_cast<unsigned char>(c))) continue;
      c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                      : static_cast<char>(std::toupper(c));
      break;
    }
  }
  print(Json::obj({{"wallet_id", signer},
                   {"signature", mode == "bad-signature" ? std::string("!!not-base64url!!")
                                                         : meshd::frame::encodeBase64URLRaw(sig)}}));
  if (mode == "fail") return std::cerr << "sign-transfer failed on purpose\n", 1;
  return 0;
}
