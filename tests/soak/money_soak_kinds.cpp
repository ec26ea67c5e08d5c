// The kinds of money requests the soak sends. Each row: the honest request,
// the hostile variants sent after it, and the invariant it keeps. Variants
// whose names start with "signed_" repost what the wallet signed in another
// encoding or signed again: the route must answer them as the first request.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/encoding.h"
#include "meshd/ledger/certified_entry.h"
#include "meshd/ledger/ledger_errors.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/transfer_signature.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"
#include "soak/money_soak.h"
#include "support/hedged_signer.h"

namespace meshd_test::soak {

namespace {

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string str(const Json& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  return platform::json::dump(v).value_or("");
}

bool isTrue(const Json& v) {
  return v.is_bool() && v.as_bool();
}

const Json& at(const Json& obj, std::string_view key) {
  static const Json kNull;
  const Json* v = obj.is_object() ? obj.find(key) : nullptr;
  return v ? *v : kNull;
}

// The same signature in another spelling: upper case, "0x" or base64url.
std::string respelled(Client& c, const std::string& hex) {
  switch (c.pick(0, 2)) {
    case 0: return upperHex(hex);
    case 1: return "0x" + hex;
    default: return base64urlOfHex(hex);
  }
}

// ---- single transfers -------------------------------------------------------

struct signedTransfer {
  Json body;
  std::string text;  // what the sender signed
};

signedTransfer transferBody(const Signer& from, const std::string& to, int64_t units, int64_t at) {
  meshd::ledger::walletTransferRequest r;
  r.FromWalletID = from.walletID;
  r.ToWalletID = to;
  r.AmountDecimal = meshd::frame::formatUnitsToDecimal9(std::to_string(units));
  r.Microtimestamp = at;
  std::string text = meshd::ledger::walletTransferSigningText(r);
  return {Json::obj({{"from_wallet_id", from.walletID},
                     {"to_wallet_id", to},
                     {"amount_units", std::to_string(units)},
                     {"microtimestamputc", at},
                     {"signature", from.sign(text)}}),
          text};
}

bool transferReplayed(const Reply& r) {
  return isTrue(at(at(r.body, "certificate"), "replayed"));
}

void runTransfer(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  const Signer& from = c.wallet();
  const Signer& to = c.otherThan(from);
  const int64_t units = c.pick(1, 100) * 10;
  const auto t = transferBody(from, to.walletID, units, nowMicros());
  bool earlier = false;
  Reply first = s.postHonest("/wallet/transfer", t.body, earlier);
  if (first.uncertain()) return s.uncertain({from.walletID, to.walletID});
  if (first.status != 200)
    return refusedAfterUncertain(s, "transfer", first, earlier, {from.walletID, to.walletID});
  if (!transferReplayed(first) || earlier) s.moved(from.walletID, to.walletID, units);
  const std::string tx = str(at(first.body, "tx_hash"));
  auto again = [&](const std::string& variant, Json body) {
    Reply r = s.post("/wallet/transfer", body);
    if (r.uncertain()) return s.uncertain({from.walletID, to.walletID});
    if (r.status == 200 && str(at(r.body, "tx_hash")) != tx)
      s.violation("transfer/" + variant, "answered as a new transfer " + str(at(r.body, "tx_hash")) + ", first " + tx);
  };
  if (variants.count("resend")) again("resend", t.body);
  if (variants.count("signed_respelled")) {
    Json b = t.body;
    b["signature"] = respelled(c, t.body.find("signature")->as_string());
    again("signed_respelled", b);
  }
  if (variants.count("signed_again")) {
    Json b = t.body;
    b["signature"] = signHedged(from, t.text, static_cast<std::uint8_t>(c.pick(1, 255)));
    again("signed_again", b);
  }
  if (variants.count("forged")) {
    // Signed by another wallet's key: refused, nothing moves.
    Json b = transferBody(from, to.walletID, units + 10, nowMicros()).body;
    b["signature"] = to.sign(transferBody(from, to.walletID, units + 10, b.find("microtimestamputc")->as_int()).text);
    Reply r = s.post("/wallet/transfer", b);
    if (r.uncertain()) return s.uncertain({from.walletID, to.walletID});
    if (r.status == 200) s.violation("transfer/forged", "a transfer signed by another key was applied");
  }
}

// ---- multiple transfers -----------------------------------------------------

const Signer& signerOf(const Soak& s, const std::string& walletID) {
  for (const auto& w : s.wallets())
    if (w.walletID == walletID) return w;
  return s.wallets().front();
}

void runMultiple(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  const int n = static_cast<int>(c.pick(2, 3));
  std::vector<signedTransfer> legs;
  std::vector<std::tuple<std::string, std::string, int64_t>> moves;
  std::vector<std::string> touched;
  Json list = Json::array();
  const int64_t when = nowMicros();
  for (int i = 0; i < n; ++i) {
    const Signer& from = c.wallet();
    const Signer& to = c.otherThan(from);
    const int64_t units = c.pick(1, 50) * 10;
    legs.push_back(transferBody(from, to.walletID, units, when + i));
    list.push_back(legs.back().body);
    moves.emplace_back(from.walletID, to.walletID, units);
    touched.push_back(from.walletID);
    touched.push_back(to.walletID);
  }
  const Json body = Json::obj({{"transfers", list}});
  bool earlier = false;
  Reply first = s.postHonest("/wallet/transfer/multiple", body, earlier);
  if (first.uncertain()) return s.uncertain(touched);
  if (first.status != 200) return refusedAfterUncertain(s, "transfer_multiple", first, earlier, touched);
  if (!isTrue(at(first.body, "duplicate_noop")) || earlier)
    for (const auto& [f, t, u] : moves) s.moved(f, t, u);
  const std::string cert = str(at(first.body, "certificate_id"));
  auto again = [&](const std::string& variant, const Json& b) {
    Reply r = s.post("/wallet/transfer/multiple", b);
    if (r.uncertain()) return s.uncertain(touched);
    if (r.status == 200 && str(at(r.body, "certificate_id")) != cert)
      s.violation("transfer_multiple/" + variant, "answered as a new batch " + str(at(r.body, "certificate_id")));
  };
  if (variants.count("resend")) again("resend", body);
  if (variants.count("signed_respelled") || variants.count("signed_again")) {
    Json items = Json::array();
    for (size_t i = 0; i < legs.size(); ++i) {
      Json b = legs[i].body;
      const std::string sig = b.find("signature")->as_string();
      if (i == 0 && variants.count("signed_again")) {
        b["signature"] =
            signHedged(signerOf(s, std::get<0>(moves[i])), legs[i].text, static_cast<std::uint8_t>(c.pick(1, 255)));
      } else {
        b["signature"] = respelled(c, sig);
      }
      items.push_back(b);
    }
    again(variants.count("signed_again") ? "signed_again" : "signed_respelled", Json::obj({{"transfers", items}}));
  }
  if (variants.count("one_forged")) {
    // A batch with one element signed by the wrong key: nothing of it applies.
    Json items = Json::array();
    const int64_t later = nowMicros();
    for (size_t i = 0; i < legs.size(); ++i) {
      const auto& [f, t, u] = moves[i];
      const Signer* signer = &signerOf(s, i == 0 ? t : f);
      meshd::ledger::walletTransferRequest r;
      r.FromWalletID = f;
      r.ToWalletID = t;
      r.AmountDecimal = meshd::frame::formatUnitsToDecimal9(std::to_string(u + 10));
      r.Microtimestamp = later + static_cast<int64_t>(i);
      items.push_back(Json::obj({{"from_wallet_id", f},
                                 {"to_wallet_id", t},
                                 {"amount_units", std::to_string(u + 10)},
                                 {"microtimestamputc", r.Microtimestamp},
                                 {"signature", signer->sign(meshd::ledger::walletTransferSigningText(r))}}));
    }
    Reply r = s.post("/wallet/transfer/multiple", Json::obj({{"transfers", items}}));
    if (r.uncertain()) return s.uncertain(touched);
    if (r.status == 200) s.violation("transfer_multiple/one_forged", "a batch with a forged element was applied");
  }
}

// ---- nonce purchases --------------------------------------------------------

constexpr const char* kFee = "0.000001000";
constexpr int64_t kFeeUnits = 1000;

std::string legText(const std::string& op, const std::string& payer, const std::string& receiver,
                    const std::string& amount, int64_t at, const std::string& memo) {
  return "QORv3|op=" + op + "|sender=" + payer + "|receiver=" + receiver + "|amount=" + amount +
         "|microtimestamputc=" + std::to_string(at) + "|memo=" + memo;
}

Json purchaseBody(const Soak& s, const Signer& payer, const std::string& nonceID, int64_t at,
                  const std::string& sign, const std::string& signRelay) {
  return Json::obj({{"wallet_id", payer.walletID},
                    {"server_wallet_id", s.server()},
                    {"relay_wallet_id", s.relay()},
                    {"nonce_id", nonceID},
                    {"microtimestamputc", at},
                    {"memo", "soak"},
                    {"sign", sign},
                    {"sign_relay", signRelay}});
}

// A bound block of this client, and its key (signs raw 64-byte digests).
struct blockOf {
  std::string id;
  const Signer* key;
};

std::string signRaw(const Signer& key, const std::string& proof) {
  auto d = platform::crypto::sha3_512(std::string_view(proof));
  std::vector<std::uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  size_t len = sig.size();
  qor_pq_mldsa65_sign_deterministic(d.data(), d.size(), key.sk.data(), sig.data(), &len);
  sig.resize(len);
  return platform::crypto::hexEncode(platform::crypto::ByteView(sig));
}

std::optional<blockOf> clientBlock(Client& c) {
  Soak& s = c.soak;
  const Signer& key = s.wallets()[static_cast<size_t>(c.index) % s.wallets().size()];
  if (auto it = c.memo.find("block"); it != c.memo.end()) return blockOf{it->second, &key};
  Reply init = s.post("/block/init", Json::object());
  if (init.status != 200) return std::nullopt;
  const std::string id = str(at(init.body, "block_id"));
  Reply bind = s.post("/block/bind", Json::obj({{"block_id", id}, {"pub_key", meshd::frame::encodeBase64URLRaw(key.pk)}}));
  if (bind.status != 200) return std::nullopt;
  c.memo["block"] = id;
  return blockOf{id, &key};
}

// A committed nonce of the client's block with the extra keys; its nonce id.
std::string commitNonce(Client& c, const blockOf& b, const std::string& nonce, const Json& extra) {
  Json body = Json::obj({{"block_id", b.id}, {"nonce", nonce}, {"signature", signRaw(*b.key, b.id + nonce)}});
  for (const auto& [k, v] : extra.as_object()) body[k] = v;
  Reply r = c.soak.post("/block/commit", body);
  return r.status == 200 ? str(at(r.body, "nonce_id")) : "";
}

// An honest validate is retried after an answer that left its outcome open;
// `earlier` then says so, since that attempt may have charged.
Reply validateNonce(Client& c, const blockOf& b, const std::string& nonceID, const std::string& nonce,
                    const Json& extra, bool honest, bool* earlier = nullptr) {
  Json body = Json::obj(
      {{"block_id", b.id}, {"nonce_id", nonceID}, {"signature", signRaw(*b.key, b.id + nonceID + nonce)}});
  for (const auto& [k, v] : extra.as_object()) body[k] = v;
  bool unsure = false;
  Reply r = honest ? c.soak.postHonest("/block/validate", body, unsure) : c.soak.post("/block/validate", body);
  if (earlier) *earlier = unsure;
  return r;
}

void runNoncePurchase(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  const Signer& payer = c.wallet();
  const std::string id = c.fresh("n");
  const int64_t when = nowMicros();
  const std::string serverText = legText("nonce_read", payer.walletID, s.server(), kFee, when, "soak");
  const std::string relayText = legText("nonce_read", payer.walletID, s.relay(), kFee, when, "soak");
  const std::string sign = payer.sign(serverText), signRelay = payer.sign(relayText);
  const Json body = purchaseBody(s, payer, id, when, sign, signRelay);
  const std::vector<std::string> touched = {payer.walletID, s.server(), s.relay()};
  bool earlier = false;
  Reply first = s.postHonest("/wallet/nonce/read", body, earlier);
  if (first.uncertain()) return s.uncertain(touched);
  if (first.status != 200) return refusedAfterUncertain(s, "nonce_purchase", first, earlier, touched);
  if (!isTrue(at(first.body, "duplicate_noop")) || earlier) {
    s.moved(payer.walletID, s.server(), kFeeUnits);
    s.moved(payer.walletID, s.relay(), kFeeUnits);
  }
  const std::string cert = str(at(first.body, "certificate_id"));
  auto again = [&](const std::string& variant, const Json& b, const std::string& otherID) {
    Reply r = s.post("/wallet/nonce/read", b);
    if (r.uncertain()) return s.uncertain(touched);
    // Past its time window a signature is refused before the first purchase is
    // looked up; on a loaded machine the resend can arrive that late.
    // The refusal reads "microtimestamputc_window", or "Подпись просрочена" where
    // the signature check comes first.
    const bool windowRefusal = r.text.find("microtimestamputc_window") != std::string::npos ||
                               r.text.find("Подпись просрочена") != std::string::npos;
    const bool expired = r.status != 200 && windowRefusal && nowMicros() - when > 5'000'000;
    if (r.status != 200 && !expired) {
      s.violation("nonce_purchase/" + variant, "refused instead of replayed: " + std::to_string(r.status) + " " + r.text);
    } else if (!expired && (!isTrue(at(r.body, "duplicate_noop")) || str(at(r.body, "nonce_id")) != id ||
                            str(at(r.body, "certificate_id")) != cert)) {
      s.violation("nonce_purchase/" + variant, "not answered as the first purchase: " + r.text.substr(0, 300));
    }
    if (!otherID.empty()) {
      s.mustBeEmpty("nonce_purchase/" + variant,
                    "SELECT count(*) FROM wallet_nonce WHERE nonce_id = '" + otherID + "'", answerText(r));
      s.mustBeEmpty(
          "nonce_purchase/" + variant,
          "SELECT count(*) FROM wallet_ledger_transfers WHERE reference_id LIKE '" + otherID + ":%'",
          answerText(r));
    }
  };
  if (variants.count("resend")) again("resend", body, "");
  if (variants.count("signed_respelled"))
    again("signed_respelled", purchaseBody(s, payer, id, when, respelled(c, sign), respelled(c, signRelay)), "");
  if (variants.count("other_nonce_id")) {
    const std::string other = c.fresh("n");
    again("other_nonce_id", purchaseBody(s, payer, other, when, sign, signRelay), other);
  }
  if (variants.count("signed_again")) {
    const std::string other = c.fresh("n");
    auto salt = static_cast<std::uint8_t>(c.pick(1, 255));
    again("signed_again",
          purchaseBody(s, payer, other, when, signHedged(payer, serverText, salt), signHedged(payer, relayText, salt)),
          other);
  }
  if (variants.count("legs_as_billing")) {
    // The purchase's signed legs sent again as a block billing move nothing.
    auto block = clientBlock(c);
    if (!block) return;
    const std::string nonce = c.fresh("v");
    const std::string nid = commitNonce(c, *block, nonce, Json::object());
    if (nid.empty()) return;
    Json billing = Json::obj({{"op", "read"},
                              {"wallet_id", payer.walletID},
                              {"server_wallet_id", s.server()},
                              {"relay_wallet_id", s.relay()},
                              {"amount", kFee},
                              {"relay_amount", kFee},
                              {"blocks_count", 1},
                              {"memo", "soak"},
                              {"microtimestamputc", when},
                              {"sign", respelled(c, sign)},
                              {"sign_relay", signRelay},
                              {"billing_nonce_id", c.fresh("b")}});
    Reply r = validateNonce(c, *block, nid, nonce, billing, false);
    if (r.uncertain()) return s.uncertain(touched);
    if (r.status == 200 && !isTrue(at(r.body, "duplicate_noop")))
      s.violation("nonce_purchase/legs_as_billing", "a purchase's legs were charged again: " + r.text.substr(0, 300));
  }
  if (variants.count("underfunded")) {
    // A wallet without units: refused, and nothing of it stays. An answer
    // that leaves the outcome open (the billing's outcome unread, 503) keeps
    // the unpaid row for the resend, which gets the refusal and removes it:
    // the purchase is sent again while its answer is open. Signed ahead, so
    // that the resends fall inside the signature's time window.
    const Signer& poor = s.poor();
    const std::string pid = c.fresh("p");
    const int64_t t = nowMicros() + 4'000'000;
    const Json poorBody = purchaseBody(
        s, poor, pid, t, poor.sign(legText("nonce_read", poor.walletID, s.server(), kFee, t, "soak")),
        poor.sign(legText("nonce_read", poor.walletID, s.relay(), kFee, t, "soak")));
    std::string answers, firstOpen;
    bool open = false;
    Reply r;
    for (int send = 0; send < 4; ++send) {
      if (send) {
        const Json* wait = r.body.is_object() ? r.body.find("retry_after_ms") : nullptr;
        const int64_t ms = wait && wait->is_int() ? wait->as_int() : 250;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<int64_t>(ms, 50, 1000)));
      }
      r = s.post("/wallet/nonce/read", poorBody);
      answers += std::string(answers.empty() ? "" : "; then ") + answerText(r);
      if (!r.uncertain() && r.status != 423) break;
      if (r.uncertain() && !open) firstOpen = std::to_string(r.status) + " " + str(at(r.body, "reason"));
      open = open || r.uncertain();
    }
    const Json& said = at(r.body, r.uncertain() ? "reason" : "error");
    s.count("nonce_purchase/underfunded answered " + std::to_string(r.status) + " " +
            cutOnCharacter(said.is_string() ? said.as_string() : "", 60) +
            (open ? " after an open answer (" + firstOpen + ")" : ""));
    if (r.status == 200)
      s.violation("nonce_purchase/underfunded", "a wallet without units bought a nonce: " + answers);
    // Whatever the answers: nothing paid, and no row marked as paid.
    s.mustBeEmpty("nonce_purchase/underfunded",
                  "SELECT count(*) FROM wallet_ledger_transfers WHERE reference_id LIKE '" + pid + ":%'",
                  answers);
    s.mustBeEmpty("nonce_purchase/underfunded",
                  "SELECT count(*) FROM wallet_nonce WHERE nonce_id = '" + pid + "' AND NOT billing_pending",
                  answers);
    // The row goes with every other last answer. After an open answer, one
    // that never reached the row (busy, or refused for the signature's time)
    // leaves it to a resend that did not come.
    const bool late = r.text.find("Подпись просрочена") != std::string::npos ||
                      r.text.find("microtimestamputc_window") != std::string::npos;
    if (r.uncertain() || (open && (r.status == 423 || late))) {
      s.count("nonce_purchase/underfunded left open for a resend");
    } else {
      s.mustBeEmpty("nonce_purchase/underfunded",
                    "SELECT count(*) FROM wallet_nonce WHERE nonce_id = '" + pid + "'", answers);
    }
  }
}

// ---- block commits and validates with billing --------------------------------

Json billingOrder(const Soak& s, const Signer& payer, int64_t when, const std::string& amount,
                  const std::string& relayAmount) {
  return Json::obj(
      {{"op", "read"},
       {"wallet_id", payer.walletID},
       {"server_wallet_id", s.server()},
       {"relay_wallet_id", s.relay()},
       {"amount", amount},
       {"relay_amount", relayAmount},
       {"blocks_count", 1},
       {"memo", "blk"},
       {"microtimestamputc", when},
       {"sign", payer.sign(legText("nonce_read", payer.walletID, s.server(), amount, when, "blk"))},
       {"sign_relay", payer.sign(legText("nonce_read", payer.walletID, s.relay(), relayAmount, when, "blk"))}});
}

void runBlockBilling(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  auto block = clientBlock(c);
  if (!block) return;
  const Signer& payer = c.wallet();
  const std::vector<std::string> touched = {payer.walletID, s.server(), s.relay()};
  const int64_t when = nowMicros();
  const Json order = billingOrder(s, payer, when, "0.000001000", "0.000000500");
  const std::string nonce = c.fresh("k");
  const std::string stored = commitNonce(c, *block, nonce, order);
  if (stored.empty()) return;
  // Another nonce's inline billing that names this one's id: charged on its
  // own legs, and this nonce's stored billing is still charged afterwards.
  if (variants.count("names_other_billing")) {
    const std::string decoy = c.fresh("k");
    const std::string decoyID = commitNonce(c, *block, decoy, Json::object());
    if (!decoyID.empty()) {
      Json tiny = billingOrder(s, payer, nowMicros(), "0.000000010", "0.000000000");
      tiny["billing_nonce_id"] = stored;
      bool earlier = false;
      Reply r = validateNonce(c, *block, decoyID, decoy, tiny, true, &earlier);
      if (r.uncertain()) return s.uncertain(touched);
      const bool charged = r.status == 200 && str(at(r.body, "billing_status")) == "certified";
      if (charged) s.moved(payer.walletID, s.server(), 10);
      // A retry refused (its signature's time window passed, say) after an
      // attempt without an answer: that attempt may have charged.
      if (earlier && !charged) return s.uncertain(touched);
    }
  }
  bool earlier = false;
  Reply first = validateNonce(c, *block, stored, nonce, Json::object(), true, &earlier);
  // After an attempt without an answer, only a certified answer tells what moved.
  if (first.uncertain() || (earlier && str(at(first.body, "billing_status")) != "certified"))
    return s.uncertain(touched);
  if (first.status != 200) return;
  // A fresh billing: a replay can only be of this validate's own attempt
  // that the node retried after its movement committed.
  if (str(at(first.body, "billing_status")) == "certified") {
    s.moved(payer.walletID, s.server(), 1000);
    s.moved(payer.walletID, s.relay(), 500);
  } else if (variants.count("names_other_billing")) {
    s.violation("block_billing/names_other_billing",
                "the stored billing was not charged after another's inline billing named it: " + first.text.substr(0, 300));
  }
  if (variants.count("validate_again")) {
    Reply r = validateNonce(c, *block, stored, nonce, Json::object(), false);
    if (r.status == 200) s.violation("block_billing/validate_again", "a consumed nonce validated again");
  }
  if (variants.count("signed_respelled") || variants.count("signed_again")) {
    // The same signed legs inline on another nonce under another id: a duplicate.
    const std::string other = c.fresh("k");
    const std::string otherID = commitNonce(c, *block, other, Json::object());
    if (otherID.empty()) return;
    Json inline_ = order;
    if (variants.count("signed_again")) {
      auto salt = static_cast<std::uint8_t>(c.pick(1, 255));
      inline_["sign"] = signHedged(payer, legText("nonce_read", payer.walletID, s.server(), "0.000001000", when, "blk"), salt);
    } else {
      inline_["sign"] = respelled(c, order.find("sign")->as_string());
    }
    inline_["billing_nonce_id"] = c.fresh("b");
    Reply r = validateNonce(c, *block, otherID, other, inline_, false);
    if (r.uncertain()) return s.uncertain(touched);
    if (r.status == 200 && !isTrue(at(r.body, "duplicate_noop")))
      s.violation("block_billing/signed", "signed billing legs were charged twice: " + r.text.substr(0, 300));
  }
}

// ---- session budgets and spend tickets -----------------------------------------

void runBudget(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  // Budget charges settle later through settlement batches: their wallets are
  // left out of the balance comparison, their own rows are counted instead.
  const Signer& payer = s.wallets()[static_cast<size_t>(c.pick(0, 9))];
  const std::string receiver = s.wallets()[10].walletID;
  s.uncertain({payer.walletID, receiver});
  const std::string lease = c.fresh("lease");
  const std::string units = std::to_string(c.pick(1, 100) * 10);
  const int64_t when = nowMicros();
  const std::string text = "QORv3|op=budget_open|wallet=" + payer.walletID + "|lease_id=" + lease +
                           "|operation_id=open-" + lease + "|amount_units=" + units + "|receiver=" + receiver +
                           "|microtimestamputc=" + std::to_string(when);
  const Json open = Json::obj({{"wallet_id", payer.walletID},
                               {"amount_units", units},
                               {"operation_id", "open-" + lease},
                               {"receiver_wallet_id", receiver},
                               {"microtimestamputc", when},
                               {"lease_id", lease},
                               {"signature", payer.sign(text)}});
  bool earlier = false;
  Reply opened = s.postHonest("/wallet/session/budget/open", open, earlier);
  if (opened.status != 202 && opened.status != 200) return;
  s.mustBeEmpty("budget", "SELECT count(*) - 1 FROM wallet_budget_leases WHERE lease_id = '" + lease + "'");
  if (variants.count("resend")) s.post("/wallet/session/budget/open", open);
  if (variants.count("signed_respelled")) {
    Json b = open;
    b["signature"] = respelled(c, open.find("signature")->as_string());
    s.post("/wallet/session/budget/open", b);
  }
  if (variants.count("signed_again")) {
    Json b = open;
    b["signature"] = signHedged(payer, text, static_cast<std::uint8_t>(c.pick(1, 255)));
    s.post("/wallet/session/budget/open", b);
  }
  const std::string ticket = str(at(at(opened.body, "ticket"), "ticket_id"));
  if (ticket.empty()) return;
  auto use = [&](const std::string& op) {
    const int64_t t = nowMicros();
    return Json::obj({{"ticket_id", ticket},
                      {"operation_id", op},
                      {"microtimestamputc", t},
                      {"signature", payer.sign("QORv3|op=budget_ticket_use|wallet=" + payer.walletID + "|ticket_id=" +
                                               ticket + "|operation_id=" + op + "|microtimestamputc=" + std::to_string(t))}});
  };
  Reply used = s.postHonest("/wallet/session/budget/ticket/use", use("op-1"), earlier);
  if (used.status != 200) return;
  if (variants.count("ticket_again")) {
    Reply r = s.post("/wallet/session/budget/ticket/use", use("op-2"));
    if (r.status == 200 && str(at(r.body, "status")) != "duplicate_noop")
      s.violation("budget/ticket_again", "a used ticket was used again: " + r.text.substr(0, 300));
  }
}

// A past UTC day, `back` days before today.
std::string pastDay(int back) {
  using namespace std::chrono;
  const year_month_day d{floor<days>(system_clock::now()) - days(back)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return text;
}

// ---- direct ledger transfers ---------------------------------------------------

// The direct transfer has no route: its caller (reward payouts) runs inside the
// node, so the soak calls it in this process, on the node's database, beside
// the HTTP clients. Refused calls use keys under kRefusedDirect and wallet ids
// under kUnknownWallet, which the end checks look for.
constexpr const char* kRefusedDirect = "direct-refused-";
constexpr const char* kUnknownWallet = "Unknown";
constexpr const char* kRewardReference = "reward_payout_intent";

using directResult = platform::Result<meshd::ledger::SettlementResult>;

struct directCall {
  std::string from, to, units, referenceType, referenceID, key;
  meshd::ledger::WalletLedgerTransferMetadata metadata;
};

directResult callDirect(Soak& s, const directCall& d) {
  return s.directTransfer(d.from, d.to, d.units, d.referenceType, d.referenceID, d.key, d.metadata);
}

// An honest caller calls again with the same key while another attempt may
// clear the error (a serialization failure, a lock or deadline).
directResult directHonest(Soak& s, const directCall& d) {
  directResult r = callDirect(s, d);
  for (int attempt = 1; attempt < 8 && !r && meshd::ledger::walletLedgerApplyRetryable(r.error()); ++attempt) {
    s.count("  direct_transfer retried");
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    r = callDirect(s, d);
  }
  return r;
}

// A hostile call must be refused with the ledger error `which`.
void directRefused(Soak& s, const std::string& variant, const directCall& d, const platform::Error& which) {
  directResult r = callDirect(s, d);
  if (r) {
    s.violation("direct_transfer/" + variant, "applied: " + r->TxID + " " + r->AmountUnits);
  } else if (!meshd::ledger::isLedgerError(r.error(), which) &&
             !meshd::ledger::walletLedgerApplyRetryable(r.error())) {
    s.violation("direct_transfer/" + variant, "refused with '" + r.error().message() + "', want '" +
                                                  which.message() + "'");
  }
}

std::string unknownWalletID(Client& c) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string id = kUnknownWallet;
  while (id.size() < 32) id += kDigits[c.pick(0, 61)];
  return id;
}

void runDirect(Client& c, const std::set<std::string>& variants) {
  namespace ledger = meshd::ledger;
  Soak& s = c.soak;
  const Signer& from = c.wallet();
  const Signer& to = c.otherThan(from);
  const int64_t units = c.pick(1, 100) * 10;
  directCall d{from.walletID, to.walletID, std::to_string(units), "ledger_transfer", c.fresh("ref"),
               c.fresh("direct"), {}};
  const bool reward = variants.count("reward_payout") > 0;
  if (reward) {
    d.referenceType = kRewardReference;
    d.metadata.SettlementRunID = "soak-run";
    d.metadata.EpochDay = pastDay(0);
  }
  const std::string want = ledger::ledgerTransferTxHashHex(d.key);
  directResult first;
  if (variants.count("concurrent")) {
    // A payout called again while its first call still runs: one movement.
    directResult other;
    std::thread twin([&] { other = directHonest(s, d); });
    first = directHonest(s, d);
    twin.join();
    if (!first) {
      first = std::move(other);
    } else if (other && other->TxID != first->TxID) {
      s.violation("direct_transfer/concurrent", "two calls of one key answered " + first->TxID + " and " + other->TxID);
    }
  } else {
    first = directHonest(s, d);
  }
  if (!first) {
    if (!ledger::walletLedgerApplyRetryable(first.error()))
      s.violation("direct_transfer", "an honest transfer was refused: " + first.error().message());
    return s.uncertain({d.from, d.to});
  }
  if (first->Status != "settled" || first->TxID != want || first->AmountUnits != d.units ||
      first->FromWalletID != d.from || first->ToWalletID != d.to)
    s.violation("direct_transfer", "settled as " + first->Status + " " + first->TxID + " " + first->AmountUnits);
  s.moved(d.from, d.to, units);

  auto refusedKey = [&] { return kRefusedDirect + c.fresh("k"); };
  if (variants.count("resend")) {
    directResult again = directHonest(s, d);
    if (!again) {
      if (!ledger::walletLedgerApplyRetryable(again.error()))
        s.violation("direct_transfer/resend", "refused: " + again.error().message());
    } else if (again->TxID != first->TxID) {
      s.violation("direct_transfer/resend", "answered as a new transfer " + again->TxID);
    }
  }
  if (variants.count("other_amount")) {
    directCall h = d;
    h.units = std::to_string(units + 10);
    directRefused(s, "other_amount", h, ledger::ledgerIdempotencyConflictError());
  }
  if (variants.count("other_receiver")) {
    directCall h = d;
    h.to = c.otherThan(from).walletID;
    if (h.to != d.to) directRefused(s, "other_receiver", h, ledger::ledgerIdempotencyConflictError());
  }
  if (variants.count("overdraft")) {
    // More than the sender holds: the poor wallet's nothing, or a funded wallet's all and more.
    const bool poor = c.chance(0.5);
    directCall h{poor ? s.poor().walletID : d.from, d.to,
                 std::to_string(poor ? units : kMintedPerWallet * 1000), "ledger_transfer", c.fresh("ref"),
                 refusedKey(), {}};
    directRefused(s, "overdraft", h, ledger::ledgerInsufficientBalanceError());
  }
  if (variants.count("unknown_wallet")) {
    directCall h{d.from, unknownWalletID(c), d.units, "ledger_transfer", c.fresh("ref"), refusedKey(), {}};
    if (c.chance(0.5)) std::swap(h.from, h.to);
    directRefused(s, "unknown_wallet", h, ledger::ledgerWalletNotFoundError());
    h.to = d.to.substr(0, 31) + "-";
    directRefused(s, "unknown_wallet", h, ledger::ledgerWalletNotFoundError());
  }
  if (variants.count("self")) {
    directCall h{d.from, d.from, d.units, "ledger_transfer", c.fresh("ref"), refusedKey(), {}};
    directRefused(s, "self", h, ledger::ledgerIdempotencyConflictError());
  }
  if (reward) {
    // The same payout intent again under another key, and a payout without its day.
    directCall h = d;
    h.key = refusedKey();
    directRefused(s, "reward_payout", h, ledger::ledgerIdempotencyConflictError());
    h.referenceID = c.fresh("ref");
    h.metadata.EpochDay = "";
    directRefused(s, "reward_payout", h, ledger::ledgerIdempotencyConflictError());
  }
}

// ---- faucet grants ------------------------------------------------------------

void runFaucet(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  std::vector<std::uint8_t> seed(32, 0xfa);
  const int64_t n = c.pick(0, INT64_MAX);
  for (int b = 0; b < 8; ++b) seed[b] = static_cast<std::uint8_t>(n >> (8 * b));
  const Signer fresh(seed);
  const Json body = Json::obj({{"wallet_id", fresh.walletID},
                               {"sign_public_key", meshd::frame::encodeBase64URLRaw(fresh.pk)}});
  bool earlier = false;
  Reply first = s.postHonest("/wallet/signup", body, earlier);
  if (first.uncertain()) return s.uncertain({fresh.walletID, s.faucetWallet()});
  if (first.status != 200)
    return refusedAfterUncertain(s, "faucet_grant", first, earlier, {fresh.walletID, s.faucetWallet()});
  std::string status = str(at(at(first.body, "faucet"), "status"));
  s.count("faucet_grant/" + status + " " + str(at(at(first.body, "faucet"), "reason")));
  // A grant left pending (the node could not apply it in the request's time)
  // is paid by the sign-up sent again, as a user would send it.
  for (int again = 0; again < 3 && !earlier && status == "pending"; ++again) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * (again + 1)));
    Reply r = s.post("/wallet/signup", body);
    if (r.uncertain()) return s.uncertain({fresh.walletID, s.faucetWallet()});
    if (r.status != 200) break;
    status = str(at(at(r.body, "faucet"), "status"));
    s.count("faucet_grant/pending, sent again: " + status);
  }
  if (status == "granted" || (status == "duplicate_noop" && earlier)) {
    s.moved(s.faucetWallet(), fresh.walletID, s.faucetGrantUnits());
  } else if (status != "duplicate_noop") {
    // An honest sign-up is granted. After an attempt without an answer, that
    // attempt may still be granting beside its retry, which then answers
    // pending: the wallets leave the comparison.
    if (!earlier)
      s.violation("faucet_grant", "an honest sign-up was left " + status + " " +
                                      str(at(at(first.body, "faucet"), "reason")));
    s.uncertain({fresh.walletID, s.faucetWallet()});
  }
  if (variants.count("resend")) {
    Reply r = s.post("/wallet/signup", body);
    if (r.uncertain()) return s.uncertain({fresh.walletID, s.faucetWallet()});
    // A grant left pending may be paid by the resend; a paid one never again.
    const bool paid = status == "granted" || status == "duplicate_noop";
    if (paid && r.status == 200 && str(at(at(r.body, "faucet"), "status")) == "granted")
      s.violation("faucet_grant/resend", "a wallet was granted twice");
  }
  if (variants.count("foreign_key")) {
    // A wallet id with another wallet's key: refused, nothing granted.
    const Signer& other = c.wallet();
    Reply r = s.post("/wallet/signup", Json::obj({{"wallet_id", fresh.walletID + "x"},
                                                  {"sign_public_key", meshd::frame::encodeBase64URLRaw(other.pk)}}));
    if (r.status == 200 && str(at(at(r.body, "faucet"), "status")) == "granted")
      s.violation("faucet_grant/foreign_key", "a signup with a foreign key was granted");
  }
}


// ---- ZK coupons -----------------------------------------------------------------

// A coupon's key from a number the client keeps in its memo.
Signer couponKey(uint64_t n) {
  std::vector<std::uint8_t> seed(32, 0x2c);
  for (int b = 0; b < 8; ++b) seed[b] = static_cast<std::uint8_t>(n >> (8 * b));
  return Signer(seed);
}

std::string couponSigningText(const std::string& zk, const std::vector<std::string>& blocks) {
  std::string t = zk + "|";
  for (size_t i = 0; i < blocks.size(); ++i) t += (i ? "|" : "") + blocks[i];
  return t;
}

std::string couponSign(const Signer& key, const std::string& zk, const std::vector<std::string>& blocks) {
  return base64urlOfHex(key.sign(couponSigningText(zk, blocks)));
}

std::string couponSignHedged(Client& c, const Signer& key, const std::string& zk,
                             const std::vector<std::string>& blocks) {
  // A list may be signed again many times: a wide salt, so no signature repeats an earlier one.
  return base64urlOfHex(signHedged(key, couponSigningText(zk, blocks), static_cast<std::uint64_t>(c.pick(1, INT64_MAX))));
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Json idsJson(const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

std::string errorCode(const Reply& r) {
  return str(at(at(r.body, "error"), "code"));
}

// Server-made ids go into the soak's SQL text only when they are plain letters and digits.
bool plainID(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); });
}

// What a block-list request may change for a coupon: its accepted signatures,
// coverage rows, list events and subscriptions.
std::string couponSignState(Soak& s, const std::string& zk) {
  return s.q("SELECT (SELECT count(*) FROM zk_block_sign_signatures WHERE zk_id = '" + zk +
             "'), (SELECT count(*) FROM zk_block_coverage WHERE zk_id = '" + zk +
             "'), (SELECT count(*) FROM relay_sync_events WHERE event_type = 'ZK_BLOCK_SIGN' AND entity_id = '" + zk +
             "'), (SELECT string_agg(block_id || ':' || present_today || present_next, ',' ORDER BY block_id)"
             " FROM zk_block_subscriptions WHERE zk_id = '" + zk + "')");
}

// Creates a coupon for a fresh key, seeds its balance and backdates it into the
// billed days; the coupon goes into the client's memo. False when none was made.
bool createCoupon(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  const uint64_t n = static_cast<uint64_t>(c.pick(0, INT64_MAX));
  const Signer key = couponKey(n);
  const std::string pub = meshd::frame::encodeBase64URLRaw(key.pk);
  const Json body = Json::obj({{"public_key", pub}});
  bool earlier = false;
  Reply r = s.postHonest("/zk/coupon/create", body, earlier);
  std::string zk;
  if (r.status == 200) {
    zk = str(at(r.body, "zk_id"));
  } else if (r.status == 409 && earlier) {
    zk = s.q("SELECT id FROM zk_coupons WHERE public_key = '" + pub + "'");
  } else {
    if (!r.uncertain() && r.status != 423)
      s.violation("zk_coupon", "a coupon create answered " + std::to_string(r.status) + " " + r.text.substr(0, 200));
    return false;
  }
  if (!plainID(zk)) {
    s.violation("zk_coupon", "a created coupon has the id '" + zk + "'");
    return false;
  }
  // Top-ups from wallets are not built: the units are seeded with their ledger row.
  const int64_t units = c.pick(1, 12) * 1000;
  s.exec("BEGIN; INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES ('seed-" + zk +
         "', '" + zk + "', 'topup', " + std::to_string(units) + "); UPDATE zk_coupons SET balance = balance + " +
         std::to_string(units) + "::numeric / 1000000000, created_at = now() - interval '5 days' WHERE id = '" + zk +
         "'; COMMIT");
  s.seededCoupon(zk, units);
  c.memo["zk_id"] = zk;
  c.memo["zk_key"] = std::to_string(n);
  c.memo["zk_blocks"] = c.memo["zk_sig"] = c.memo["zk_prev_blocks"] = c.memo["zk_prev_sig"] = "";
  if (variants.count("duplicate_create")) {
    Reply d = s.post("/zk/coupon/create", body);
    if (!d.uncertain() && (d.status != 409 || errorCode(d) != "ZK_COUPON_DUPLICATE"))
      s.violation("zk_coupon/duplicate_create",
                  "a second create for one key answered " + std::to_string(d.status) + " " + d.text.substr(0, 200));
    s.mustBeEmpty("zk_coupon/duplicate_create", "SELECT count(*) - 1 FROM zk_coupons WHERE public_key = '" + pub + "'");
  }
  return true;
}

std::string freshBlockID(Client& c) {
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(c.pick(0, INT64_MAX)));
  return id;
}

// Posts a list the route must refuse with 403 ZK_SIGNATURE_INVALID, leaving the coupon as it was.
void refusedList(Client& c, const std::string& variant, const std::string& zk, const Json& blocks,
                 const std::string& sig) {
  Soak& s = c.soak;
  const std::string before = couponSignState(s, zk);
  Reply r = s.post("/zk/block/sign", Json::obj({{"zk_id", zk}, {"blocks", blocks}, {"signature", sig}}));
  if (r.uncertain()) return;
  if (r.status != 403 || errorCode(r) != "ZK_SIGNATURE_INVALID")
    s.violation("zk_coupon/" + variant, "answered " + std::to_string(r.status) + " " + r.text.substr(0, 200));
  const std::string after = couponSignState(s, zk);
  if (after != before) s.violation("zk_coupon/" + variant, "a refused list changed " + before + " to " + after);
}

void runZKCoupon(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  if ((c.memo["zk_id"].empty() || c.chance(0.15)) && !createCoupon(c, variants)) return;
  const std::string zk = c.memo["zk_id"];
  const Signer key = couponKey(std::stoull(c.memo["zk_key"]));
  const std::vector<std::string> current = split(c.memo["zk_blocks"]);

  // A changed list: some kept blocks and at least one new, sent in any order
  // and case, signed as the route normalises it.
  std::vector<std::string> blocks{freshBlockID(c)};
  for (const auto& b : current)
    if (c.chance(0.5)) blocks.push_back(b);
  if (c.chance(0.4)) blocks.push_back(freshBlockID(c));
  std::sort(blocks.begin(), blocks.end());
  std::vector<std::string> sent = blocks;
  std::shuffle(sent.begin(), sent.end(), c.rng);
  Json sentList = Json::array();
  for (auto b : sent) {
    if (c.chance(0.2)) std::transform(b.begin(), b.end(), b.begin(), [](unsigned char ch) { return std::toupper(ch); });
    sentList.push_back(b);
  }
  if (c.chance(0.2)) sentList.push_back(sent.front());
  const std::string sig = c.chance(0.3) ? couponSignHedged(c, key, zk, blocks) : couponSign(key, zk, blocks);
  bool earlier = false;
  Reply r = s.postHonest("/zk/block/sign", Json::obj({{"zk_id", zk}, {"blocks", sentList}, {"signature", sig}}),
                         earlier);
  if (r.status != 200) {
    // The coupon's list is not known any more: the client starts another one.
    c.memo["zk_id"] = "";
    if (!r.uncertain() && r.status != 423)
      s.violation("zk_coupon", "a signed list answered " + std::to_string(r.status) + " " + r.text.substr(0, 200));
    return;
  }
  if (str(at(r.body, "stored_blocks")) != platform::json::dump(idsJson(blocks)).value_or(""))
    s.violation("zk_coupon", "stored " + str(at(r.body, "stored_blocks")) + " for " + joined(blocks));
  // The new coverage counts from before the billed days.
  s.exec("UPDATE zk_block_coverage SET first_seen_at = first_seen_at - interval '4 days' WHERE zk_id = '" + zk +
         "' AND current AND first_seen_at > now() - interval '10 minutes'");
  c.memo["zk_prev_blocks"] = c.memo["zk_blocks"];
  c.memo["zk_prev_sig"] = c.memo["zk_sig"];
  c.memo["zk_blocks"] = joined(blocks);
  c.memo["zk_sig"] = sig;

  const std::vector<std::string> previous = split(c.memo["zk_prev_blocks"]);
  const std::string previousSig = c.memo["zk_prev_sig"];
  if (variants.count("replay_old") && !previousSig.empty())
    // The earlier list's own signature, captured from its event, after the newer list.
    refusedList(c, "replay_old", zk, idsJson(previous), previousSig);
  if (variants.count("other_key")) {
    const Signer other = couponKey(static_cast<uint64_t>(c.pick(0, INT64_MAX)));
    std::vector<std::string> list{freshBlockID(c)};
    refusedList(c, "other_key", zk, idsJson(list), couponSign(other, zk, list));
  }
  if (variants.count("unnormalised")) {
    std::vector<std::string> list = blocks;
    list.push_back(freshBlockID(c));
    std::sort(list.begin(), list.end(), std::greater<>());
    refusedList(c, "unnormalised", zk, idsJson(list), couponSign(key, zk, list));
  }
  if (variants.count("keep_alive")) {
    // The current list's own signature again keeps it and removes nothing.
    Reply k = s.post("/zk/block/sign", Json::obj({{"zk_id", zk}, {"blocks", idsJson(blocks)}, {"signature", sig}}));
    if (!k.uncertain() && (k.status != 200 || str(at(k.body, "removed_blocks")) != "[]"))
      s.violation("zk_coupon/keep_alive", "answered " + std::to_string(k.status) + " " + k.text.substr(0, 200));
  }
  if (variants.count("back_hedged") && !previousSig.empty()) {
    // Going back to the earlier list takes a fresh (hedged) signature of it.
    const std::string again = couponSignHedged(c, key, zk, previous);
    Reply b = s.post("/zk/block/sign", Json::obj({{"zk_id", zk}, {"blocks", idsJson(previous)}, {"signature", again}}));
    if (b.status == 200) {
      c.memo["zk_prev_blocks"] = c.memo["zk_blocks"];
      c.memo["zk_prev_sig"] = c.memo["zk_sig"];
      c.memo["zk_blocks"] = joined(previous);
      c.memo["zk_sig"] = again;
      s.exec("UPDATE zk_block_coverage SET first_seen_at = first_seen_at - interval '4 days' WHERE zk_id = '" + zk +
             "' AND current AND first_seen_at > now() - interval '10 minutes'");
    } else {
      c.memo["zk_id"] = "";
      if (!b.uncertain())
        s.violation("zk_coupon/back_hedged", "answered " + std::to_string(b.status) + " " + b.text.substr(0, 200));
    }
  }
}

void runZKBilling(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  const std::string day = pastDay(static_cast<int>(c.pick(1, 4)));
  auto bill = [&](const std::string& name) {
    const std::string err = s.billZKDay(day);
    // A day billed beside another run may fail and be billed again; the end checks count the debits.
    if (!err.empty()) s.count(name + " error: " + err.substr(0, 80));
  };
  bill("zk_billing");
  if (variants.count("twice")) bill("zk_billing/twice");
  if (variants.count("concurrent")) {
    std::thread other([&] { bill("zk_billing/concurrent"); });
    bill("zk_billing/concurrent");
    other.join();
  }
  if (variants.count("worker_again"))
    // The daily task finds the day failed and bills it again within a second, maybe beside the clients.
    s.exec("UPDATE zk_billing_runs SET status = 'failed' WHERE billing_day = '" + day + "'");
}

// ---- reward payouts -------------------------------------------------------------

// Each operation is a day of its own, long past: its billing epoch charges twice
// the payout, so the relay pool is the payout, and one relay of the day is
// scored. The day is finalized, then its one intent paid from the escrow by
// the local settle route with the run's allowlist and caps in the request.
std::string rewardDay(Client& c) {
  using namespace std::chrono;
  const int n = std::stoi(c.memo["reward_days"].empty() ? "0" : c.memo["reward_days"]);
  c.memo["reward_days"] = std::to_string(n + 1);
  // A thousand days per client keeps a hundred clients' days before 2075, all past.
  const year_month_day d{sys_days{year{1800} / January / 1} + days(c.index * 1000 + n % 1000)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return text;
}

void runRewardPayout(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  const Signer& to = c.wallet();
  const int64_t units = c.pick(1, 100) * 10;
  const std::string day = rewardDay(c), node = c.fresh("relay");
  const std::string intent = "storage-lease:" + day + ":relay:" + node;
  s.exec("INSERT INTO storage_lease_billing_epochs (billing_epoch_id, epoch_day, source, status, paid_block_days,"
         " storage_lease_block_day_units, total_charged_units, settlement_status) VALUES ('soak-" + day + "', '" +
         day + "', 'zk_billing_history', 'finalized', 1, 1000, " + std::to_string(2 * units) + ", 'pending');"
         " INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, node_wallet_id, status,"
         " score_ppm) VALUES ('" + day + "', '" + node + "', 'relay', '" + to.walletID + "', 'finalized', 900000)");
  const std::string base = "/network/rewards/epochs/" + day;
  // Finalizing moves no money: an uncertain answer only ends the operation.
  Reply finalized = s.post(base + "/finalize", Json::object());
  if (finalized.uncertain()) return;
  if (finalized.status != 202) return s.violation("reward_payout", "not finalized: " + finalized.text.substr(0, 200));
  const Json run = Json::obj({{"intent_ids", Json::arr({intent})},
                              {"max_total_units", std::to_string(units)},
                              {"max_single_payout_units", std::to_string(units)},
                              {"max_intents", 1}});
  const std::string want = meshd::ledger::ledgerTransferTxHashHex("reward:payout:settle:" + intent);
  const std::string paidRow = "SELECT count(*) FROM reward_payout_settlements WHERE payout_intent_id = '" + intent + "'";

  if (variants.count("remote")) {
    // A caller elsewhere widens nothing and pays nothing.
    Reply r = s.request("POST", base + "/settle", run, {{"X-Forwarded-For", "203.0.113.7"}});
    if (r.status != 403) s.violation("reward_payout/remote", "answered " + r.text.substr(0, 200));
  }
  if (variants.count("read")) {
    // A GET is a dry run, whatever it asks for.
    Reply r = s.request("GET", base + "/settle?max_total_units=999999", Json());
    if (r.status != 200 || str(at(r.body, "status")) != "dry_run")
      s.violation("reward_payout/read", "answered " + r.text.substr(0, 200));
  }
  if (s.q(paidRow) != "0") return s.violation("reward_payout", "paid before any execution");

  auto execute = [&] {
    Reply r = s.post(base + "/settle", run);
    if (r.uncertain()) s.uncertain({s.escrow().walletID, to.walletID});
    return r;
  };
  Reply first, twin;
  if (variants.count("concurrent")) {
    std::thread other([&] { twin = execute(); });
    first = execute();
    other.join();
  } else {
    first = execute();
  }
  int executed = 0;
  for (const Reply* r : {&first, &twin}) {
    if (r->status == 202) {
      ++executed;
      const Json& payouts = at(r->body, "payouts");
      if (str(at(r->body, "status")) != "canary_executed" || !payouts.is_array() || payouts.size() != 1 ||
          str(at(payouts.as_array()[0], "settlement_reference")) != want)
        s.violation("reward_payout", "executed as " + r->text.substr(0, 300));
    } else if (r->status != 0 && r->status != 403 && !r->uncertain()) {
      s.violation("reward_payout", "answered " + std::to_string(r->status) + " " + r->text.substr(0, 200));
    }
  }
  const std::string rows = s.q(paidRow);
  if (rows != "0" && rows != "1") s.violation("reward_payout", "paid " + rows + " times");
  if (rows == "1") {
    s.moved(s.escrow().walletID, to.walletID, units);
  } else if (executed > 0) {
    s.violation("reward_payout", "answered paid without a settlement row");
  }
  // Only a paid day can be paid again. An execution without an answer may
  // still commit after the count above, and a later settle that then pays or
  // finds the day paid is no repeat either.
  const bool unanswered = first.uncertain() || (variants.count("concurrent") && twin.uncertain());
  if (variants.count("again") && !unanswered && rows == "1") {
    // Executed again, and again after a new finalize of the day: nothing more.
    if (s.post(base + "/settle", run).status == 202) s.violation("reward_payout/again", "a paid day paid again");
    if (s.post(base + "/finalize", Json::object()).status == 202 && s.post(base + "/settle", run).status == 202)
      s.violation("reward_payout/again", "a refinalized day paid again");
    if (s.q(paidRow) != rows) s.violation("reward_payout/again", "its settlement rows changed");
  }
}

}  // namespace

std::vector<Kind> soakKinds() {
  std::vector<Kind> kinds = {
      {"transfer",
       30,
       {{"resend", 0.2}, {"signed_respelled", 0.1}, {"signed_again", 0.1}, {"forged", 0.05}},
       "a signed transfer moves its amount once; a forged one moves nothing",
       runTransfer},
      {"transfer_multiple",
       10,
       {{"resend", 0.2}, {"signed_respelled", 0.1}, {"signed_again", 0.1}, {"one_forged", 0.1}},
       "a signed batch moves once, all or nothing",
       runMultiple},
      {"nonce_purchase",
       25,
       {{"resend", 0.2},
        {"signed_respelled", 0.15},
        {"other_nonce_id", 0.15},
        {"signed_again", 0.15},
        {"legs_as_billing", 0.1},
        {"underfunded", 0.1}},
       "both fee legs paid once, whole or not at all; a repost is the first purchase",
       runNoncePurchase},
      {"block_billing",
       20,
       {{"names_other_billing", 0.15},
        {"validate_again", 0.1},
        {"signed_respelled", 0.1},
        {"signed_again", 0.1}},
       "a billing is charged once and only by its own nonce",
       runBlockBilling},
      {"faucet_grant",
       5,
       {{"resend", 0.3}, {"foreign_key", 0.1}},
       "one grant per wallet, from the faucet's units; an honest sign-up is granted",
       runFaucet,
       true},
      {"direct_transfer",
       8,
       {{"resend", 0.2},
        {"concurrent", 0.1},
        {"other_amount", 0.1},
        {"other_receiver", 0.1},
        {"overdraft", 0.1},
        {"unknown_wallet", 0.1},
        {"self", 0.05},
        {"reward_payout", 0.15}},
       "a direct transfer moves once per key and exactly its call; a refused call leaves nothing",
       runDirect,
       true},
      {"reward_payout",
       4,
       {{"again", 0.3}, {"concurrent", 0.2}, {"remote", 0.2}, {"read", 0.2}},
       "a day's payout intent is paid once from the escrow, only by a local POST execution",
       runRewardPayout},
      {"budget",
       10,
       {{"resend", 0.2}, {"signed_respelled", 0.1}, {"signed_again", 0.1}, {"ticket_again", 0.3}},
       "one lease per signed open, one charge per ticket",
       runBudget},
      {"zk_coupon",
       8,
       {{"duplicate_create", 0.3},
        {"replay_old", 0.3},
        {"other_key", 0.15},
        {"unnormalised", 0.15},
        {"keep_alive", 0.1},
        {"back_hedged", 0.15}},
       "one coupon per key; a list changes only by its key's signature over it, normalised, never back by a "
       "replay",
       runZKCoupon},
      {"market_registry",
       3,
       {{"copied", 0.3}, {"resend", 0.2}, {"old_text", 0.2}},
       "a market's wallets and operators are only those its owner signed",
       runMarketRegistry,
       true},
      {"zk_billing",
       2,
       {{"twice", 0.3}, {"concurrent", 0.3}, {"worker_again", 0.3}},
       "one debit of its amount per charged block-day; a coupon's balance is its seeded units less its "
       "debits",
       runZKBilling},
  };
  for (auto& k : dailyMoneyKinds()) kinds.push_back(std::move(k));
  for (auto& k : concurrentCopyKinds()) kinds.push_back(std::move(k));
  for (auto& k : settlementKinds()) kinds.push_back(std::move(k));
  for (auto& k : governanceDepositKinds()) kinds.push_back(std::move(k));
  return kinds;
}

}  // namespace meshd_test::soak
