// The identifiers every ZK table shares: coupon and block ids, the operations on
// lists of block ids, and the content-derived ids and hashes of billing events,
// ledger rows, history rows and signing snapshots. Two relays that see the same
// content compute the same ids, which is what lets replicated rows meet.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/timefmt.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::zk {

using Json = platform::json::Json;
using UtcTime = frame::UtcTime;
using BlockIDs = std::vector<std::string>;

inline constexpr std::string_view kCouponIDAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr size_t kCouponIDLength = 12;
inline constexpr std::string_view kSelectedByRule = "expires_at_desc_zk_id_asc";
// The smallest balance that makes a coupon a block's payer (one unit of the price).
inline constexpr std::string_view kPayerMinBalance = "0.000001000";
// Statements take block ids as one array parameter of at most this many.
inline constexpr size_t kBlockIDChunk = 300;

// Exactly 12 of A-Z, a-z, 0-9.
bool isZKCouponID(std::string_view id);
// Twelve characters, each one uniform draw below 62 from the secure random
// source; the source's error when it cannot be used.
platform::Result<std::string> randomZKCouponID();

// Each value read as text (a string as it is, a number as written, true "1",
// false and null ""), trimmed and lower-cased, kept when it is 16 hex digits;
// distinct, ascending by bytes; empty (never absent) when nothing is left.
BlockIDs normalizeZKSignBlockIDs(const std::vector<Json>& values);
BlockIDs normalizeZKSignBlockIDs(const Json& array);
// Every element of every list through the normaliser, as one list.
BlockIDs mergeZKBlockIDs(std::initializer_list<const BlockIDs*> lists);
// Elements of a not in b, ascending.
BlockIDs differenceSortedStrings(const BlockIDs& a, const BlockIDs& b);
// The ids split into runs of at most kBlockIDChunk, in order.
std::vector<BlockIDs> zkBlockIDChunks(const BlockIDs& ids);

// "zk-billing-v1|day=..|zk_id=..|block_id=..|rate_id=..|amount=.." with the
// texts trimmed, the block lower-cased and the amount canonical.
std::string zkBillingEventInput(std::string_view day, std::string_view zkID, std::string_view blockID,
                                std::string_view rateID, std::string_view amount);
// SHA3-256 hex of the event input text.
std::string zkBillingEventID(std::string_view day, std::string_view zkID, std::string_view blockID,
                             std::string_view rateID, std::string_view amount);
// SHA3-256 hex of "zk-ledger-v1|storage_daily_debit|" + the trimmed event id.
std::string zkBillingLedgerID(std::string_view billingEventID);
// SHA3-256 hex of "zk-ledger-v1|topup|" + coupon + "|" + lower-case transfer hash.
std::string zkTopUpLedgerID(std::string_view zkID, std::string_view txHashHex);
// "zkh_" + the first 28 hex digits of SHA3-256 of "zk-billing-history-v1|day|coupon".
std::string zkBillingHistoryID(std::string_view day, std::string_view zkID);
// canonicalHash of the seven members of a billing event's payload.
std::string zkBillingPayloadHash(std::string_view day, std::string_view zkID, std::string_view blockID,
                                 std::string_view rateID, std::string_view amount, UtcTime couponExpiresAt);

// SHA3-256 hex of "zk-block-snapshot-v1|" + coupon + "|" + ids joined by "|" +
// "|" + the signing time in RFC 3339 with nanoseconds.
std::string zkBlockSnapshotID(std::string_view zkID, const BlockIDs& blocks, UtcTime signedAt);
// The 32 bytes a coupon key signs for a block list: SHA3-256 of coupon + "|" +
// the normalised ids joined by "|".
std::vector<std::uint8_t> zkBlockSignMessage(std::string_view zkID, const BlockIDs& blocks);

}  // namespace meshd::zk
