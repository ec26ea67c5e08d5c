// The small rules the settlement steps share: readiness, batch size, dry run,
// the peer-proof switch and the proof of votes.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "lattix/qor_pq_bridge.h"
#include "meshd/chain/finality.h"
#include "meshd/chain/network_config.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/settlement/flow/flow.h"
#include "meshd/settlement/flow/flow_internal.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/log/log.h"

namespace meshd::settlement {

using frame::member;

namespace {

// The tables are ready only when all seven exist. The absent ones are listed in this order in the
// missing_tables field of the answers.
constexpr std::string_view kSettlementTables[] = {
    "settlement_batches",   "settlement_batch_items",    "settlement_batch_votes",  "settlement_certificates",
    "settlement_apply_log", "settlement_rejected_items", "wallet_ledger_projection"};

// Blanks and case don't matter, so " Yes " is true, while "on" and an empty text are false. The
// lambda takes unsigned char because std::tolower is undefined for negative char values.
bool truthy(std::string_view s) {
  std::string v(frame::trimSpace(s));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "true" || v == "yes";
}

}  // namespace

// Blanks around the value are dropped, so callers can test for a missing or blank field with
// empty() alone.
std::string settlementText(const Json& dict, std::string_view key) {
  return std::string(frame::trimSpace(frame::relayString(member(dict, key))));
}

settlementReadiness settlementTablesReady(frame::App& app, const platform::Context& ctx) {
  settlementReadiness r;
  for (auto name : kSettlementTables) {
    // Without a pool the lookup is skipped and every name counts as missing, so a relay with no
    // database is never ready.
    if (!app.hotPool() || !frame::explorerTableExists(app, ctx, name)) r.missing.emplace_back(name);
  }
  r.ready = r.missing.empty();
  return r;
}

int64_t settlementBatchLimit(frame::App& app, const platform::Context& ctx) {
  // The references and pointers below can point into record, so it has to stay a named local until
  // the loop is done.
  const Json record = chain::activeNetworkConfig(app, ctx);
  const Json& policy = member(record, "policy");
  for (const Json* v : {&member(member(policy, "limits_policy"), "settlement_batch_max_items"),
                        &member(policy, "ledger_batch_max_items")}) {
    int64_t n = frame::relayInt(*v);
    // A value outside 1 .. 9999 is passed over, not clamped: with 0 in limits_policy and 500 in
    // ledger_batch_max_items the limit is 500.
    if (n >= 1 && n <= 9999) return n;
  }
  if (int64_t n = frame::envInt("RELAY_LEDGER_BATCH_MAX_ITEMS", 1000); n >= 1) return n;
  return 1000;
}

bool settlementDryRun(const Json& request, std::string_view queryValue) {
  // A non-blank query value decides alone: "0" there means a real run even if the body asks for a
  // dry one.
  if (!frame::trimSpace(queryValue).empty()) return truthy(queryValue);
  return truthy(frame::valueToLegacyString(member(request, "dry_run")));
}

bool settlementPeerProofsLifted(frame::App& app, const platform::Context& ctx, std::string_view where) {
  if (frame::relayPeerSignaturesEnforced()) return false;
  // Finality is looked up only once the switch is found off. If it is required, the proofs stay on
  // whatever the switch says.
  if (chain::productionFinancialFinalityRequired(app, ctx)) {
    platform::log::error("RELAY_PEER_SIGNATURE_ENFORCE=0 refused while production financial finality is on",
                         {{"where", std::string(where)}});
    return false;
  }
  platform::log::error("peer signature check bypassed: RELAY_PEER_SIGNATURE_ENFORCE=0",
                       {{"where", std::string(where)}});
  return true;
}

// This only logs. Whether proofs are lifted is decided anew in each call of
// settlementPeerProofsLifted.
void logPeerSignatureModeAtStart(frame::App& app) {
  if (frame::relayPeerSignaturesEnforced()) return;
  const platform::Context ctx = platform::Context().with_timeout(std::chrono::seconds(2));
  if (app.hotPool() && chain::productionFinancialFinalityRequired(app, ctx)) {
    platform::log::error(
        "RELAY_PEER_SIGNATURE_ENFORCE=0 is refused while production financial finality is on: settlement "
        "peer proofs stay enforced");
    return;
  }
  platform::log::error(
      "RELAY_PEER_SIGNATURE_ENFORCE=0: peer requests and settlement votes are accepted WITHOUT signatures; "
      "never run a production relay like this");
}

// Signers, the vote route and provenSettlementApprovals must all build the same bytes, so a change
// to the label, field order or separators makes existing signatures fail. Peer p1 approving batch
// b7 with hash ab signs "OrvekSettlementVoteV1|peer=p1|batch_id=b7|batch_hash=ab|vote=approve".
std::string settlementVoteSigningText(std::string_view peerID, std::string_view batchID,
                                      std::string_view batchHash, std::string_view vote) {
  return fmt::format("OrvekSettlementVoteV1|peer={}|batch_id={}|batch_hash={}|vote={}", peerID, batchID,
                     batchHash, vote);
}

namespace {

traffic::Bytes bytesOf(const std::string& s) {
  return traffic::Bytes(s.begin(), s.end());
}

// The registered keys of one relay, or none.
std::vector<traffic::Bytes> relayKeys(frame::App& app, const platform::Context& ctx, std::string_view peer) {
  auto keys = traffic::registeredRelaySignKeys(app, ctx, peer, traffic::PeerStanding::Active);
  if (!keys) return {};
  std::vector<traffic::Bytes> out;
  // Keys of another length are left out, so only keys of the ML-DSA-65 size reach the verify
  // batch.
  for (auto& k : *keys)
    if (k.size() == QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES) out.push_back(std::move(k));
  return out;
}

}  // namespace

// Gathers the signature checks of all candidates, runs them as one batch, then keeps the first
// entry of each proven peer in input order. An object entry names its peer; a bare string is only
// a signature, so its signer has to be found among the financial validators. An unproven entry is
// dropped without an error.
std::vector<Json> provenSettlementApprovals(frame::App& app, const platform::Context& ctx,
                                            std::string_view batchID, std::string_view batchHash,
                                            const std::vector<settlementVoteCandidate>& candidates,
                                            bool proofsLifted) {
  // Candidate i proves the relay owners[i].. of its items; all checks go in one batch.
  struct pending {
    size_t candidate;
    std::string peer;
  };
  // Result k of the batch belongs to owners[k], so the two vectors must be pushed to together.
  std::vector<traffic::mldsaVerifyItem> items;
  std::vector<pending> owners;
  std::vector<std::string> knownPeer(candidates.size());
  std::vector<bool> direct(candidates.size(), false);

  std::vector<std::string> validators;
  bool validatorsRead = false;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Json& e = candidates[i].entry;
    if (e.is_object()) {
      knownPeer[i] = settlementText(e, "peer_id");
      // A recorded entry isn't checked again: it counts by its peer_id alone, so its vote and
      // signature must have been settled before it gets here.
      if (candidates[i].recorded || proofsLifted) {
        direct[i] = !knownPeer[i].empty();
        continue;
      }
      if (settlementText(e, "vote") != "approve" || knownPeer[i].empty()) continue;
      auto sig = traffic::decodeMLDSATransport(settlementText(e, "signature"));
      if (!sig) continue;
      // Batch id and hash come from the arguments, not from the entry, so a signature over another
      // hash doesn't verify.
      const auto message = bytesOf(settlementVoteSigningText(knownPeer[i], batchID, batchHash, "approve"));
      for (auto& key : relayKeys(app, ctx, knownPeer[i])) {
        items.push_back({message, *sig, std::move(key)});
        owners.push_back({i, knownPeer[i]});
      }
      continue;
    }
    if (!e.is_string()) continue;
    if (proofsLifted) {
      knownPeer[i] = "signature:" + e.as_string();
      direct[i] = true;
      continue;
    }
    auto sig = traffic::decodeMLDSATransport(e.as_string());
    if (!sig) continue;
    // The validator list is read at most once, and only when a bare signature that decodes turns
    // up.
    if (!validatorsRead) {
      validatorsRead = true;
      const Json record = chain::activeNetworkConfig(app, ctx);
      for (const auto& url :
           frame::relayStrings(member(member(record, "membership"), "financial_validators")))
        validators.push_back(frame::stableRelayPeerID(url));
    }
    // The peer is part of the signed text, so each validator needs its own message. With 4
    // validators of 2 keys each, one bare signature adds 8 checks, and the match tells who signed.
    for (const auto& peer : validators) {
      const auto message = bytesOf(settlementVoteSigningText(peer, batchID, batchHash, "approve"));
      for (auto& key : relayKeys(app, ctx, peer)) {
        items.push_back({message, *sig, std::move(key)});
        owners.push_back({i, peer});
      }
    }
  }

  std::vector<std::string> provenPeer(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i)
    if (direct[i]) provenPeer[i] = knownPeer[i];
  if (!items.empty()) {
    auto verified = traffic::verifyMLDSA65Batch(app, ctx, items);
    // If the batch call itself fails, no signature counts as proven and only the direct entries
    // remain.
    if (verified) {
      for (size_t k = 0; k < owners.size() && k < verified->size(); ++k)
        if ((*verified)[k] && provenPeer[owners[k].candidate].empty())
          provenPeer[owners[k].candidate] = owners[k].peer;
    }
  }

  std::vector<Json> counted;
  std::set<std::string> seen;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // The insert fails for a peer already seen, so each relay counts once: a recorded vote of p1
    // plus signed entries of p1 and p2 give two approvals. The blank test comes first to keep
    // unproven entries out of the set.
    if (provenPeer[i].empty() || !seen.insert(provenPeer[i]).second) continue;
    counted.push_back(candidates[i].entry);
  }
  return counted;
}

}  // namespace meshd::settlement
