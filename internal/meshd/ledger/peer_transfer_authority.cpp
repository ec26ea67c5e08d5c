/*
 * Decides whether the transfers a peer reports may move money on this node. Claims are sorted by
 * what vouches for them: an unsigned claim must match a record this node holds, a signed fee leg
 * is checked against the nonce text its payer signed, and any other signed claim goes to the
 * general transfer signature check. Unsigned claims are settled as they are met, while signed ones
 * are collected and verified in batches afterwards. The whole list succeeds or fails together,
 * with the first refusal as the error.
 */
#include "meshd/ledger/peer_transfer_authority.h"

#include "meshd/chain/settings.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/ledger_rows.h"
#include "meshd/ledger/peer_event_origin.h"
#include "meshd/ledger/settlement_transfer.h"
#include "meshd/nonces/fee_leg_text.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/balance_caches.h"
#include "meshd/wallets/signing_records.h"
#include "platform/crypto/digest.h"

namespace meshd::ledger {

namespace {

using frame::member;

platform::Error authorityRefused(std::string why) {
  return platform::Error(platform::ErrorCode::InvalidArgument, "peer transfer refused: " + std::move(why));
}

using platform::crypto::hexEncode;

// A missing pool or a failed connection comes back as an error, which callers pass on as a
// refusal, so an unreachable database does not authorize anything.
platform::Result<platform::db::Rows> queryHot(frame::App& app, const platform::Context& ctx,
                                              std::string_view sql, std::vector<platform::db::Param> params) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "no database pool");
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->query(ctx, sql, std::move(params));
}

// A system transfer names its tx hash by its key alone.
platform::Status keyedTxHash(const peerTransferClaim& c) {
  // The hash is recomputed from the idempotency key, so a caller that has also checked the key has
  // pinned both.
  if (c.TxHash != ledgerTransferTxHash(c.Request.IdempotencyKey))
    return std::unexpected(authorityRefused("tx hash is not the one of its key"));
  return {};
}

constexpr std::string_view kJoinFeeReason = "network_registry_join_fee";
constexpr std::string_view kDepositPenaltyReason = "governance_deposit_penalty";

// The join of the node or service on this node's chain that names this payer,
// amount and tx hash.
platform::Status joinFeeAuthorized(frame::App& app, const platform::Context& ctx,
                                   const peerTransferClaim& c) {
  const auto& r = c.Request;
  // For each kind of join: the word used in the reference type and key, the chain entry type, the
  // JSON object inside the payload, and the id field inside that object.
  struct kind {
    std::string_view type, entry, record, id;
  };
  static constexpr kind kinds[] = {{"node", "NODE_JOIN_REQUEST", "node", "node_id"},
                                   {"service", "SERVICE_JOIN_REQUEST", "service", "service_id"}};
  const kind* k = nullptr;
  // "network_registry_node" selects the first kind; a reference type that matches neither leaves k
  // null and is refused.
  for (const auto& candidate : kinds)
    if (r.ReferenceType == "network_registry_" + std::string(candidate.type)) k = &candidate;
  if (!k || r.ReferenceID.empty()) return std::unexpected(authorityRefused("join fee names no join"));
  // The key is fully determined by the join: node n1 must use "network-registry-join-fee:node:n1".
  // A second key for the same join is therefore refused.
  if (r.IdempotencyKey != "network-registry-join-fee:" + std::string(k->type) + ":" + r.ReferenceID)
    return std::unexpected(authorityRefused("join fee key is not the join's"));
  if (auto st = keyedTxHash(c); !st) return st;
  if (r.ToWalletID != wallets::zkDevFundWallet(app, ctx))
    return std::unexpected(authorityRefused("join fee is not paid to this network's dev fund"));
  // The JSON names are bound as parameters, so one statement serves both kinds. Entries that are
  // neither active nor applied do not count.
  auto rows = queryHot(app, ctx,
                       "SELECT payload_json -> $2::text ->> 'owner_wallet_id',"
                       " payload_json -> $2::text ->> 'join_fee_units',"
                       " payload_json -> $2::text ->> 'join_fee_tx_hash' FROM system_chain_entries"
                       " WHERE entry_type = $1 AND status IN ('active', 'applied')"
                       " AND payload_json -> $2::text ->> $3::text = $4",
                       {std::string(k->entry), std::string(k->record), std::string(k->id), r.ReferenceID});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("join fee record"));
  // Units are normalized on both sides so that a difference in spelling does not refuse a matching
  // amount; the hash is compared as hex text.
  const std::string units = frame::normalizeIntegerString(r.AmountUnits), tx = hexEncode(c.TxHash);
  for (auto row : *rows) {
    // Payer, amount and hash must all match within the same row. More than one entry may carry
    // this id, and a single full match is enough.
    if (row.text(0) == r.FromWalletID && frame::normalizeIntegerString(row.text(1)) == units &&
        frame::trimSpace(row.text(2)) == tx)
      return {};
  }
  return std::unexpected(authorityRefused("no join on this chain names this fee"));
}

// Gives an empty string when the network state cannot be read or names no wallet; the caller
// treats that as a refusal. When both settings are filled, penalty_wallet wins over
// penalty_wallet_id.
std::string penaltyWallet(frame::App& app, const platform::Context& ctx) {
  auto resolved = chain::networkSystemState(app, ctx);
  if (resolved.error || !resolved.state) return "";
  const Json& w = member(resolved.state->ActiveSettings, "wallets");
  for (auto key : {"penalty_wallet", "penalty_wallet_id"}) {
    std::string id(frame::trimSpace(frame::relayString(member(w, key))));
    if (!id.empty()) return id;
  }
  return "";
}

// The finalized vote of this node's chain whose result takes the proposer's
// deposit, under the key its settlement is made with.
platform::Status depositCaptureAuthorized(frame::App& app, const platform::Context& ctx,
                                          const peerTransferClaim& c) {
  const auto& r = c.Request;
  if (r.ReferenceType != "governance_vote" || r.ReferenceID.empty())
    return std::unexpected(authorityRefused("deposit capture names no vote"));
  if (auto st = keyedTxHash(c); !st) return st;
  const std::string penalty = penaltyWallet(app, ctx);
  // The empty test comes first so that a missing setting cannot match a claim with an empty
  // receiver.
  if (penalty.empty() || r.ToWalletID != penalty)
    return std::unexpected(authorityRefused("deposit capture is not paid to this network's penalty wallet"));
  // The finalized entry proves the outcome and the opening entry of the same vote names the
  // proposer, who must be the payer. The network id is taken from the result, then from the
  // opening entry, and is empty if neither has one.
  auto rows = queryHot(
      app, ctx,
      "SELECT f.payload_json -> 'result' ->> 'result_hash', COALESCE(NULLIF(btrim(f.payload_json -> 'result' "
      "->>"
      " 'network_id'), ''), o.payload_json -> 'vote' ->> 'network_id', '') FROM system_chain_entries f"
      " JOIN system_chain_entries o ON o.entry_type = 'VOTE_OPENED' AND o.status IN ('active', 'applied')"
      " AND o.payload_json -> 'vote' ->> 'vote_id' = $1"
      " WHERE f.entry_type = 'VOTE_FINALIZED' AND f.status IN ('active', 'applied')"
      " AND f.payload_json ->> 'vote_id' = $1 AND f.payload_json -> 'result' ->> 'status' = 'complaint_won'"
      " AND o.payload_json -> 'vote' ->> 'proposer_wallet_id' = $2",
      {r.ReferenceID, r.FromWalletID});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("deposit capture vote"));
  for (auto row : *rows) {
    const std::string resultHash(frame::trimSpace(row.text(0)));
    std::string network(frame::trimSpace(row.text(1)));
    if (network.empty()) network = "orvek-mainnet";
    // The key is rebuilt from the vote and must equal the claim's. For vote v1 on network n with
    // result hash h it is "governance-deposit:n:v1:h"; without a result hash it is
    // "governance:deposit:settle:v1:complaint_won".
    const std::string key = resultHash.empty()
                                ? "governance:deposit:settle:" + r.ReferenceID + ":complaint_won"
                                : "governance-deposit:" + network + ":" + r.ReferenceID + ":" + resultHash;
    if (key == r.IdempotencyKey) return {};
  }
  return std::unexpected(authorityRefused("no finalized vote on this chain takes this deposit"));
}

// A nonce fee leg or a block billing leg: the payer signed the leg's own text
// (the nonce signing text, not the transfer's), and the leg is paid once under
// the key of that text. The text is rebuilt from the leg; its key must be the
// leg's key, so the payer, receiver, amount, time and memo are the signed ones.
bool isFeeLeg(const peerTransferClaim& c) {
  // The reference type alone decides which signing text applies, because a fee leg's signature
  // would not hold over the ordinary transfer text.
  return c.Request.ReferenceType == "wallet_nonce" || c.Request.ReferenceType == "storage_nonce_billing";
}

// Returns the digest the payer must have signed. It is found by rebuilding the text for each
// possible operation and keeping the one whose key equals the claim's.
platform::Result<platform::crypto::Digest256> feeLegDigest(const peerTransferClaim& c) {
  const auto& r = c.Request;
  std::string_view leg;
  // The leg is the suffix of the reference id: "abc:relay" gives "relay". An id with neither
  // suffix is refused.
  if (r.ReferenceID.ends_with(":server")) leg = "server";
  if (r.ReferenceID.ends_with(":relay")) leg = "relay";
  if (leg.empty()) return std::unexpected(authorityRefused("fee leg names no leg"));
  // The claim does not say which operation was paid for, so each is tried. A changed payer,
  // receiver, amount, time or memo alters the digest, and then no operation yields the claim's
  // key.
  for (std::string_view op :
       {"nonce_read", "nonce_read_batch", "storage_write", "nonce_append", "nonce_append_batch"}) {
    auto digest = nonces::walletNonceReadMessageHash(op, r.FromWalletID, r.ToWalletID, r.AmountDecimal,
                                                     c.CreatedAtMicro, r.Memo, "");
    if (nonces::isFeeLegOnceKeyOf(r.IdempotencyKey, r.FromWalletID, digest, leg)) return digest;
  }
  return std::unexpected(authorityRefused("fee leg is not paid under the key of a text its payer signs"));
}

// Loads the payers' keys with one lookup, ties each leg to its text, then verifies all signatures
// in one call. A payer may appear several times in the list.
platform::Status feeLegsAuthorized(frame::App& app, const platform::Context& ctx,
                                   const std::vector<const peerTransferClaim*>& legs) {
  if (legs.empty()) return {};
  std::vector<std::string> payers;
  for (const auto* c : legs) payers.push_back(c->Request.FromWalletID);
  auto records = wallets::fetchWalletSigningRecords(app, ctx, payers);
  if (!records) return std::unexpected(std::move(records.error()).wrap("fee leg signing keys"));
  std::vector<traffic::mldsaVerifyItem> checks;
  for (const auto* c : legs) {
    // This only shows that the leg fits its own key; that the payer agreed to it is shown by the
    // signature check after the loop.
    auto digest = feeLegDigest(*c);
    if (!digest) return std::unexpected(std::move(digest.error()));
    auto it = records->find(c->Request.FromWalletID);
    if (it == records->end() || !it->second.usable())
      return std::unexpected(authorityRefused("fee leg payer is not registered here"));
    auto key = it->second.decodedKey();
    if (!key) return std::unexpected(authorityRefused("fee leg payer key is invalid"));
    checks.push_back({Bytes(digest->begin(), digest->end()), c->Signature, std::move(*key)});
  }
  auto results = traffic::verifyMLDSA65Batch(app, ctx, checks);
  if (!results) return std::unexpected(std::move(results.error()).wrap("fee leg signatures"));
  // Fewer results than checks would leave some legs unjudged, so the count must match before the
  // answers are read.
  if (results->size() != checks.size()) return std::unexpected(authorityRefused("verifier answered short"));
  for (bool ok : *results)
    if (!ok) return std::unexpected(authorityRefused("fee leg signature is invalid"));
  return {};
}

// Without a decimal amount nothing is tied: a signed claim then fails its
// signature, a system transfer is checked against its record.
bool amountMatchesUnits(const walletTransferRequest& r) {
  const std::string_view decimal = frame::trimSpace(r.AmountDecimal);
  if (decimal.empty()) return true;
  // Both amounts are turned into unit counts before they are compared. If either cannot be parsed
  // the claim counts as a mismatch.
  auto units = frame::parseQORAmountUnits(decimal);
  auto claimed = frame::parseNonNegativeUnits(frame::normalizeIntegerString(r.AmountUnits));
  return units && claimed && *units == *claimed;
}

// The reason selects the record to consult, and an unsigned claim with any other reason is
// refused. Settlement items have their tx hash tied to the key here before their own check runs.
platform::Status systemTransferAuthorized(frame::App& app, const platform::Context& ctx,
                                          const peerTransferClaim& c) {
  if (c.Request.Reason == kJoinFeeReason) return joinFeeAuthorized(app, ctx, c);
  if (c.Request.Reason == kDepositPenaltyReason) return depositCaptureAuthorized(app, ctx, c);
  if (c.Request.Reason == kSettlementItemReason) {
    if (auto st = keyedTxHash(c); !st) return st;
    return settlementItemTransferAuthorized(app, ctx, c.Request);
  }
  return std::unexpected(authorityRefused("no signature and no system record authorizes it"));
}

}  // namespace

platform::Status authorizePeerTransfers(frame::App& app, const platform::Context& ctx,
                                        const std::vector<peerTransferClaim>& claims) {
  std::vector<peerSignedTransfer> signedOnes;
  // Holds pointers into the caller's list, which stays unchanged for the whole call.
  std::vector<const peerTransferClaim*> feeLegs;
  for (const auto& c : claims) {
    // What is signed (and hashed) is the decimal amount; what moves is the
    // units: a claim whose two disagree moves what nobody signed.
    if (!amountMatchesUnits(c.Request))
      return std::unexpected(authorityRefused("amount does not match its units"));
    // Only a signed fee leg goes this way; one without a signature falls through to the system
    // check below.
    if (!c.Signature.empty() && isFeeLeg(c)) {
      feeLegs.push_back(&c);
      continue;
    }
    if (c.Signature.empty()) {
      if (auto st = systemTransferAuthorized(app, ctx, c); !st) return st;
      continue;
    }
    peerSignedTransfer t;
    t.Request = c.Request;
    // The claim's creation time and delegate key replace those in the copied request, because the
    // signing text and the tx hash are rebuilt from this request.
    t.Request.Microtimestamp = c.CreatedAtMicro;
    t.Request.DelegatePubkey = c.DelegatePubkey;
    // Without the transport text the hex of the stored bytes stands in for it. The tx hash covers
    // this text, so such a claim passes only if its hash was made over the same hex form.
    t.ClientSignature = c.ClientSignature.empty() ? hexEncode(c.Signature) : c.ClientSignature;
    t.Signature = c.Signature;
    t.TxHash = c.TxHash;
    signedOnes.push_back(std::move(t));
  }
  // If the batch held only system transfers, both lists are empty and both calls succeed without a
  // lookup.
  if (auto st = feeLegsAuthorized(app, ctx, feeLegs); !st) return st;
  return verifyPeerSignedTransfers(app, ctx, signedOnes);
}

}  // namespace meshd::ledger
