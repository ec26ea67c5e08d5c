// Kinds of the money soak around settled spend tickets: a budget opened and
// its ticket used, the batch proposed, voted by the relay, certified and
// applied (again, and by copies at once); a delegate's budget opens sent at
// once at its rule's limit; and nonce purchases whose two legs name one
// wallet at one fee.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/amounts.h"
#include "meshd/ledger/transfer_signature.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"
#include "soak/money_soak.h"
#include "support/hedged_signer.h"

namespace meshd_test::soak {

// Named, not anonymous: the soak is built as one unit with the other kinds.
namespace settled {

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

std::string signRawHex(const std::vector<uint8_t>& sk, const std::string& message) {
  std::vector<std::uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  size_t len = sig.size();
  qor_pq_mldsa65_sign_deterministic(reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                    sk.data(), sig.data(), &len);
  sig.resize(len);
  return platform::crypto::hexEncode(platform::crypto::ByteView(sig));
}

Json openBody(const Signer& payer, const std::string& receiver, const std::string& lease,
              const std::string& units, const Signer* delegate = nullptr) {
  const int64_t when = nowMicros();
  std::string text = "QORv3|op=budget_open|wallet=" + payer.walletID + "|lease_id=" + lease +
                     "|operation_id=open-" + lease + "|amount_units=" + units + "|receiver=" + receiver +
                     "|microtimestamputc=" + std::to_string(when);
  Json b = Json::obj({{"wallet_id", payer.walletID},
                      {"amount_units", units},
                      {"operation_id", "open-" + lease},
                      {"receiver_wallet_id", receiver},
                      {"microtimestamputc", when},
                      {"lease_id", lease}});
  if (delegate) {
    text += "|delegate_pubkey=" + delegate->keyHex();
    b["delegate_pubkey"] = delegate->keyHex();
  }
  b["signature"] = (delegate ? *delegate : payer).sign(text);
  return b;
}

// The settlement kind's payers and receiver: wallets no other budget uses.
const Signer& settlementPayer(Client& c) {
  return c.soak.wallets()[static_cast<size_t>(c.pick(20, 29))];
}
const Signer& settlementReceiver(Soak& s) {
  return s.wallets()[30];
}

void runSettlement(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  if (s.wallets().size() < 31) return;
  const Signer& payer = settlementPayer(c);
  const std::string receiver = settlementReceiver(s).walletID;
  const std::string lease = c.fresh("settle");
  const int64_t units = c.pick(1, 50) * 1000;
  bool earlier = false;
  Reply opened = s.postHonest("/wallet/session/budget/open",
                              openBody(payer, receiver, lease, std::to_string(units)), earlier);
  if (opened.status != 202 && opened.status != 200) return;
  const std::string ticket = str(at(at(opened.body, "ticket"), "ticket_id"));
  if (ticket.empty())
    return s.violation("settlement", "an open without its ticket: " + opened.text.substr(0, 300));
  const int64_t t = nowMicros();
  const Json use = Json::obj({{"ticket_id", ticket},
                              {"operation_id", "op-" + lease},
                              {"microtimestamputc", t},
                              {"signature", payer.sign("QORv3|op=budget_ticket_use|wallet=" + payer.walletID +
                                                       "|ticket_id=" + ticket + "|operation_id=op-" + lease +
                                                       "|microtimestamputc=" + std::to_string(t))}});
  Reply used = s.postHonest("/wallet/session/budget/ticket/use", use, earlier);
  if (used.uncertain() || earlier) return s.uncertain({payer.walletID, receiver});
  if (used.status != 200) return;
  const std::string item = str(at(used.body, "settlement_item_id"));

  // The batch takes every pending item (other budgets' too, whose wallets the
  // budget kind leaves out of the comparison).
  Reply created = s.post("/network/relay/settlement/batch/create", Json::object());
  const std::string batch = str(at(created.body, "batch_id"));
  if (created.status != 202 || batch.empty()) {
    // Another client's batch took the item; its apply moves it.
    return s.uncertain({payer.walletID, receiver});
  }
  Relay& relay = s.primary();
  const std::string votePath = "/network/relay/settlement/vote";
  const Json vote =
      Json::obj({{"batch_id", batch},
                 {"batch_hash", at(created.body, "batch_hash")},
                 {"signature",
                  signRawHex(relay.key.secretKey,
                             "OrvekSettlementVoteV1|peer=" + relay.peerID() + "|batch_id=" + batch +
                                 "|batch_hash=" + str(at(created.body, "batch_hash")) + "|vote=approve")}});
  // Each try is signed afresh: a proof is good for one call, and a call the
  // node shed (429) is sent again with the same headers. Under load the
  // vote's signature check can run out of the route's second, which the
  // route answers as an unproven vote (401): the batch then stays
  // uncertified and moves nothing.
  Reply voted;
  for (int attempt = 0; attempt < 10 && voted.status != 202; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    auto headers = signedPeerHeaders(relay, relay, votePath, platform::json::dump(vote).value_or(""));
    headers.push_back({"Content-Type", "application/json"});
    voted = s.request("POST", votePath, vote, headers);
  }
  if (voted.status != 202) {
    s.count("settlement/vote " + std::to_string(voted.status));
    return s.uncertain({payer.walletID, receiver});
  }
  Reply certified = s.post("/network/relay/settlement/certify", Json::obj({{"batch_id", batch}}));
  // With the hot pool near full the node sheds operator and peer calls first,
  // for as long as the load lasts: a certification shed every time it was
  // sent took nothing, and its batch stays uncertified.
  if (certified.status == 429) {
    s.count("settlement/certify shed");
    return s.uncertain({payer.walletID, receiver});
  }
  // The settlement routes answer every error as "rejected", a statement that
  // ran out of the request's time too: that one moved nothing either.
  if (certified.status == 409 && certified.text.find("context deadline exceeded") != std::string::npos) {
    s.count("settlement/certify out of time");
    return s.uncertain({payer.walletID, receiver});
  }
  if (certified.status != 202) {
    s.violation("settlement",
                "certification with a recorded approval refused: " + certified.text.substr(0, 200));
    return s.uncertain({payer.walletID, receiver});
  }
  const Json apply = Json::obj({{"batch_id", batch}});
  std::vector<Reply> replies;
  if (variants.count("concurrent")) {
    s.count("settlement/concurrent");
    replies = s.postAtOnce("/network/relay/settlement/apply", {apply, apply, apply});
  } else {
    replies.push_back(s.post("/network/relay/settlement/apply", apply));
  }
  if (variants.count("again")) {
    s.count("settlement/again");
    replies.push_back(s.post("/network/relay/settlement/apply", apply));
  }
  // A concurrent apply may lose its serialization race (409); money moves once either way.
  bool anyApplied = false;
  for (const auto& r : replies) {
    if (r.uncertain()) return s.uncertain({payer.walletID, receiver});
    if (r.status == 202) anyApplied = true;
  }
  if (!anyApplied) return s.uncertain({payer.walletID, receiver});
  const std::string row =
      s.q("SELECT batch_id, status FROM settlement_batch_items WHERE item_id = '" + item + "'");
  // Another client's batch may have taken the item first; its apply moves it.
  if (!row.starts_with(batch + "|")) return s.uncertain({payer.walletID, receiver});
  const std::string status = row.substr(batch.size() + 1);
  if (status == "applied") {
    s.moved(payer.walletID, receiver, units);
    const std::string key = "settlement-item:" + item;
    if (s.q("SELECT count(*) FROM wallet_ledger_transfers WHERE idempotency_key = '" + key + "'") != "1")
      s.violation("settlement", "an applied item without exactly one ledger transfer: " + item);
  } else if (status != "rejected") {
    s.violation("settlement", "item " + item + " is " + status + " after its batch was applied");
  }
}

// A delegate's budget opens sent at once, each for a third of its rule's
// hourly amount: at most three pass, and the rule's usage stays inside it.
// A delegate spends under the newest active rule of its wallet and key, so
// each run has a key of its own: two runs sharing a wallet and key would
// count their opens against each other's rule.
void runDelegateBudget(Client& c, const std::set<std::string>&) {
  Soak& s = c.soak;
  if (s.wallets().size() < 51) return;
  const Signer& owner = s.wallets()[static_cast<size_t>(c.pick(40, 49))];
  const auto seed = platform::crypto::sha3_256(std::string_view(c.fresh("dsr-delegate")));
  const Signer delegate(std::vector<std::uint8_t>(seed.begin(), seed.end()));
  const std::string receiver = s.wallets()[50].walletID;
  const int64_t units = 1000;
  const std::string rule = s.q(
      "INSERT INTO delegated_spend_rules (wallet_id, delegate_pubkey, status, created, updated, can_transfer,"
      " transfer_scope, amount_per_hour_limit) VALUES ('" +
      owner.walletID + "', '" + delegate.keyHex() + "', 'active', " + std::to_string(nowMicros()) +
      ", 1, 1, 'any', " + std::to_string(3 * units) + ") RETURNING id");
  std::vector<Json> bodies;
  for (int i = 0; i < 6; ++i)
    bodies.push_back(openBody(owner, receiver, c.fresh("dsr-lease"), std::to_string(units), &delegate));
  int accepted = 0;
  bool unsure = false;
  for (const auto& r : s.postAtOnce("/wallet/session/budget/open", bodies)) {
    if (r.status == 202 || r.status == 200) ++accepted;
    unsure = unsure || r.uncertain();
  }
  const std::string usage =
      s.q("SELECT count(*) <= 3 AND COALESCE(sum(amount), 0) <= " + std::to_string(3 * units) +
          ", count(*) FROM delegated_spend_usage WHERE dsr_id = " + rule);
  if (accepted > 3 || !usage.starts_with("t|") || (!unsure && usage != "t|" + std::to_string(accepted)))
    s.violation("delegate_budget",
                "rule " + rule + " let " + std::to_string(accepted) + " opens through (usage " + usage + ")");
}

// A delegate's transfers sent at once, more than its rule's hourly count:
// at most the count pass, each passed one moves its units once and has one
// usage row with one usage event, and a refused one leaves neither.
void runDelegateTransfers(Client& c, const std::set<std::string>&) {
  Soak& s = c.soak;
  if (s.wallets().size() < 51) return;
  const Signer& owner = s.wallets()[static_cast<size_t>(c.pick(40, 49))];
  const auto seed = platform::crypto::sha3_256(std::string_view(c.fresh("dsr-transfer-delegate")));
  const Signer delegate(std::vector<std::uint8_t>(seed.begin(), seed.end()));
  // The route takes the delegate's key in base64url only.
  const std::string key = base64urlOfHex(delegate.keyHex());
  const std::string receiver = s.wallets()[50].walletID;
  const int64_t units = 10;
  const int limit = 3;
  const std::string rule = s.q(
      "INSERT INTO delegated_spend_rules (wallet_id, delegate_pubkey, status, created, updated, can_transfer,"
      " transfer_scope, tx_per_hour_limit) VALUES ('" +
      owner.walletID + "', '" + key + "', 'active', " + std::to_string(nowMicros()) + ", 1, 1, 'any', " +
      std::to_string(limit) + ") RETURNING id");
  std::vector<Json> bodies;
  for (int i = 0; i < 2 * limit; ++i) {
    meshd::ledger::walletTransferRequest r;
    r.FromWalletID = owner.walletID;
    r.ToWalletID = receiver;
    r.AmountDecimal = meshd::frame::formatUnitsToDecimal9(std::to_string(units));
    r.Microtimestamp = nowMicros() + i;
    r.DelegatePubkey = key;
    bodies.push_back(Json::obj({{"from_wallet_id", owner.walletID},
                                {"to_wallet_id", receiver},
                                {"amount_units", std::to_string(units)},
                                {"microtimestamputc", r.Microtimestamp},
                                {"delegate_pubkey", key},
                                {"signature", delegate.sign(meshd::ledger::walletTransferSigningText(r))}}));
  }
  int accepted = 0;
  bool unsure = false;
  for (const auto& r : s.postAtOnce("/wallet/transfer", bodies)) {
    if (r.uncertain()) {
      unsure = true;
      continue;
    }
    if (r.status != 200) continue;
    ++accepted;
    s.count("delegate_transfer/passed");
    s.moved(owner.walletID, receiver, units);
  }
  if (unsure) s.uncertain({owner.walletID, receiver});
  const std::string usage =
      s.q("SELECT count(*) || '|' || (SELECT count(*) FROM relay_sync_events WHERE event_type = 'WALLET_DSR_USAGE'"
          " AND payload_canonical_json->'payload'->>'dsr_id' = '" +
          rule + "') FROM delegated_spend_usage WHERE dsr_id = " + rule);
  const std::string rows = usage.substr(0, usage.find('|'));
  const bool withinLimit = !rows.empty() && std::stoi(rows) <= limit;
  if (accepted > limit || !withinLimit || usage != rows + "|" + rows ||
      (!unsure && rows != std::to_string(accepted)))
    s.violation("delegate_transfer", "rule " + rule + " let " + std::to_string(accepted) +
                                         " transfers through (usage rows|events " + usage + ")");
}

// Both legs to one wallet at one fee: one text for both. Both legs are paid,
// each with a ledger row of its own; a resend is the first purchase.
void runOneWalletPurchase(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  const Signer& payer = c.wallet();
  const std::string id = c.fresh("n1w");
  const int64_t when = nowMicros();
  const std::string fee = "0.000001000";
  const std::string sign =
      payer.sign("QORv3|op=nonce_read|sender=" + payer.walletID + "|receiver=" + s.server() +
                 "|amount=" + fee + "|microtimestamputc=" + std::to_string(when) + "|memo=soak");
  Json body = Json::obj({{"wallet_id", payer.walletID},
                         {"server_wallet_id", s.server()},
                         {"relay_wallet_id", s.server()},
                         {"nonce_id", id},
                         {"microtimestamputc", when},
                         {"memo", "soak"},
                         {"sign", sign},
                         {"sign_relay", variants.count("reencoded") ? upperHex(sign) : sign}});
  if (variants.count("reencoded")) s.count("nonce_one_wallet/reencoded");
  bool earlier = false;
  Reply first = s.postHonest("/wallet/nonce/read", body, earlier);
  if (first.uncertain()) return s.uncertain({payer.walletID, s.server()});
  if (first.status != 200)
    return refusedAfterUncertain(s, "nonce_one_wallet", first, earlier, {payer.walletID, s.server()});
  if (earlier) return s.uncertain({payer.walletID, s.server()});
  s.moved(payer.walletID, s.server(), 2000);
  if (s.q("SELECT count(*) FROM wallet_ledger_transfers WHERE reference_id LIKE '" + id + ":%'") != "2")
    s.violation("nonce_one_wallet", "not two ledger legs for " + id);
  if (variants.count("resend")) {
    Reply r = s.post("/wallet/nonce/read", body);
    if (r.uncertain()) return s.uncertain({payer.walletID, s.server()});
    // Past its time window a signature is refused before the first purchase is
    // looked up, as for the purchase kind's resends.
    const bool expired = r.status != 200 && nowMicros() - when > 5'000'000 &&
                         (r.text.find("microtimestamputc_window") != std::string::npos ||
                          r.text.find("Подпись просрочена") != std::string::npos);
    if (expired) {
      s.count("nonce_one_wallet/resend past its window");
    } else if (r.status != 200 || r.text.find("\"duplicate_noop\":true") == std::string::npos) {
      s.violation("nonce_one_wallet/resend", "not answered as the first purchase: " + r.text.substr(0, 300));
    }
  }
}

}  // namespace settled

std::vector<Kind> settlementKinds() {
  return {
      {"settlement",
       6,
       {{"again", 0.3}, {"concurrent", 0.3}},
       "a used ticket's item moves its amount once through the ledger, however often its batch is applied",
       settled::runSettlement},
      {"delegate_budget",
       3,
       {},
       "a delegate's budget opens at once pass its rule's limit no more than one by one",
       settled::runDelegateBudget},
      {"delegate_transfer",
       3,
       {},
       "a delegate's transfers sent at once pass its rule's hourly count no more than one by one, each with one "
       "usage row and event",
       settled::runDelegateTransfers},
      {"nonce_one_wallet",
       5,
       {{"resend", 0.3}, {"reencoded", 0.3}},
       "a purchase whose legs name one wallet pays both legs, each with its own ledger row",
       settled::runOneWalletPurchase},
  };
}

}  // namespace meshd_test::soak
