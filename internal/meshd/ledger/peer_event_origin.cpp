/*
 * Turns a request or a pulled peer's URL into the relay identity an event is booked under, and
 * checks the client signatures of a batch of transfers. The check runs in three stages: one lookup
 * of signing keys and one of delegate rules for the whole batch, then a pass that matches bytes,
 * hash and key per transfer, then a single call to the batch verifier. Later stages rely on what
 * the earlier ones loaded, and the first failure ends the work.
 */
#include "meshd/ledger/peer_event_origin.h"

#include <set>
#include <span>
#include <utility>

#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/wallets/signing_records.h"
#include "meshd/wallets/transfer_hash.h"
#include "platform/db/param.h"

namespace meshd::ledger {

namespace {

platform::Error signatureRefused(std::string why) {
  return platform::Error(platform::ErrorCode::InvalidArgument, "peer transfer signature: " + std::move(why));
}

}  // namespace

std::optional<peerEventOrigin> peerEventOrigin::fromRequest(frame::App& app,
                                                            const platform::http::Request& req) {
  frame::RelayPeer peer = traffic::relayPeerIDWithProof(app, req, traffic::PeerStanding::Registered);
  // An id that is blank after trimming counts as no peer, so an origin made here does not carry an
  // empty identity.
  if (!peer.found || frame::trimSpace(peer.id).empty()) return std::nullopt;
  return peerEventOrigin(peer.id);
}

peerEventOrigin peerEventOrigin::fromPulledPeer(std::string_view peerBaseURL) {
  return peerEventOrigin(frame::stableRelayPeerID(peerBaseURL));
}

platform::Status verifyPeerSignedTransfers(frame::App& app, const platform::Context& ctx,
                                           const std::vector<peerSignedTransfer>& transfers) {
  if (transfers.empty()) return {};
  std::vector<std::string> owners, ruleWallets, ruleDelegates;
  for (const auto& t : transfers) {
    // A direct transfer needs the sender's registered key. A delegated one is verified with the
    // delegate key it carries, so for it only the rule is looked up.
    if (t.Request.DelegatePubkey.empty()) {
      owners.push_back(t.Request.FromWalletID);
    } else {
      // The two lists must stay the same length and order, because the query pairs them by
      // position.
      ruleWallets.push_back(t.Request.FromWalletID);
      ruleDelegates.push_back(t.Request.DelegatePubkey);
    }
  }
  auto records = wallets::fetchWalletSigningRecords(app, ctx, owners);
  if (!records) return std::unexpected(std::move(records.error()).wrap("peer transfer signing keys"));
  std::set<std::pair<std::string, std::string>> rules;
  if (!ruleWallets.empty()) {
    auto* pool = app.hotPool();
    if (!pool) return std::unexpected(signatureRefused("no database for the delegated spend rules"));
    auto conn = pool->acquire(ctx);
    if (!conn) return std::unexpected(std::move(conn.error()));
    // Unnesting both arrays together keeps the pairs: asking for (A, d1) and (B, d2) does not let
    // wallet A through with d2. Rules whose can_transfer is 0 yield no row.
    auto rows =
        conn->query(ctx,
                    "SELECT DISTINCT r.wallet_id, r.delegate_pubkey FROM delegated_spend_rules r"
                    " JOIN unnest($1::text[], $2::text[]) AS t(w, d)"
                    " ON r.wallet_id = t.w AND r.delegate_pubkey = t.d WHERE r.can_transfer <> 0",
                    {platform::db::array_literal(ruleWallets), platform::db::array_literal(ruleDelegates)});
    if (!rows) return std::unexpected(std::move(rows.error()).wrap("peer transfer rules"));
    for (auto row : *rows) rules.emplace(std::string(row.text(0)), std::string(row.text(1)));
  }

  std::vector<traffic::mldsaVerifyItem> checks;
  checks.reserve(transfers.size());
  for (const auto& t : transfers) {
    const auto& r = t.Request;
    // The transport text and the stored bytes must be one signature, since the text goes into the
    // tx hash below while the decoded bytes go to the verifier.
    auto signature = traffic::decodeMLDSATransport(t.ClientSignature);
    if (!signature || *signature != t.Signature)
      return std::unexpected(signatureRefused("signature bytes differ"));
    auto hash = wallets::walletTransferHash(r.FromWalletID, r.ToWalletID, r.AmountDecimal, t.ClientSignature,
                                            r.Microtimestamp);
    if (!std::equal(hash.begin(), hash.end(), t.TxHash.begin(), t.TxHash.end()))
      return std::unexpected(signatureRefused("tx hash is not the signed transfer's"));
    std::optional<Bytes> key;
    if (r.DelegatePubkey.empty()) {
      auto it = records->find(r.FromWalletID);
      if (it == records->end() || !it->second.usable())
        return std::unexpected(signatureRefused("sender is not registered here"));
      key = it->second.decodedKey();
    } else {
      if (!rules.contains({r.FromWalletID, r.DelegatePubkey}))
        return std::unexpected(signatureRefused("no transfer rule of the sender names the delegate"));
      // This key comes from the transfer itself, so it may only be used after the rule check above
      // has tied it to the sender.
      key = traffic::decodeMLDSATransport(r.DelegatePubkey);
    }
    if (!key) return std::unexpected(signatureRefused("signing key is invalid"));
    auto digest = walletTransferMessageHash(r);
    checks.push_back({Bytes(digest.begin(), digest.end()), std::move(*signature), std::move(*key)});
  }
  auto results = traffic::verifyMLDSA65Batch(app, ctx, std::span(checks));
  if (!results) return std::unexpected(std::move(results.error()).wrap("peer transfer signatures"));
  for (bool ok : *results)
    if (!ok) return std::unexpected(signatureRefused("signature is invalid"));
  // The loop above accepts a short answer: two true results for three checks would pass it, and
  // only this count refuses them.
  if (results->size() != checks.size()) return std::unexpected(signatureRefused("verifier answered short"));
  return {};
}

}  // namespace meshd::ledger
