// Kinds of the money soak that send copies of one signed request at once, as
// a wallet that retries over several connections does: one transfer in
// several forms of its signature (and signed again), one batch re-encoded,
// sign-ups of one new wallet, one nonce purchase in several forms, and
// writes sent to the replica beside their twins to the primary. Every answer
// is counted: a copy of a message that moved money is never answered 409, all
// copies carry one tx hash, no sign-up of a granted wallet is answered
// "pending", and the replica answers what the primary moves with the
// primary's answer or the error naming the primary.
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

// copyOf goes round four forms, so six copies hold the signature as sent twice (copies 0 and 4),
// in upper case twice (1 and 5), in base64url once (2) and signed again once (3). Below four
// copies the form signed again would drop out.
constexpr int kCopies = 6;

// Wall-clock time, not the steady clock, because the value is signed and sent as
// microtimestamputc.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A string comes back without quotes and any other value as its JSON text, so a boolean true
// compares equal to "true". A missing member, which at() hands over as null, becomes the null's
// text and not an empty string.
std::string str(const Json& v) {
  if (v.is_string()) return v.as_string();
  return platform::json::dump(v).value_or("");
}

// A missing key or a value that is not an object gives the shared null, so calls can be nested
// without checks. Otherwise the reference points into obj, which must outlive it: do not pass a
// temporary.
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
      // The text stays the same, so this is still the same message. The clock mixed with i + 1
      // varies the last argument from one copy to the next.
      return signHedged(signer, text, static_cast<std::uint64_t>(nowMicros()) ^ (i + 1));
  }
}

// The text is kept beside the body because copyOf needs it to sign the same leg again.
struct signedLeg {
  Json body;
  std::string text;
};

// The signed text and the body must agree on wallets, amount and time. The text takes the amount
// as a nine-place decimal while the body takes units: 500 units are signed as 0.000000500 and sent
// as "500".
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
  // The wallets become uncertain here in exactly the cases where the callers do not call moved():
  // some answer was uncertain, or no copy got a 200. The two conditions must stay opposites, or a
  // run would be booked twice or not at all.
  bool any = false, unknown = false;
  int conflicts = 0;
  std::set<std::string> hashes;
  std::string firstConflict;
  for (const auto& r : replies) {
    if (r.uncertain()) unknown = true;
    if (r.status == 200) {
      any = true;
      hashes.insert(hashOf(r));
    }
    if (r.status == 409) {
      // Only the first conflict's text is kept, cut to 400 bytes, as the sample for the violation.
      if (conflicts++ == 0) firstConflict = r.text.substr(0, 400);
    }
    s.count(kind + "/answer " + std::to_string(r.status));
  }
  // Conflicts alone are no fault: when no copy got a 200, the wallets are only marked uncertain
  // below.
  if (any && conflicts > 0)
    s.violation(kind, std::to_string(conflicts) +
                          " copies of a message that moved money were answered 409 (" + firstConflict + ")");
  // A 200 without a hash still adds its placeholder text to the set, so it counts as a different
  // hash beside a real one.
  if (hashes.size() > 1) s.violation(kind, "copies of one message were answered with different tx hashes");
  if (unknown || !any) s.uncertain(wallets);
}

void runConcurrentTransfer(Client& c, const std::set<std::string>&) {
  Soak& s = c.soak;
  const Signer& from = c.wallet();
  const Signer& to = c.otherThan(from);
  // Between 10 and 500 units, in steps of 10.
  const int64_t units = c.pick(1, 50) * 10;
  const auto leg = legOf(from, to.walletID, units, nowMicros());
  const std::string hex = leg.body.find("signature")->as_string();
  std::vector<Json> bodies;
  for (int i = 0; i < kCopies; ++i) {
    // Each copy changes only the signature field; wallets, amount and time stay those that were
    // signed.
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
  // One transfer is booked however many copies got a 200, since they all stand for the same
  // movement. The other outcomes were already marked uncertain by judgeCopies.
  if (moved && !unknown) s.moved(from.walletID, to.walletID, units);
}

void runConcurrentBatch(Client& c, const std::set<std::string>&) {
  Soak& s = c.soak;
  const Signer& from = c.wallet();
  const Signer& a = c.otherThan(from);
  const Signer& b = c.otherThan(from);
  // The two receivers are drawn separately and may be the same wallet. The operation then ends
  // before anything is sent, because the answers are matched to a leg by its receiver.
  if (a.walletID == b.walletID) return;
  // Both legs carry one timestamp, and every copy of the batch reuses it.
  const int64_t when = nowMicros();
  const int64_t ua = c.pick(1, 30) * 10, ub = c.pick(1, 30) * 10;
  const auto la = legOf(from, a.walletID, ua, when), lb = legOf(from, b.walletID, ub, when);
  std::vector<Json> bodies;
  for (int i = 0; i < kCopies; ++i) {
    Json x = la.body, y = lb.body;
    x["signature"] = copyOf(i, la.body.find("signature")->as_string(), from, la.text);
    // The second leg is one form ahead of the first, so a single batch mixes spellings: copy 0 has
    // its first leg as sent and its second in upper case, copy 3 has its first signed again and
    // its second as sent.
    y["signature"] = copyOf(i + 1, lb.body.find("signature")->as_string(), from, lb.text);
    Json items = Json::array();
    items.push_back(std::move(x));
    items.push_back(std::move(y));
    bodies.push_back(Json::obj({{"transfers", std::move(items)}}));
  }
  auto replies = s.postAtOnce("/wallet/transfer/multiple", bodies);
  judgeCopies(s, "transfer_multiple_copies", replies, {from.walletID, a.walletID, b.walletID},
              [&](const Reply& r) {
                // The batch is compared by the hash of its leg to a, found by receiver and not by
                // position. If no result names a, the hash stays empty.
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
    // Each leg is booked on its own, so the sender's balance is expected to fall by ua + ub.
    s.moved(from.walletID, a.walletID, ua);
    s.moved(from.walletID, b.walletID, ub);
  }
}

void runConcurrentSignup(Client& c, const std::set<std::string>&) {
  Soak& s = c.soak;
  std::vector<std::uint8_t> seed(32, 0xfb);
  const int64_t n = c.pick(0, INT64_MAX);
  // The drawn number fills the first eight seed bytes, lowest byte first: 0x0102 gives seed[0] =
  // 0x02 and seed[1] = 0x01. The other 24 bytes keep the fill, so the wallet's key depends on n
  // alone.
  for (int i = 0; i < 8; ++i) seed[i] = static_cast<std::uint8_t>(n >> (8 * i));
  const Signer fresh(seed);
  const Json body = Json::obj(
      {{"wallet_id", fresh.walletID}, {"sign_public_key", meshd::frame::encodeBase64URLRaw(fresh.pk)}});
  // The sign-up body has no signature to respell, so the copies are identical.
  auto replies = s.postAtOnce("/wallet/signup", std::vector<Json>(kCopies, body));
  int granted = 0, pending = 0;
  bool unknown = false;
  std::set<std::string> hashes;
  for (const auto& r : replies) {
    if (r.uncertain()) unknown = true;
    // Other answers count neither as granted nor as pending; the uncertain ones among them were
    // noted just above.
    if (r.status != 200) continue;
    const std::string status = str(at(at(r.body, "faucet"), "status"));
    s.count("signup_copies/" + status);
    // A duplicate_noop also names a grant that exists, so its hash must match that of the answer
    // that granted.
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
  // One grant is booked however many answers reported it. Answers that are all pending end in the
  // other branch, where the new wallet and the faucet wallet both become uncertain.
  if (granted > 0 && !unknown)
    s.moved(s.faucetWallet(), fresh.walletID, s.faucetGrantUnits());
  else
    s.uncertain({fresh.walletID, s.faucetWallet()});
}

// ---- nonce purchases --------------------------------------------------------

constexpr const char* kNonceFee = "0.000001000";
// The same fee as kNonceFee in units of nine decimal places: 0.000001000 is 1000 units. The text
// signs the decimal and the books use this number, so the two must change together.
constexpr int64_t kNonceFeeUnits = 1000;

// The texts for the server and the relay differ only in the receiver. The nonce id is not part of
// the text, so a copy under another id can carry the same signatures. The memo must equal the one
// purchaseOf sends.
std::string nonceLegText(const Signer& payer, const std::string& receiver, int64_t when) {
  return "QORv3|op=nonce_read|sender=" + payer.walletID + "|receiver=" + receiver + "|amount=" + kNonceFee +
         "|microtimestamputc=" + std::to_string(when) + "|memo=soak";
}

// sign must cover the text naming the server and signRelay the one naming the relay, both made
// with this same time.
Json purchaseOf(Soak& s, const Signer& payer, const std::string& nonceID, int64_t when,
                const std::string& sign, const std::string& signRelay) {
  return Json::obj({{"wallet_id", payer.walletID},
                    {"server_wallet_id", s.server()},
                    {"relay_wallet_id", s.relay()},
                    {"nonce_id", nonceID},
                    {"microtimestamputc", when},
                    {"memo", "soak"},
                    {"sign", sign},
                    {"sign_relay", signRelay}});
}

// Copies of one signed purchase at once, in the forms a wallet's retries take
// (respelled, under another nonce id, signed again): every copy is answered
// as the one that paid, and the legs are charged once.
void runConcurrentPurchase(Client& c, const std::set<std::string>&) {
  Soak& s = c.soak;
  const Signer& payer = c.wallet();
  const std::string id = c.fresh("nc");
  const int64_t when = nowMicros();
  const std::string serverText = nonceLegText(payer, s.server(), when),
                    relayText = nonceLegText(payer, s.relay(), when);
  const std::string sign = payer.sign(serverText), signRelay = payer.sign(relayText);
  std::vector<Json> bodies;
  // Copies 2 and 5 go out under nonce ids of their own, the others under the shared id. Both legs
  // of a copy take the same signature form.
  for (int i = 0; i < kCopies; ++i)
    bodies.push_back(purchaseOf(s, payer, i % 3 == 2 ? c.fresh("nc") : id, when,
                                copyOf(i, sign, payer, serverText), copyOf(i, signRelay, payer, relayText)));
  auto replies = s.postAtOnce("/wallet/nonce/read", bodies);
  int paid = 0, refused = 0;
  bool unknown = false;
  std::set<std::string> answers;
  std::vector<std::string> told;
  for (const auto& r : replies) {
    s.count("nonce_copies/answer " + std::to_string(r.status));
    if (r.uncertain()) unknown = true;
    if (r.status == 200) {
      // A 200 without the duplicate mark is the copy that paid, so more than one of them means a
      // double charge.
      if (str(at(r.body, "duplicate_noop")) != "true") ++paid;
      // The nonce id is part of the comparison: a copy sent under its own id must still be
      // answered with the id and certificate of the purchase that paid.
      answers.insert(str(at(r.body, "nonce_id")) + " " + str(at(r.body, "certificate_id")));
      told.push_back(str(at(r.body, "nonce_id")) + " " + str(at(r.body, "certificate_id")) +
                     (str(at(r.body, "duplicate_noop")) == "true" ? " again" : " paid"));
    } else if (r.status == 403 || r.status == 409) {
      ++refused;
    }
  }
  if (paid > 1) s.violation("nonce_copies", std::to_string(paid) + " copies of one purchase paid");
  if (!answers.empty() && refused > 0)
    s.violation("nonce_copies", std::to_string(refused) + " copies of a paid purchase were refused");
  if (answers.size() > 1) {
    std::string named;
    for (const auto& a : told) named += " [" + a + "]";
    s.violation("nonce_copies", "copies of one purchase were answered as different ones:" + named);
  }
  // This comes after the checks, so the certain answers are judged even when another copy's answer
  // is unknown.
  if (unknown) return s.uncertain({payer.walletID, s.server(), s.relay()});
  // When every answer is certain and none is a 200, nothing is booked and the wallets stay exact.
  // A paid purchase books two legs, 2000 units in all from the payer.
  if (!answers.empty()) {
    s.moved(payer.walletID, s.server(), kNonceFeeUnits);
    s.moved(payer.walletID, s.relay(), kNonceFeeUnits);
  }
}

// ---- writes through the replica ---------------------------------------------

// The replica's answer to a write the primary moves: the primary's own
// (forwarded) or the ledger's error naming the primary; never a refusal of
// its own about the funds.
void judgeReplicaAnswer(Soak& s, const std::string& kind, const Reply& viaReplica) {
  s.count(kind + "/replica " + std::to_string(viaReplica.status));
  // A timeout or a 5xx says nothing about who handled the write, so it is counted but not judged.
  if (viaReplica.uncertain()) return;
  const Json& error = at(viaReplica.body, "error");
  const std::string code = str(at(error, "code"));
  if (viaReplica.status == 200) {
    // A 200 is accepted only with the forwarded mark, which shows that the primary moved the
    // money.
    if (str(at(viaReplica.body, "forwarded")) != "true")
      s.violation(kind, "the replica answered from its own books: " + viaReplica.text.substr(0, 300));
    return;
  }
  if (code == "NOT_WALLET_LEDGER_PRIMARY") return;
  if (str(at(viaReplica.body, "forwarded")) == "true") return;  // the primary's own refusal
  s.violation(kind, "the replica refused a write the primary moves: " + viaReplica.text.substr(0, 300));
}

// The same write to the replica and, at once, to the primary: it moves once,
// on the primary. Without a replica both copies go to the primary.
std::pair<Reply, Reply> throughReplicaAndPrimary(Soak& s, const std::string& path, const Json& body) {
  std::pair<Reply, Reply> out;
  {
    // Each thread writes its own half of the pair, so no lock is needed. The jthreads join at the
    // end of the block, before out is returned.
    std::jthread replica(
        [&] { out.first = s.replica() ? s.postTo(*s.replica(), path, body) : s.post(path, body); });
    std::jthread primary([&] { out.second = s.post(path, body); });
  }
  return out;
}

void runReplicaMultiple(Client& c, const std::set<std::string>&) {
  Soak& s = c.soak;
  const Signer& from = c.wallet();
  const Signer& to = c.otherThan(from);
  const int64_t units = c.pick(1, 50) * 10;
  const auto leg = legOf(from, to.walletID, units, nowMicros());
  const Json body = Json::obj({{"transfers", Json::arr({leg.body})}});
  auto [viaReplica, viaPrimary] = throughReplicaAndPrimary(s, "/wallet/transfer/multiple", body);
  // Without a replica the first answer also comes from the primary and has no forwarded mark, so
  // judging it would report a false violation. The comparisons below still apply.
  if (s.replica()) judgeReplicaAnswer(s, "replica_multiple", viaReplica);
  s.count("replica_multiple/primary " + std::to_string(viaPrimary.status));
  auto hashOf = [](const Reply& r) {
    const Json& results = at(r.body, "results");
    // The batch has a single leg, so the first result is the one to compare.
    return results.is_array() && !results.as_array().empty() ? str(at(results.as_array()[0], "tx_hash"))
                                                             : std::string();
  };
  if (viaReplica.status == 200 && viaPrimary.status == 200 && hashOf(viaReplica) != hashOf(viaPrimary))
    s.violation("replica_multiple", "the replica and the primary named different transfers");
  // One uncertain answer is enough, even beside a 200 from the other relay.
  if (viaReplica.uncertain() || viaPrimary.uncertain()) return s.uncertain({from.walletID, to.walletID});
  // Two 200s still mean one transfer, so it is booked once. Two certain refusals book nothing.
  if (viaReplica.status == 200 || viaPrimary.status == 200) s.moved(from.walletID, to.walletID, units);
}

void runReplicaPurchase(Client& c, const std::set<std::string>&) {
  Soak& s = c.soak;
  const Signer& payer = c.wallet();
  const int64_t when = nowMicros();
  // Both relays get this one body, with the same nonce id and signatures, so the second to arrive
  // is a repeat and not a new purchase.
  const Json body =
      purchaseOf(s, payer, c.fresh("nr"), when, payer.sign(nonceLegText(payer, s.server(), when)),
                 payer.sign(nonceLegText(payer, s.relay(), when)));
  auto [viaReplica, viaPrimary] = throughReplicaAndPrimary(s, "/wallet/nonce/read", body);
  if (s.replica()) judgeReplicaAnswer(s, "replica_purchase", viaReplica);
  s.count("replica_purchase/primary " + std::to_string(viaPrimary.status));
  auto certificateOf = [](const Reply& r) { return str(at(r.body, "certificate_id")); };
  // Certificates are compared only when both relays answered 200, since a refusal names none.
  if (viaReplica.status == 200 && viaPrimary.status == 200 &&
      certificateOf(viaReplica) != certificateOf(viaPrimary))
    s.violation("replica_purchase", "the replica and the primary named different certificates");
  if (viaReplica.uncertain() || viaPrimary.uncertain())
    return s.uncertain({payer.walletID, s.server(), s.relay()});
  if (viaReplica.status == 200 || viaPrimary.status == 200) {
    s.moved(payer.walletID, s.server(), kNonceFeeUnits);
    s.moved(payer.walletID, s.relay(), kNonceFeeUnits);
  }
}

}  // namespace copies

// The names are repeated as text in the run functions' counts and violations, so rename them
// together. A row that ends at its run function leaves legacy false; only signup_copies sets it
// and so also runs against a legacy node.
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
      {"nonce_copies",
       4,
       {},
       "copies of one signed purchase sent at once charge its legs once, all answered as the one that paid",
       runConcurrentPurchase},
      {"replica_multiple",
       3,
       {},
       "a multiple transfer through the replica and its twin through the primary move once, on the primary",
       runReplicaMultiple},
      {"replica_purchase",
       3,
       {},
       "a purchase through the replica and its twin through the primary charge once, on the primary",
       runReplicaPurchase},
  };
}

}  // namespace meshd_test::soak
