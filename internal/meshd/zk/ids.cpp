/*
 * Checks and generates coupon ids, normalises block id lists, and derives ids and hashes from
 * labelled text. Apart from the random coupon id, results depend on the arguments alone. Block
 * lists are meant to pass through normalizeZKSignBlockIDs first, because the snapshot and signing
 * functions join them exactly as given. A change to a label, separator, field order or trimming
 * changes the digests, so rows stored earlier would no longer match.
 */
#include "meshd/zk/ids.h"

#include <algorithm>

#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "platform/crypto/digest.h"

namespace meshd::zk {

namespace {

// Compares ASCII ranges directly, since std::isalnum depends on the locale.
bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Upper-case digits fail, so callers lower-case first.
bool isLowerHex16(std::string_view s) {
  if (s.size() != 16) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The order of ids shows in the text, so the same set in another order gives another digest. An
// empty list gives an empty text.
std::string joined(const BlockIDs& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back('|');
    out += ids[i];
  }
  return out;
}

std::string trimmed(std::string_view s) {
  return std::string(frame::trimSpace(s));
}

}  // namespace

// Does not trim: an id with a blank around it fails on length.
bool isZKCouponID(std::string_view id) {
  return id.size() == kCouponIDLength && std::all_of(id.begin(), id.end(), isAlnum);
}

platform::Result<std::string> randomZKCouponID() {
  // 248 is the largest multiple of 62 that fits a byte: bytes at or above it
  // are drawn again, so every index is equally likely.
  std::string id;
  // A round draws 24 bytes for 12 places, so rejected bytes seldom force another round. Byte 247
  // is the highest accepted: 247 % 62 is 61, the last character, '9'.
  while (id.size() < kCouponIDLength) {
    auto bytes = platform::crypto::randomBytes(kCouponIDLength * 2);
    if (!bytes) return std::unexpected(std::move(bytes.error()).wrap("zk coupon id"));
    for (auto b : *bytes) {
      if (b >= 248) continue;
      id.push_back(kCouponIDAlphabet[b % 62]);
      if (id.size() == kCouponIDLength) break;
    }
  }
  return id;
}

BlockIDs normalizeZKSignBlockIDs(const std::vector<Json>& values) {
  BlockIDs out;
  out.reserve(values.size());
  for (const auto& v : values) {
    std::string id = frame::asciiLower(frame::trimSpace(frame::valueToLegacyString(v)));
    if (isLowerHex16(id)) out.push_back(std::move(id));
  }
  // std::unique removes neighbouring repeats only, so the sort must come first. Lower-casing has
  // already happened, which lets two spellings of one id meet.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

BlockIDs normalizeZKSignBlockIDs(const Json& array) {
  // A caller cannot tell a value of the wrong type from an array with no valid id.
  if (!array.is_array()) return {};
  return normalizeZKSignBlockIDs(array.as_array());
}

// Null list pointers are skipped. Ids are wrapped as Json to reuse the normaliser, so malformed
// ones are dropped here too.
BlockIDs mergeZKBlockIDs(std::initializer_list<const BlockIDs*> lists) {
  std::vector<Json> all;
  for (const BlockIDs* list : lists) {
    if (!list) continue;
    for (const auto& id : *list) all.emplace_back(id);
  }
  return normalizeZKSignBlockIDs(all);
}

BlockIDs differenceSortedStrings(const BlockIDs& a, const BlockIDs& b) {
  // std::set_difference needs both ranges sorted, so copies are sorted and the caller's lists keep
  // their order.
  BlockIDs sa = a, sb = b;
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  BlockIDs out;
  std::set_difference(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(out));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<BlockIDs> zkBlockIDChunks(const BlockIDs& ids) {
  std::vector<BlockIDs> out;
  for (size_t i = 0; i < ids.size(); i += kBlockIDChunk) {
    // The min keeps the last run inside the list. An empty list gives no runs at all, so a loop
    // over them issues no statement.
    out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i),
                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kBlockIDChunk)));
  }
  return out;
}

// The coupon's expiry is not part of this text, so a changed expiry keeps the event id and shows
// only in the payload hash.
std::string zkBillingEventInput(std::string_view day, std::string_view zkID, std::string_view blockID,
                                std::string_view rateID, std::string_view amount) {
  return "zk-billing-v1|day=" + trimmed(day) + "|zk_id=" + trimmed(zkID) +
         "|block_id=" + frame::asciiLower(frame::trimSpace(blockID)) + "|rate_id=" + trimmed(rateID) +
         "|amount=" + frame::normalizeIntegerString(amount);
}

std::string zkBillingEventID(std::string_view day, std::string_view zkID, std::string_view blockID,
                             std::string_view rateID, std::string_view amount) {
  return frame::sha3Hex(zkBillingEventInput(day, zkID, blockID, rateID, amount));
}

std::string zkBillingLedgerID(std::string_view billingEventID) {
  return frame::sha3Hex("zk-ledger-v1|storage_daily_debit|" + trimmed(billingEventID));
}

// Lower-casing the hash gives one transfer the same id whichever case it arrives in. The "topup"
// label keeps these ids apart from the debit ids above.
std::string zkTopUpLedgerID(std::string_view zkID, std::string_view txHashHex) {
  return frame::sha3Hex("zk-ledger-v1|topup|" + trimmed(zkID) + "|" + frame::asciiLower(frame::trimSpace(txHashHex)));
}

// Neither block nor rate enters, so a coupon has one history id per day. The length is 4 + 28 = 32
// characters.
std::string zkBillingHistoryID(std::string_view day, std::string_view zkID) {
  return "zkh_" + frame::sha3Hex("zk-billing-history-v1|" + trimmed(day) + "|" + trimmed(zkID)).substr(0, 28);
}

// Only the block id is normalised here. Day, coupon, rate and amount enter as given, so "01000"
// and "1000" share an event id but hash differently; pass them in canonical form.
std::string zkBillingPayloadHash(std::string_view day, std::string_view zkID, std::string_view blockID,
                                 std::string_view rateID, std::string_view amount, UtcTime couponExpiresAt) {
  Json payload = Json::obj({{"billing_day", std::string(day)},
                            {"zk_id", std::string(zkID)},
                            {"block_id", frame::asciiLower(frame::trimSpace(blockID))},
                            {"rate_id", std::string(rateID)},
                            {"amount_min_units", std::string(amount)},
                            {"selected_by_rule", std::string(kSelectedByRule)},
                            {"coupon_expires_at", frame::rfc3339NanoUTC(couponExpiresAt)}});
  // An object of texts always has a canonical form.
  return frame::canonicalHash(payload).value_or(std::string());
}

// Takes coupon and blocks unchanged, and the signing time makes two signings of one list distinct.
std::string zkBlockSnapshotID(std::string_view zkID, const BlockIDs& blocks, UtcTime signedAt) {
  return frame::sha3Hex("zk-block-snapshot-v1|" + std::string(zkID) + "|" + joined(blocks) + "|" +
                        frame::rfc3339NanoUTC(signedAt));
}

// Returns the raw digest bytes, not hex. For an empty list the hashed text is the coupon id
// followed by a single "|".
std::vector<std::uint8_t> zkBlockSignMessage(std::string_view zkID, const BlockIDs& blocks) {
  auto digest = platform::crypto::sha3_256(std::string(zkID) + "|" + joined(blocks));
  return {digest.begin(), digest.end()};
}

}  // namespace meshd::zk
