#include "meshd/rounds/ledger_commit.h"

#include <fmt/format.h>

#include <set>

#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/certificate_signature.h"
#include "meshd/ledger/ledger.h"
#include "meshd/rounds/peer_records.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/db/tx.h"

namespace meshd::rounds {

namespace {

using frame::member;

platform::Error conflictAt(int64_t height) {
  return platform::Error(platform::ErrorCode::Conflict,
                         fmt::format("ledger certificate conflict at height {}", height));
}

// Whether ledger_certificates already holds exactly this certificate.
platform::Result<bool> chainHolds(const platform::Context& ctx, platform::db::Tx& tx, int64_t height,
                                  std::string_view hash) {
  auto rows =
      tx.query(ctx, "SELECT 1 FROM ledger_certificates WHERE ledger_height = $1 AND certificate_hash = $2",
               {height, std::string(hash)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("ledger certificate lookup"));
  return !rows->empty();
}

// The shadow twin of the chain's immutability rule.
platform::Status shadowImmutable(const platform::Context& ctx, platform::db::Tx& tx, int64_t height,
                                 std::string_view hash, std::string_view payloadText) {
  auto rows = tx.query(ctx,
                       "SELECT certificate_hash = $2 AND payload = $3::jsonb FROM ledger_shadow_certificates"
                       " WHERE ledger_height = $1",
                       {height, std::string(hash), std::string(payloadText)});
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("shadow certificate lookup"));
  if (!rows->empty() && (*rows)[0].text(0) != "t") return std::unexpected(conflictAt(height));
  return {};
}

}  // namespace

int64_t certifiedVoteCount(const platform::json::Json& certificate,
                           const std::vector<std::string>& validators) {
  const platform::json::Json& votes = member(certificate, "votes");
  if (!votes.is_array()) return 0;
  const std::string roundID = frame::relayString(member(certificate, "round_id"));
  const std::string batchHash = frame::relayString(member(certificate, "batch_hash"));
  // The vote certified apply makes for each validator of this round and batch.
  const platform::json::Json expected = ledger::certifiedWalletVotes(roundID, batchHash, validators);
  std::set<std::string> counted;
  for (const auto& vote : votes.as_array()) {
    const std::string peer = frame::normalizeRelayBaseURL(frame::relayString(member(vote, "peer_id")));
    if (peer.empty() || counted.contains(peer)) continue;
    for (const auto& want : expected.as_array()) {
      if (frame::relayString(member(want, "peer_id")) != peer) continue;
      if (frame::relayString(member(vote, "vote")) == "approve" &&
          frame::relayString(member(vote, "round_id")) == roundID &&
          frame::relayString(member(vote, "batch_hash")) == batchHash &&
          frame::relayString(member(vote, "signature")) == frame::relayString(member(want, "signature")))
        counted.insert(peer);
    }
  }
  return static_cast<int64_t>(counted.size());
}

platform::Result<ledgerCommitOutcome> persistLedgerCertificate(frame::App& app, const platform::Context& ctx,
                                                               std::string_view certificateHash,
                                                               std::string_view peerID,
                                                               const platform::json::Json& payload) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool) return ledgerCommitOutcome{};
  const int64_t height = frame::relayInt(member(payload, "ledger_height"));
  const std::string roundID = frame::payloadString(payload, "round_id");
  const std::string payloadText = payloadJSONText(payload);
  const std::string hash(certificateHash);
  // Read before the transaction: the active configuration has its own cache and
  // pool use. A read that failed is this node's unavailability, which the peer
  // sends again later: no validator set or quorum stands in for the one configured.
  auto read = ledger::certifiedWalletValidatorsChecked(app, ctx);
  if (!read)
    return std::unexpected(
        platform::Error(platform::ErrorCode::Unavailable, "ledger commit: " + read.error().message()));
  const auto& [validators, threshold] = *read;
  // Votes are ids anyone can compute: what makes a certificate the chain's next
  // link is the signature of the validator that certified it.
  const bool signerVerified = ledger::verifyLedgerCertificateSigner(app, ctx, payload, validators).has_value();

  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("ledger commit"));
  auto tx = conn->begin(ctx);
  if (!tx) return std::unexpected(tx.error().wrap("ledger commit"));
  // The chain's height lock, which certified apply holds from reading the tip
  // to its commit. The first call waits for it; the second reads the tip in a
  // statement that starts once the lock is held, so it sees every certificate
  // committed before.
  if (auto first = ledger::certifiedWalletNextHeightTx(ctx, *tx); !first)
    return std::unexpected(std::move(first.error()).wrap("ledger commit"));
  auto next = ledger::certifiedWalletNextHeightTx(ctx, *tx);
  if (!next) return std::unexpected(std::move(next.error()).wrap("ledger commit"));
  const auto& [nextHeight, tipHash] = *next;

  if (auto st = ledger::ensureLedgerCertificateImmutableTx(ctx, *tx, height, hash, payloadText); !st)
    return std::unexpected(std::move(st.error()));
  auto held = chainHolds(ctx, *tx, height, hash);
  if (!held) return std::unexpected(std::move(held.error()));

  ledgerCommitOutcome out{.persisted = true, .storedAs = std::string(kStoredAsCertificate), .reason = {}};
  if (!*held) {
    const std::string prev(frame::trimSpace(frame::relayString(member(payload, "prev_ledger_hash"))));
    // Height 0 is the genesis row (the operator's bootstrap certificate): it
    // anchors the chain while the chain is still empty. Every later link of
    // this node's chain hangs from it, so it comes from this node's own
    // bootstrap (signed with this node's key) or passes the quorum and
    // certifier checks of every other height; afterwards the row is immutable
    // like any other.
    const bool genesis = height == 0 && nextHeight == 1 && tipHash.empty();
    const std::string own = traffic::ownRelayPeerID();
    const bool ownBootstrap = genesis && !own.empty() && peerID == own;
    if (!genesis && height != nextHeight)
      out.reason = "not_next_height";
    else if (!genesis && prev != tipHash)
      out.reason = "prev_hash_mismatch";
    else if (!ownBootstrap && (threshold < 1 || certifiedVoteCount(payload, validators) < threshold))
      out.reason = "quorum_not_verified";
    else if (!ownBootstrap && !signerVerified)
      out.reason = "certifier_not_verified";

    if (out.reason.empty()) {
      auto done = tx->exec(ctx,
                           "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash,"
                           " committed_by_peer_id, payload) VALUES ($1, $2, $3, $4, $5::jsonb)"
                           " ON CONFLICT (ledger_height) DO NOTHING",
                           {height, roundID, hash, std::string(peerID), payloadText});
      if (!done) return std::unexpected(std::move(done.error()).wrap("ledger certificate insert"));
    } else {
      out.storedAs = std::string(kStoredAsShadow);
      if (auto st = shadowImmutable(ctx, *tx, height, hash, payloadText); !st)
        return std::unexpected(std::move(st.error()));
      auto done =
          tx->exec(ctx,
                   "INSERT INTO ledger_shadow_certificates (ledger_height, round_id, certificate_hash,"
                   " committed_by_peer_id, reason, payload) VALUES ($1, $2, $3, $4, $5, $6::jsonb)"
                   " ON CONFLICT (ledger_height) DO NOTHING",
                   {height, roundID, hash, std::string(peerID), out.reason, payloadText});
      if (!done) return std::unexpected(std::move(done.error()).wrap("shadow certificate insert"));
    }
  }
  if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()).wrap("ledger commit"));
  return out;
}

}  // namespace meshd::rounds
