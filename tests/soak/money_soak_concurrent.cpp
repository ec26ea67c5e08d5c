// Kinds of the money soak that send copies of one signed request at once, as
// a wallet that retries over several connections does: one transfer in
// several forms of its signature (and signed again), one batch re-encoded,
// and sign-ups of one new wallet. Every answer is counted: a copy of a
// message that moved money is never answered 409, all copies carry one tx
// hash, and no sign-up of a granted wallet is answered "pending".
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/frame/encoding.h"
#include "meshd/ledger/transfer_signature.h"
#include "platform/json/writer.h"
#include "soak/money_soak.h"
#include "support/hedged_signer.h"

namespace meshd_test::soak {

// Named, not anonymous: the soak is built as one unit with the other kinds.
namespace copies {

constexpr int kCopies = 6;

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string str(const Json& v) {
  if (v.is_string()) return v.as_string();
  return platform::json::dump(v).value_or("");
}

const Json& at(const Json& obj, std::string_view key) {
  static const Json kNull;
  const Json* v = obj.is_object() ? obj.find(key) : nullptr;
  return v ? *v : kNull;
}

// Copy i of a signature: the first as sent, then respelled or signed again.
std::string copyOf(int i, const std::string& hex, const Signer& signer, const std::string& text) {
  switch (i % 4) {
    case 0:
      return hex;
    case 1:
      return upperHex(hex);
    case 2:
      return base64urlOfHex(hex);
    default:
      return signHedged(signer, text, static_cast<std::uint64_t>(nowMicros()) ^ (i + 1));
  }
}

struct signedLeg {
  Json body;
  std::string text;
};

signedLeg legOf(const Signer& from, const std::string& to, int64_t units, int64_t when) {
  meshd::ledger::walletTransferRequest r;
  r.FromWalletID = from.walletID;
  r.ToWalletID = to;
  r.AmountDecimal = meshd::frame::formatUnitsToDecimal9(std::to_string(units));
  r.Microtimestamp = when;
  std::string text = meshd::ledger::walletTransferSigningText(r);
  return {Json::obj({{"from_wallet_id", from.walletID},
                     {"to_wallet_id", to},
                     {"amount_units", std::to_string(units)},
                     {"microtimestamputc", when},
                     {"signature", from.sign(text)}}),
          text};
}

// The answers of the copies of one message: whether one moved it (a 200) and
// whether every 200 names one tx hash; a 409 beside a 200 is the fault.
void judgeCopies(Soak& s, const std::string& kind, const std::vector<Reply>& replies,
                 const std::vector<std::string>& wallets,
                 const std::function<std::string(const Reply&)>& hashOf) {
  bool any = false, unknown = false;
  int conflicts = 0;
  std::set<std::string> hashes;
  for (const auto& r : replies) {
    if (r.uncertain()) unknown = true;
    if (r.status == 200) {
      any = true;
      hashes.insert(hashOf(r));
    }
    if (r.status == 409) ++conflicts;
    s.count(kind + "/answer " + std::to_string(r.status));
  }
  if (any && conflicts > 0)
    s.violation(kind, std::to_string(conflicts) + " copies of a message that moved money were answered 409");
  if (hashes.size() > 1) s.violation(kind, "copies of one message were answered with different tx hashes");
  if (unknown || !any) s.uncertain(wallets);
}

void runConcurrentTransfer(Client& c, const std::set<std::string>&) {
  Soak& s = c.soak;
  const Signer& from = c.wallet();
  const Signer& to = c.otherThan(from);
  const int64_t units = c.pick(1, 50) * 10;
  const auto leg = legOf(from, to.walletID, units, nowMicros());
  const std::string hex = leg.body.find("signature")->as_string();
  std::vector<Json> bodies;
  for (int i = 0; i < kCopies; ++i) {
    Json b = leg.body;
    b["signature"] = copyOf(i, hex, from, leg.text);
    bodies.push_back(std::move(b));
  }
  auto replies = s.postAtOnce("/wallet/transfer", bodies);
  judgeCopies(s, "transfer_copies", replies, {from.walletID, to.walletID},
              [](const Reply& r) { return str(at(r.body, "tx_hash")); });
  bool moved = false, unknown = false;
  for (const auto& r : replies) {
    moved = moved || r.status == 200;
    unknown = unknown || r.uncertain();
  }
  if (moved && !unknown) s.moved(from.walletID, to.walletID, units);
}

void runConcurrentBatch(Client& c, const std::set<std::string>&) {
  Soak& s = c.soak;
  const Signer& from = c.wallet();
  const Signer& a = c.otherThan(from);
  const Signer& b = c.otherThan(from);
  if (a.walletID == b.walletID) return;
  const int64_t when = nowMicros();
  const int64_t ua = c.pick(1, 30) * 10, ub = c.pick(1, 30) * 10;
  const auto la = legOf(from, a.walletID, ua, when), lb = legOf(from, b.walletID, ub, when);
  std::vector<Json> bodies;
  for (int i = 0; i < kCopies; ++i) {
    Json x = la.body, y = lb.body;
    x["signature"] = copyOf(i, la.body.find("signature")->as_string(), from, la.text);
    y["signature"] = copyOf(i + 1, lb.body.find("signature")->as_string(), from, lb.text);
    Json items = Json::array();
    items.push_back(std::move(x));
    items.push_back(std::move(y));
    bodies.push_back(Json::obj({{"transfers", std::move(items)}}));
  }
  auto replies = s.postAtOnce("/wallet/transfer/multiple", bodies);
  judgeCopies(s, "transfer_multiple_copies", replies, {from.walletID, a.walletID, b.walletID},
              [&](const Reply& r) {
                std::string hashes;
                const Json& results = at(r.body, "results");
                if (results.is_array())
                  for (const auto& item : results.as_array())
                    if (str(at(item, "to_wallet_id")) == a.walletID) hashes = str(at(item, "tx_hash"));
                return hashes;
              });
  bool moved = false, unknown = false;
  for (const auto& r : replies) {
    moved = moved || r.status == 200;
    unknown = unknown || r.uncertain();
  }
  if (moved && !unknown) {
    s.moved(from.walletID, a.walletID, ua);
    s.moved(from.walletID, b.walletID, ub);
  }
}

void runConcurrentSignup(Client& c, const std::set<std::string>&) {
  Soak& s = c.soak;
  std::vector<std::uint8_t> seed(32, 0xfb);
  const int64_t n = c.pick(0, INT64_MAX);
  for (int i = 0; i < 8; ++i) seed[i] = static_cast<std::uint8_t>(n >> (8 * i));
  const Signer fresh(seed);
  const Json body = Json::obj(
      {{"wallet_id", fresh.walletID}, {"sign_public_key", meshd::frame::encodeBase64URLRaw(fresh.pk)}});
  auto replies = s.postAtOnce("/wallet/signup", std::vector<Json>(kCopies, body));
  int granted = 0, pending = 0;
  bool unknown = false;
  std::set<std::string> hashes;
  for (const auto& r : replies) {
    if (r.uncertain()) unknown = true;
    if (r.status != 200) continue;
    const std::string status = str(at(at(r.body, "faucet"), "status"));
    s.count("signup_copies/" + status);
    if (status == "granted" || status == "duplicate_noop") {
      ++granted;
      hashes.insert(str(at(at(r.body, "faucet"), "tx_hash")));
    }
    if (status == "pending") ++pending;
  }
  if (granted > 0 && pending > 0)
    s.violation("signup_copies",
                std::to_string(pending) + " sign-ups of a granted wallet were answered pending");
  if (hashes.size() > 1) s.violation("signup_copies", "sign-ups of one wallet named different grants");
  if (granted > 0 && !unknown)
    s.moved(s.faucetWallet(), fresh.walletID, s.faucetGrantUnits());
  else
    s.uncertain({fresh.walletID, s.faucetWallet()});
}

}  // namespace copies

std::vector<Kind> concurrentCopyKinds() {
  using namespace copies;
  return {
      {"transfer_copies",
       6,
       {},
       "copies of one signed transfer sent at once move it once, all answered alike",
       runConcurrentTransfer},
      {"transfer_multiple_copies",
       3,
       {},
       "copies of one signed batch sent at once move it once, all answered alike",
       runConcurrentBatch},
      {"signup_copies",
       2,
       {},
       "sign-ups of one wallet at once grant once and every answer names that grant",
       runConcurrentSignup,
       true},
  };
}

}  // namespace meshd_test::soak
