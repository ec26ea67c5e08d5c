/*
 * Rebuilds the texts a wallet may have signed for a nonce and checks both fee-leg signatures of a
 * batch of requests. Cheap checks on the wallet, timestamp and encodings come first; what passes
 * is flattened into one list for a single ML-DSA verification, and the answers are folded back per
 * item and leg. Items, results and the per-item vectors share one index, and the verification list
 * shares another with its back references. A proven pair of digests finally yields the item's once
 * keys.
 */
#include "meshd/nonces/issue/signing.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "meshd/nonces/issue/fee_leg_once.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/signing_records.h"

namespace meshd::nonces {

namespace {

using platform::crypto::Bytes;

// The verifier takes its messages as Bytes, so the fixed-size digest is copied.
Bytes bytesOf(const Digest& d) {
  return Bytes(d.begin(), d.end());
}

}  // namespace

// Two blocks or more select the batch name, except for "write", which has one name at any size.
// Any unrecognised type is treated as a read.
std::string walletNonceReadOp(const walletNonceReadBasicInput& in) {
  if (in.NonceType == "append") return in.BlocksCount >= 2 ? "nonce_append_batch" : "nonce_append";
  if (in.NonceType == "write") return "storage_write";
  return in.BlocksCount >= 2 ? "nonce_read_batch" : "nonce_read";
}

// The order and spelling of the fields are part of what is signed, so any change invalidates
// existing signers. An absent records_count leaves the field out entirely, which differs from a
// count of 0: "|total_bytes=4096|memo=x" against "|total_bytes=4096|records_count=0|memo=x".
std::string walletNonceAppendDetailedMessageText(std::string_view op, std::string_view receiver,
                                                 std::string_view amount,
                                                 const walletNonceReadBasicInput& in) {
  std::string text = "QORv3|op=" + std::string(op) + "|sender=" + in.WalletID +
                     "|receiver=" + std::string(receiver) + "|amount=" + std::string(amount) +
                     "|microtimestamputc=" + std::to_string(in.MicrotimestampUTC) +
                     "|nonce_id=" + in.NonceID + "|blocks_count=" + std::to_string(in.BlocksCount) +
                     "|total_bytes=" + std::to_string(in.TotalBytes);
  if (in.RecordsCount) text += "|records_count=" + std::to_string(*in.RecordsCount);
  return text + "|memo=" + in.Memo;
}

Digest walletNonceAppendDetailedMessageHash(std::string_view op, std::string_view receiver,
                                            std::string_view amount, const walletNonceReadBasicInput& in) {
  return platform::crypto::sha3_256(walletNonceAppendDetailedMessageText(op, receiver, amount, in));
}

// An append accepts three operation names, each in plain and detailed form, plus the plain
// "storage_write": seven digests for a leg, fourteen checks for an item. Other types have one
// accepted digest per leg.
std::vector<Digest> walletNonceCandidateMessageHashes(std::string_view receiver, std::string_view amount,
                                                      const walletNonceReadBasicInput& in) {
  auto plain = [&](std::string_view op) {
    return walletNonceReadMessageHash(op, in.WalletID, receiver, amount, in.MicrotimestampUTC, in.Memo,
                                      in.DelegatePubkey);
  };
  if (in.NonceType != "append") return {plain(walletNonceReadOp(in))};
  std::vector<Digest> out;
  for (std::string_view op : {"nonce_append", "nonce_append_batch", "nonce_write"}) {
    out.push_back(plain(op));
    out.push_back(walletNonceAppendDetailedMessageHash(op, receiver, amount, in));
  }
  out.push_back(plain("storage_write"));
  return out;
}

// Sorting is required, since std::unique removes only neighbouring duplicates.
std::vector<std::string> uniqueWalletIDsForRead(const std::vector<walletNonceReadBasicInput>& items) {
  std::vector<std::string> ids;
  for (const auto& in : items) ids.push_back(in.WalletID);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// A non-empty return is a failure of the whole batch; a refusal of one item goes into its result's
// Error instead. If the key lookup fails, results is left as the caller passed it.
std::string checkWalletNonceSignatures(frame::App& app, const platform::Context& ctx,
                                       std::vector<walletNonceReadBasicInput>& items,
                                       std::vector<frame::batchResult>& results,
                                       frame::stageTimings& timings) {
  auto records = wallets::fetchWalletSigningRecords(app, ctx, uniqueWalletIDsForRead(items));
  if (!records) {
    timings.finish("db_wallet_keys");
    return "wallet_nonce_read_wallet_lookup_failed";
  }
  timings.mark("db_wallet_keys");

  results.clear();
  for (const auto& in : items) results.push_back(frame::batchResult{in.ID, false, std::nullopt, ""});
  // Read once, so every item in the batch is measured against the same instant.
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  struct legRef {
    size_t item;
    bool server;
    Digest digest;
  };
  std::vector<traffic::mldsaVerifyItem> checks;
  std::vector<legRef> refs;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& in = items[i];
    auto& result = results[i];
    auto rec = records->find(in.WalletID);
    if (rec == records->end() || !rec->second.usable()) {
      result.Error = kNonceWalletNotRegistered;
      continue;
    }
    if (in.MicrotimestampUTC <= 0 || in.MicrotimestampUTC < now - kSignatureWindowMicro ||
        in.MicrotimestampUTC > now + kSignatureWindowMicro) {
      result.Error =
          "Подпись просрочена (microtimestamputc должен быть в пределах ±5 секунд от текущего времени)";
      continue;
    }
    // A delegate key replaces the wallet's own key for both legs, but the wallet must still have a
    // usable record, as checked above.
    auto key = in.DelegatePubkey.empty() ? rec->second.decodedKey()
                                         : traffic::decodeMLDSATransport(in.DelegatePubkey);
    if (!key) {
      result.Error =
          in.DelegatePubkey.empty() ? kNonceWalletNotRegistered : "Неверный формат delegate_pubkey";
      continue;
    }
    auto sign = traffic::decodeMLDSATransport(in.Sign);
    if (!sign) {
      result.Error = kNonceServerSignatureInvalid;
      continue;
    }
    auto signRelay = traffic::decodeMLDSATransport(in.SignRelay);
    if (!signRelay) {
      result.Error = kNonceRelaySignatureInvalid;
      continue;
    }
    for (const auto& d : walletNonceCandidateMessageHashes(in.ServerWalletID, in.ServerFeeDecimal, in)) {
      // checks and refs must grow together, because a verdict is traced to its item and leg by
      // position alone.
      checks.push_back({bytesOf(d), *sign, *key});
      refs.push_back({i, true, d});
    }
    for (const auto& d : walletNonceCandidateMessageHashes(in.RelayWalletID, in.RelayFeeDecimal, in)) {
      checks.push_back({bytesOf(d), *signRelay, *key});
      refs.push_back({i, false, d});
    }
  }

  auto verified = traffic::verifyMLDSA65Batch(app, ctx, checks);
  // A result list of another length could not be matched to refs, so it fails the batch.
  if (!verified || verified->size() != checks.size()) {
    timings.finish("pq_verify");
    return "pq_verify_failed";
  }
  timings.mark("pq_verify");
  // Uses char because vector<bool> has no real element references, and the loop below binds one.
  std::vector<char> serverProven(items.size(), 0), relayProven(items.size(), 0);
  std::vector<Digest> serverDigest(items.size()), relayDigest(items.size());
  for (size_t k = 0; k < refs.size(); ++k) {
    if (!(*verified)[k]) continue;
    auto& proven = (refs[k].server ? serverProven : relayProven)[refs[k].item];
    // The first digest that verifies is kept, in candidate order; later matches for the same leg
    // are ignored.
    if (proven) continue;
    proven = 1;
    (refs[k].server ? serverDigest : relayDigest)[refs[k].item] = refs[k].digest;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    // Items refused earlier added no checks, so this keeps their first error from being replaced
    // by a signature error.
    if (!results[i].Error.empty()) continue;
    if (!serverProven[i]) {
      results[i].Error = kNonceServerSignatureInvalid;
    } else if (!relayProven[i]) {
      results[i].Error = kNonceRelaySignatureInvalid;
    } else {
      // Keyed by the signed texts, not by the roles the request gives them.
      std::tie(items[i].ServerOnceKey, items[i].RelayOnceKey) =
          feeLegOnceKeys(items[i].WalletID, serverDigest[i], relayDigest[i]);
    }
  }
  return "";
}

}  // namespace meshd::nonces
