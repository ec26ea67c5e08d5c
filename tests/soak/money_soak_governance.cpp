// The governance deposit's kind of the soak: a funded proposer opens a vote
// with a signed request, and the open holds its deposit on the proposer's
// wallet. Hostile copies (the envelope again, respelled, signed again, under
// a new nonce), opens signed by another wallet, opens beyond a proposer's
// available units and two opens of one new vote id at once must hold no
// second deposit and move no units. The end checks tie every active deposit
// hold to the one VOTE_OPENED that names it, and back.
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "governance/vote_requests.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/timefmt.h"
#include "meshd/governance/signed_requests.h"
#include "platform/crypto/digest.h"
#include "soak/money_soak.h"
#include "support/hedged_signer.h"

namespace meshd_test::soak {

// Named, not anonymous: the soak is built as one unit with the other kinds.
namespace governance_deposit {

using meshd::governance::test_support::signedPayload;
using meshd::governance::test_support::Signer;

constexpr const char* kPath = "/network/vote/open";
constexpr const char* kKind = "governance_deposit";
const int64_t kDepositUnits = std::stoll(kSettingsDepositUnits);

using meshd::frame::member;
using meshd::frame::relayString;

std::string code(const Reply& r) {
  const Json& c = member(r.body, "error_code");
  return c.is_string() ? c.as_string() : "";
}

std::string answer(const Reply& r) {
  return " answer " + std::to_string(r.status) + (code(r).empty() ? "" : " " + code(r));
}

// One signed open as a client sends it: the body with its envelope, and the
// envelope's nonce and time, which a signature over it again needs.
struct signedOpen {
  Json body;
  std::string nonce;
  int64_t timestamp;
};

signedOpen openOf(Client& c, const Signer& by, const std::string& walletID, const Json& vote) {
  const std::string nonce = c.fresh("gov-nonce");
  const int64_t ts = meshd::frame::unixNow();
  return {signedPayload(by, walletID, nonce, ts, vote, kPath), nonce, ts};
}

// The same envelope with a fresh (hedged) signature over the same request hash.
std::string signedAgain(Client& c, const Signer& by, const signedOpen& o, const Json& vote) {
  auto bodyHash = meshd::governance::governanceRequestBodyHash(vote);
  if (!bodyHash) return "";
  auto requestHash = meshd::frame::canonicalHash(meshd::governance::BuildGovernanceSigningPayload(
      "post", kPath, relayString(member(member(o.body, "signature_envelope"), "wallet_id")), o.nonce,
      o.timestamp, *bodyHash));
  if (!requestHash) return "";
  auto digest = platform::crypto::hexDecode(*requestHash);
  if (!digest) return "";
  return signHedgedBytes(by.sk, std::span<const std::uint8_t>(digest->data(), digest->size()),
                         static_cast<std::uint64_t>(c.pick(1, INT64_MAX)));
}

std::string respelled(Client& c, const std::string& hex) {
  switch (c.pick(0, 2)) {
    case 0:
      return upperHex(hex);
    case 1:
      return "0x" + hex;
    default:
      return base64urlOfHex(hex);
  }
}

// What a refused open of `voteID` must not leave: a hold or a vote.
void leftNothing(Soak& s, const std::string& variant, const std::string& voteID) {
  const std::string name = std::string(kKind) + "/" + variant;
  s.mustBeEmpty(name, "SELECT count(*) FROM wallet_balance_holds WHERE reference_id = '" + voteID + "'");
  s.mustBeEmpty(name,
                "SELECT count(*) FROM system_chain_entries WHERE entry_type = 'VOTE_OPENED'"
                " AND payload_json -> 'vote' ->> 'vote_id' = '" +
                    voteID + "'");
}

// A 201 must name the proposer's locked deposit of the settings' amount and its hold.
void judgeOpened(Soak& s, const std::string& name, const Reply& r, const std::string& wallet) {
  const Json& deposit = member(member(r.body, "vote"), "deposit");
  if (relayString(member(r.body, "settlement_status")) != "deposit_locked" ||
      relayString(member(deposit, "status")) != "locked" ||
      relayString(member(deposit, "wallet_id")) != wallet ||
      relayString(member(deposit, "amount_units")) != kSettingsDepositUnits ||
      relayString(member(deposit, "settlement_entry_id")).empty())
    s.violation(name, "opened with " + r.text.substr(0, 300));
}

void held(Soak& s, const std::string& wallet) {
  GovernanceDeposits& g = s.governanceDeposits();
  std::lock_guard lock(g.mu);
  g.held[wallet] += kDepositUnits;
}

void unsure(Soak& s, const std::string& wallet) {
  GovernanceDeposits& g = s.governanceDeposits();
  std::lock_guard lock(g.mu);
  g.uncertain.insert(wallet);
}

// Opens of a vote that already stands (or of a vote the request may not
// open): refused, never a second vote or deposit.
void mustRefuse(Soak& s, const std::string& variant, const Reply& r, const std::set<std::string>& codes) {
  s.count(std::string(kKind) + "/" + variant + answer(r));
  if (r.uncertain()) return;
  if (r.status == 201 || !codes.count(code(r)))
    s.violation(std::string(kKind) + "/" + variant,
                "answered " + std::to_string(r.status) + " " + r.text.substr(0, 300));
}

void runGovernanceDeposit(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  GovernanceDeposits& g = s.governanceDeposits();
  const Signer& proposer =
      g.proposers[static_cast<size_t>(c.pick(0, static_cast<int64_t>(g.proposers.size()) - 1))];
  const std::string voteID = c.fresh("vote-soak");
  const Json vote =
      settingsVoteBody(voteID, proposer.wallet, kSettingsDepositUnits, std::to_string(c.pick(1, 50)));

  // The honest open; with "concurrent" two clients send it at once, each
  // with its own envelope. An open whose answer was lost is sent again
  // under a new nonce: "already exists" then says the lost one stands.
  signedOpen first = openOf(c, proposer, proposer.wallet, vote);
  int opened = 0;
  bool open = false;
  if (variants.count("concurrent")) {
    signedOpen twin = openOf(c, proposer, proposer.wallet, vote);
    bool lost = false;
    for (const Reply& r : s.postAtOnce(kPath, {first.body, twin.body})) {
      s.count(std::string(kKind) + "/concurrent" + answer(r));
      if (r.status == 201) {
        ++opened;
        judgeOpened(s, std::string(kKind) + "/concurrent", r, proposer.wallet);
      } else if (r.uncertain()) {
        lost = true;
      } else if (code(r) != "GOVERNANCE_VOTE_ALREADY_EXISTS") {
        s.violation(std::string(kKind) + "/concurrent",
                    "answered " + std::to_string(r.status) + " " + r.text.substr(0, 300));
      }
    }
    if (opened > 1)
      s.violation(std::string(kKind) + "/concurrent", "two opens of one vote id were both opened");
    if (opened == 0 && !lost)
      s.violation(std::string(kKind) + "/concurrent", "neither open of a new vote id opened it");
    if (opened == 0) return unsure(s, proposer.wallet);
    open = true;
  } else {
    bool lost = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const signedOpen sent = attempt == 0 ? first : openOf(c, proposer, proposer.wallet, vote);
      Reply r = s.post(kPath, sent.body);
      s.count(std::string(kKind) + answer(r));
      if (r.status == 201) {
        judgeOpened(s, kKind, r, proposer.wallet);
        open = true;
        break;
      }
      if (!r.uncertain()) {
        if (lost && code(r) == "GOVERNANCE_VOTE_ALREADY_EXISTS") {
          open = true;
        } else {
          s.violation(kKind,
                      "an honest open answered " + std::to_string(r.status) + " " + r.text.substr(0, 300));
        }
        break;
      }
      lost = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * (attempt + 1)));
    }
    if (!open) {
      if (lost) unsure(s, proposer.wallet);
      return;
    }
  }
  held(s, proposer.wallet);

  // The open again: the same envelope, respelled, signed again, and a new envelope.
  const std::set<std::string> repeat = {"GOVERNANCE_NONCE_REPLAY", "GOVERNANCE_VOTE_ALREADY_EXISTS"};
  const std::string hex = relayString(member(member(first.body, "signature_envelope"), "signature"));
  if (variants.count("resend")) mustRefuse(s, "resend", s.post(kPath, first.body), repeat);
  if (variants.count("signed_respelled")) {
    Json b = first.body;
    b["signature_envelope"]["signature"] = respelled(c, hex);
    mustRefuse(s, "signed_respelled", s.post(kPath, b), repeat);
  }
  if (variants.count("signed_again")) {
    Json b = first.body;
    b["signature_envelope"]["signature"] = signedAgain(c, proposer, first, vote);
    mustRefuse(s, "signed_again", s.post(kPath, b), repeat);
  }
  if (variants.count("new_nonce"))
    mustRefuse(s, "new_nonce", s.post(kPath, openOf(c, proposer, proposer.wallet, vote).body),
               {"GOVERNANCE_VOTE_ALREADY_EXISTS"});

  // Another wallet's signature over a new vote of this proposer: in its own
  // name, or in the proposer's. Nothing of that vote may stand.
  if (variants.count("other_signer")) {
    const Signer& other = g.proposers[(&proposer - g.proposers.data() + 1) % g.proposers.size()];
    const std::string otherVote = c.fresh("vote-soak-forged");
    const Json body = settingsVoteBody(otherVote, proposer.wallet);
    if (c.chance(0.5)) {
      mustRefuse(s, "other_signer", s.post(kPath, openOf(c, other, other.wallet, body).body),
                 {"GOVERNANCE_WALLET_ID_MISMATCH"});
    } else {
      mustRefuse(s, "other_signer", s.post(kPath, openOf(c, other, proposer.wallet, body).body),
                 {"GOVERNANCE_SIGNATURE_INVALID"});
    }
    leftNothing(s, "other_signer", otherVote);
  }

  // The thin proposer holds a deposit and a half: two new votes at once may
  // hold one deposit at most, and once one is held every other is refused.
  if (variants.count("over_available")) {
    std::vector<Json> bodies;
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      ids.push_back(c.fresh("vote-soak-thin"));
      bodies.push_back(openOf(c, g.thin, g.thin.wallet, settingsVoteBody(ids.back(), g.thin.wallet)).body);
    }
    const auto replies = s.postAtOnce(kPath, bodies);
    for (size_t i = 0; i < replies.size(); ++i) {
      const Reply& r = replies[i];
      s.count(std::string(kKind) + "/over_available" + answer(r));
      if (r.status == 201) {
        judgeOpened(s, std::string(kKind) + "/over_available", r, g.thin.wallet);
        held(s, g.thin.wallet);
      } else if (r.uncertain()) {
        unsure(s, g.thin.wallet);
      } else if (code(r) == "LEDGER_INSUFFICIENT_FUNDS") {
        leftNothing(s, "over_available", ids[i]);
      } else {
        s.violation(std::string(kKind) + "/over_available",
                    "answered " + std::to_string(r.status) + " " + r.text.substr(0, 300));
      }
    }
  }
}

}  // namespace governance_deposit

GovernanceDeposits::GovernanceDeposits() : thin(meshd::governance::test_support::signer(0xe8)) {
  for (uint8_t seed = 0xe0; seed < 0xe4; ++seed)
    proposers.push_back(meshd::governance::test_support::signer(seed));
}

std::string GovernanceDeposits::rows() const {
  // Voting power comes from the balance cache (10000 QOR is the wallet
  // minimum); the thin proposer has the power but units for 1.5 deposits.
  std::string sql;
  for (const auto& p : proposers) sql += fundedVoterRows(p, kGovernanceProposerQOR);
  const std::string units = std::to_string(governance_deposit::kDepositUnits * 3 / 2);
  sql += meshd::governance::test_support::walletKeyRow(thin) +
         ";INSERT INTO minting (receiver, amount) VALUES ('" + thin.wallet + "', " + units +
         ");INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + thin.wallet + "', " +
         std::to_string(kGovernanceProposerQOR) + ")";
  return sql;
}

std::map<std::string, int64_t> GovernanceDeposits::minted() const {
  std::map<std::string, int64_t> out;
  for (const auto& p : proposers) out[p.wallet] = kGovernanceProposerQOR * 1'000'000'000;
  out[thin.wallet] = governance_deposit::kDepositUnits * 3 / 2;
  return out;
}

std::vector<Kind> governanceDepositKinds() {
  return {{governance_deposit::kKind,
           3,
           {{"resend", 0.2},
            {"signed_respelled", 0.15},
            {"signed_again", 0.15},
            {"new_nonce", 0.2},
            {"other_signer", 0.15},
            {"over_available", 0.15},
            {"concurrent", 0.15}},
           "a signed vote open holds its proposer's deposit once, with its vote; a repeated, forged or "
           "unfunded open holds and moves nothing",
           governance_deposit::runGovernanceDeposit,
           false,
           {{"RELAY_GOVERNANCE_MUTATIONS_ENABLED", "1"},
            {"RELAY_GOVERNANCE_DEV_MODE", "0"},
            {"RELAY_SYSTEM_CHAIN_SOURCE", "db"}}}};
}

std::vector<std::string> governanceDepositChecks(Soak& s) {
  std::vector<std::string> failed;
  auto expect = [&](const std::string& name, const std::string& sql, const std::string& want) {
    const std::string got = s.q(sql);
    if (got != want) failed.push_back(name + ": got '" + got.substr(0, 400) + "', want '" + want + "'");
  };
  const std::string vote = "e.payload_json -> 'vote'";
  expect("every active deposit hold has one VOTE_OPENED naming it (hold|wallet|units|votes)",
         "SELECT COALESCE(string_agg(h.hold_id || '|' || h.wallet_id || '|' || h.amount_units || '|' || "
         "n.votes, ', '),"
         " '') FROM wallet_balance_holds h CROSS JOIN LATERAL (SELECT count(*) AS votes FROM "
         "system_chain_entries e"
         " WHERE e.entry_type = 'VOTE_OPENED' AND " +
             vote + " ->> 'vote_id' = h.reference_id AND " + vote +
             " -> 'deposit' ->> 'settlement_entry_id' = h.hold_id AND " + vote +
             " -> 'deposit' ->> 'wallet_id' ="
             " h.wallet_id AND (" +
             vote +
             " -> 'deposit' ->> 'amount_units')::numeric = h.amount_units) n"
             " WHERE h.reason = 'governance_deposit' AND h.status = 'active' AND n.votes <> 1",
         "");
  expect("every VOTE_OPENED with a locked deposit has its active hold (vote|hold)",
         "SELECT COALESCE(string_agg((" + vote + " ->> 'vote_id') || '|' || COALESCE(" + vote +
             " -> 'deposit' ->> 'settlement_entry_id', 'none'), ', '), '') FROM system_chain_entries e"
             " WHERE e.entry_type = 'VOTE_OPENED' AND " +
             vote +
             " -> 'deposit' ->> 'status' = 'locked'"
             " AND (" +
             vote +
             " -> 'deposit' ->> 'amount_units')::numeric > 0 AND NOT EXISTS (SELECT 1"
             " FROM wallet_balance_holds h WHERE h.hold_id = " +
             vote +
             " -> 'deposit' ->> 'settlement_entry_id'"
             " AND h.status = 'active' AND h.reason = 'governance_deposit' AND h.reference_type = "
             "'governance_vote'"
             " AND h.reference_id = " +
             vote + " ->> 'vote_id' AND h.wallet_id = " + vote +
             " -> 'deposit' ->> 'wallet_id'"
             " AND h.amount_units = (" +
             vote + " -> 'deposit' ->> 'amount_units')::numeric)",
         "");
  expect("one VOTE_OPENED per vote id",
         "SELECT count(*) FROM (SELECT 1 FROM system_chain_entries e WHERE e.entry_type = 'VOTE_OPENED'"
         " GROUP BY " +
             vote + " ->> 'vote_id' HAVING count(*) > 1) d",
         "0");
  expect("each deposit hold has one \"locked\" event in the outbox (hold|events)",
         "SELECT COALESCE(string_agg(h.hold_id || '|' || n.events, ', '), '') FROM wallet_balance_holds h"
         " CROSS JOIN LATERAL (SELECT count(*) AS events FROM relay_outbox o WHERE o.stream = 'settlement'"
         " AND o.event_type = 'wallet_balance_hold_locked' AND o.aggregate_id = h.hold_id) n"
         " WHERE h.reason = 'governance_deposit' AND n.events <> 1",
         "");
  expect("no wallet's active holds exceed its balance (wallet|held|balance)",
         "SELECT COALESCE(string_agg(h.wallet_id || '|' || h.units || '|' || COALESCE(p.balance, b.units, "
         "0), ', '),"
         " '') FROM (SELECT wallet_id, sum(amount_units) AS units FROM wallet_balance_holds WHERE status = "
         "'active'"
         " GROUP BY 1) h LEFT JOIN wallet_ledger_projection p USING (wallet_id)"
         " LEFT JOIN wallet_history_balances b USING (wallet_id) WHERE h.units > COALESCE(p.balance, "
         "b.units, 0)",
         "");

  GovernanceDeposits& g = s.governanceDeposits();
  std::map<std::string, int64_t> seen;
  std::set<std::string> uncertain;
  {
    std::lock_guard lock(g.mu);
    seen = g.held;
    uncertain = g.uncertain;
  }
  // Opens move no units: each proposer holds what it was minted, and the
  // deposits the clients saw opened are what its active holds sum to.
  for (const auto& [wallet, minted] : g.minted()) {
    expect("a proposer's balance is its minted units (" + wallet.substr(0, 6) + ")",
           "SELECT COALESCE((SELECT balance::text FROM wallet_ledger_projection WHERE wallet_id = '" +
               wallet + "'), (SELECT units::text FROM wallet_history_balances WHERE wallet_id = '" + wallet +
               "'), '0')",
           std::to_string(minted));
    if (uncertain.count(wallet)) continue;
    expect("the deposits the clients saw held are what is held (" + wallet.substr(0, 6) + ")",
           "SELECT COALESCE(sum(amount_units), 0) FROM wallet_balance_holds WHERE wallet_id = '" + wallet +
               "' AND status = 'active' AND reason = 'governance_deposit'",
           std::to_string(seen.count(wallet) ? seen[wallet] : 0));
  }
  return failed;
}

}  // namespace meshd_test::soak
