/*
 * Builds the success answer of a certified transfer and gives it again when the same transfer is
 * resent. The fast route looks in an in-process cache by idempotency key and public hash, then in
 * the certified ledger, and writes a ledger hit back to the cache. The cache is a map, an index
 * ordered by expiry and a byte total, and the three must change together under one mutex. A second
 * route starts from the signed message instead and does not touch the cache.
 */
#include "meshd/ledger/transfer_replay.h"

#include <algorithm>

#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/ledger/certified_apply.h"
#include "meshd/ledger/state.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/wallets/signed_message_once.h"
#include "meshd/wallets/transfer_hash.h"
#include "platform/json/writer.h"

namespace meshd::ledger {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The entry's share of the byte bound: its answer as written, key and hash.
std::size_t entryBytes(std::string_view key, std::string_view txHash, const Json& answer) {
  // An answer that cannot be dumped counts as 0 bytes, so the entry is then charged for its key
  // and hash only.
  auto text = platform::json::dump(answer);
  return key.size() + txHash.size() + (text ? text->size() : 0);
}

// The caller holds walletTransferReplayMu. The map entry goes last because the index key and the
// byte count are read through the iterator.
void eraseEntry(State& s, std::unordered_map<std::string, walletTransferReplayCacheEntry>::iterator it) {
  s.walletTransferReplayByExpiry.erase({it->second.ExpiresAt, it->first});
  s.walletTransferReplayBytes -= it->second.Bytes;
  s.walletTransferReplay.erase(it);
}

}  // namespace

Json certifiedWalletTransferResponse(Json certificate, const walletTransferRequest& request,
                                     const SettlementResult& result) {
  // The amounts, wallets and references come from the settled result, while idempotency_key is the
  // one this request carries, so a replay found by signed message echoes the key of the resend.
  Json answer = Json::obj({{"ok", true},
                           {"status", "ok_final"},
                           {"finality", "certified"},
                           {"money_path", "certified_apply"},
                           {"tx_hash", result.TxID},
                           {"amount_units", result.AmountUnits},
                           {"amount", frame::formatUnitsToDecimal9(result.AmountUnits)},
                           {"from_wallet_id", result.FromWalletID},
                           {"to_wallet_id", result.ToWalletID},
                           {"reference_type", result.ReferenceType},
                           {"reference_id", result.ReferenceID},
                           {"idempotency_key", request.IdempotencyKey},
                           {"replay_protected", true}});
  // Moved in after the list: a value in an initializer list is copied.
  answer["certificate"] = std::move(certificate);
  return answer;
}

std::string walletTransferPublicTxHashHex(const walletTransferRequest& r) {
  // The signature is part of the hash, so a resend whose signature is written differently gets
  // another hash and misses the fast replay.
  auto digest = wallets::walletTransferHash(r.FromWalletID, r.ToWalletID, r.AmountDecimal, r.Signature,
                                            r.Microtimestamp);
  return platform::crypto::hexEncode(platform::crypto::ByteView(digest));
}

bool walletTransferFastPathEnabled() {
  return frame::envBool("RELAY_TRANSFER_FAST_PATH", false);
}

std::chrono::nanoseconds walletTransferReplayTTL() {
  auto ttl = frame::envDuration("RELAY_TRANSFER_FAST_PATH_TTL", 30s);
  // Zero and negative settings fall back to 30 s before the clamp, which would otherwise turn them
  // into 1 s. A setting of 500 ms becomes 1 s and one of 10 minutes becomes 300 s.
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = 30s;
  return std::clamp<std::chrono::nanoseconds>(ttl, 1s, 300s);
}

std::optional<Json> cachedWalletTransferReplay(frame::App& app, std::string_view key,
                                               std::string_view txHash) {
  if (!app.ledger || key.empty() || txHash.empty()) return std::nullopt;
  State& s = *app.ledger;
  std::lock_guard lock(s.walletTransferReplayMu);
  auto it = s.walletTransferReplay.find(std::string(key));
  if (it == s.walletTransferReplay.end() || it->second.Payload.is_null()) return std::nullopt;
  // The key alone is not enough: the same key with another amount or signature has another hash
  // and is a miss. An expired entry is only passed over here; a later store removes it.
  if (it->second.TxHash != txHash || it->second.ExpiresAt <= Clock::now()) return std::nullopt;
  // Cloned while the lock is held, since a concurrent store may erase the entry as soon as it is
  // released.
  return frame::cloneValue(it->second.Payload);
}

void storeWalletTransferReplay(frame::App& app, std::string_view key, std::string_view txHash,
                               const Json& answer) {
  if (!app.ledger || key.empty() || txHash.empty() || answer.is_null() || !walletTransferFastPathEnabled())
    return;
  // The size and the copy are made before the lock is taken, so dumping and cloning a large answer
  // does not hold up other readers.
  const auto ttl = walletTransferReplayTTL();
  const std::size_t bytes = entryBytes(key, txHash, answer);
  // One answer past the byte bound by itself is not kept at all.
  if (bytes > State::kReplayCacheMaxBytes) return;
  Json copy = frame::cloneValue(answer);
  const auto now = Clock::now();
  State& s = *app.ledger;
  std::lock_guard lock(s.walletTransferReplayMu);
  // A stored key is fully removed first. Overwriting the map slot alone would leave its old expiry
  // in the index and count its bytes twice.
  if (auto it = s.walletTransferReplay.find(std::string(key)); it != s.walletTransferReplay.end())
    eraseEntry(s, it);
  // Expired entries go first, then the ones closest to expiry, until the new one fits.
  while (!s.walletTransferReplayByExpiry.empty() &&
         (s.walletTransferReplayByExpiry.begin()->first <= now ||
          s.walletTransferReplay.size() + 1 > State::kReplayCacheMaxEntries ||
          s.walletTransferReplayBytes + bytes > State::kReplayCacheMaxBytes)) {
    // The find relies on the map and the index holding the same keys. The loop ends at the latest
    // with an empty cache, where the new entry fits because its size was checked above.
    eraseEntry(s, s.walletTransferReplay.find(s.walletTransferReplayByExpiry.begin()->second));
  }
  const auto expires = now + ttl;
  // The same expiry goes into the entry and the index, because eraseEntry rebuilds the index key
  // from the entry.
  s.walletTransferReplay[std::string(key)] = {expires, std::string(txHash), std::move(copy), bytes};
  s.walletTransferReplayByExpiry.insert({expires, std::string(key)});
  s.walletTransferReplayBytes += bytes;
}

std::optional<Json> appliedSignedTransferReplay(frame::App& app, const platform::Context& ctx,
                                                const walletTransferRequest& request) {
  auto* pool = app.hotPool();
  if (!pool) return std::nullopt;
  const auto message = wallets::signedMessageOf(request.FromWalletID, walletTransferMessageHash(request));
  auto use = wallets::lookupSignedMessageUse(app, ctx, message);
  // The outer value is empty when the lookup failed, the inner one when the message has no
  // recorded use; both end as no replay.
  if (!use || !*use) return std::nullopt;
  auto first = certifiedSignedMessageReplay(ctx, sqlQueryer(*pool), **use, request);
  if (!first) return std::nullopt;
  return certifiedWalletTransferResponse(std::move(first->Certificate), request, first->Result);
}

std::optional<Json> walletTransferFastReplay(frame::App& app, const platform::Context& ctx,
                                             const walletTransferRequest& request) {
  if (!walletTransferFastPathEnabled() || request.IdempotencyKey.empty()) return std::nullopt;
  const std::string hash = walletTransferPublicTxHashHex(request);
  // The cache is tried first because a hit needs no ledger read.
  if (auto hit = cachedWalletTransferReplay(app, request.IdempotencyKey, hash)) return hit;
  auto stored = certifiedWalletFastReplay(app, ctx, hash, request);
  // A failed read and a transfer not found look the same to the caller, which gets no answer in
  // both cases.
  if (!stored || !stored->Found) return std::nullopt;
  Json answer = certifiedWalletTransferResponse(std::move(stored->Certificate), request, stored->Result);
  storeWalletTransferReplay(app, request.IdempotencyKey, hash, answer);
  return answer;
}

}  // namespace meshd::ledger
