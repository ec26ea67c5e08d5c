// The kinds of money requests the soak sends. Each row: the honest request,
// the hostile variants sent after it, and the invariant it keeps. Variants
// whose names start with "signed_" repost what the wallet signed in another
// encoding or signed again: the route must answer them as the first request.
#include <chrono>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/encoding.h"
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
  if (first.status != 200) return;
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
  if (first.status != 200) return;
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

Reply validateNonce(Client& c, const blockOf& b, const std::string& nonceID, const std::string& nonce,
                    const Json& extra, bool honest) {
  Json body = Json::obj(
      {{"block_id", b.id}, {"nonce_id", nonceID}, {"signature", signRaw(*b.key, b.id + nonceID + nonce)}});
  for (const auto& [k, v] : extra.as_object()) body[k] = v;
  bool earlier = false;
  return honest ? c.soak.postHonest("/block/validate", body, earlier) : c.soak.post("/block/validate", body);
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
  if (first.status != 200) return;
  if (!isTrue(at(first.body, "duplicate_noop")) || earlier) {
    s.moved(payer.walletID, s.server(), kFeeUnits);
    s.moved(payer.walletID, s.relay(), kFeeUnits);
  }
  const std::string cert = str(at(first.body, "certificate_id"));
  auto again = [&](const std::string& variant, const Json& b, const std::string& otherID) {
    Reply r = s.post("/wallet/nonce/read", b);
    if (r.uncertain()) return s.uncertain(touched);
    if (r.status != 200) {
      s.violation("nonce_purchase/" + variant, "refused instead of replayed: " + std::to_string(r.status) + " " + r.text);
    } else if (!isTrue(at(r.body, "duplicate_noop")) || str(at(r.body, "nonce_id")) != id ||
               str(at(r.body, "certificate_id")) != cert) {
      s.violation("nonce_purchase/" + variant, "not answered as the first purchase: " + r.text.substr(0, 300));
    }
    if (!otherID.empty()) {
      s.mustBeEmpty("nonce_purchase/" + variant, "SELECT count(*) FROM wallet_nonce WHERE nonce_id = '" + otherID + "'");
      s.mustBeEmpty("nonce_purchase/" + variant,
                    "SELECT count(*) FROM wallet_ledger_transfers WHERE reference_id LIKE '" + otherID + ":%'");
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
    // A wallet without units: refused, and nothing of it stays.
    const Signer& poor = s.poor();
    const std::string pid = c.fresh("p");
    const int64_t t = nowMicros();
    Reply r = s.post("/wallet/nonce/read",
                     purchaseBody(s, poor, pid, t, poor.sign(legText("nonce_read", poor.walletID, s.server(), kFee, t, "soak")),
                                  poor.sign(legText("nonce_read", poor.walletID, s.relay(), kFee, t, "soak"))));
    if (r.status == 200) s.violation("nonce_purchase/underfunded", "a wallet without units bought a nonce");
    s.mustBeEmpty("nonce_purchase/underfunded", "SELECT count(*) FROM wallet_nonce WHERE nonce_id = '" + pid + "'");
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
      Reply r = validateNonce(c, *block, decoyID, decoy, tiny, true);
      if (r.uncertain()) return s.uncertain(touched);
      if (r.status == 200 && str(at(r.body, "billing_status")) == "certified") s.moved(payer.walletID, s.server(), 10);
    }
  }
  Reply first = validateNonce(c, *block, stored, nonce, Json::object(), true);
  if (first.uncertain()) return s.uncertain(touched);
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
  if (first.status != 200) return;
  const std::string status = str(at(at(first.body, "faucet"), "status"));
  s.count("faucet_grant/" + status + " " + str(at(at(first.body, "faucet"), "reason")));
  if (status == "granted" || (status == "duplicate_noop" && earlier)) {
    s.moved(s.faucetWallet(), fresh.walletID, kFaucetGrantUnits);
  } else if (status != "duplicate_noop") {
    // A grant left pending may still be paid: its wallets leave the comparison.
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

}  // namespace

std::vector<Kind> soakKinds() {
  return {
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
       {{"names_other_billing", 0.15}, {"validate_again", 0.1}, {"signed_respelled", 0.1}, {"signed_again", 0.1}},
       "a billing is charged once and only by its own nonce",
       runBlockBilling},
      {"faucet_grant",
       5,
       {{"resend", 0.3}, {"foreign_key", 0.1}},
       "one grant per wallet, from the faucet's units",
       runFaucet},
      {"budget",
       10,
       {{"resend", 0.2}, {"signed_respelled", 0.1}, {"signed_again", 0.1}, {"ticket_again", 0.3}},
       "one lease per signed open, one charge per ticket",
       runBudget},
  };
}

}  // namespace meshd_test::soak
