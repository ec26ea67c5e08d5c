// What other areas may call of the public explorer's low library: the read
// guard of explorer-style read routes, the public row shapes and value formats,
// and the filter, sort and page builders that every explorer list (and the
// console's lists) put into their SQL. The reads themselves and the
// routes are meshd_explorer_reads (reads/reads.h), which node/ wires.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/param.h"
#include "platform/json/value.h"

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/http/response_writer.h"

namespace meshd::explorer {

using platform::json::Json;

// True when the node has a database pool; otherwise answers 503
// {"error": {"code": "DATABASE_NOT_CONFIGURED", "message": "database is required
// for explorer " + subject}} and gives false.
bool explorerReadDBReady(frame::App& app, platform::http::ResponseWriter& w, std::string_view subject,
                         frame::Instant start);

// ---- Public rows and value formats -------------------------------------------------

// The public dictionary of one zk_active_blocks row from its column texts:
// "block_id" as given, "zk_id" trimmed (null when empty), the five times as
// UTC seconds ending in "+00:00" (null when empty or unreadable), "balance"
// with exactly nine decimals.
Json explorerPublicActiveBlockRow(std::string_view blockID, std::string_view zkID, std::string_view signedAt,
                                  std::string_view expiresAt, std::string_view balance,
                                  std::string_view couponExpiresAt, std::string_view couponCreatedAt,
                                  std::string_view updatedAt);

// One ttx row: "tx_hash" lower-cased, "amount" in tokens beside "amount_units",
// "created_at" from microseconds, "memo" trimmed or null. With a viewer wallet
// the row also has "direction" ("self", "in", "out" or null).
Json explorerPublicTransactionRow(std::string_view hash, std::string_view sender, std::string_view receiver,
                                  std::string_view units, std::string_view microTime, std::string_view memo,
                                  std::string_view viewerWalletID);

// explorerPublicTransactionRow as writeJSON would write it, appended to out
// without building the value: a page writes many rows.
void explorerAppendPublicTransactionRow(std::string& out, std::string_view hash, std::string_view sender,
                                        std::string_view receiver, std::string_view units,
                                        std::string_view microTime, std::string_view memo,
                                        std::string_view viewerWalletID);

struct explorerWalletRow {
  std::string WalletID;
  std::string Balance;
  std::string UpdatedAt;
  int64_t SentCount = 0;
  int64_t ReceivedCount = 0;
};
Json explorerPublicWalletRow(const explorerWalletRow& row);

// The status is "active" while the expiry is not before now, "expired" otherwise
// (also for an unreadable expiry).
Json explorerPublicZKCouponRow(std::string_view id, std::string_view publicKey, std::string_view algorithm,
                               std::string_view cryptoProfile, std::string_view balance,
                               std::string_view createdAt, std::string_view expiresAt,
                               std::string_view lastBillingDate, std::string_view paymentVerifiedAt,
                               int64_t paymentsCount, std::string_view paymentsSum, int64_t blocksCount,
                               int64_t activeBlocksCount);

// The parameter (first present key, trimmed, "," as ".") as a nine-decimal
// token text; empty when absent or not an amount.
std::string explorerPayloadDecimal(const Json& payload, std::initializer_list<std::string_view> keys);
// A token amount as signed units text; empty for an empty or unreadable text.
std::string explorerDecimalToUnits(std::string_view text);
// A YYYY-MM-DD date (its midnight, or its last microsecond with end) or an
// RFC 3339 date-time with a zone, as Unix microseconds; nothing otherwise.
std::optional<int64_t> explorerDateToMicros(std::string_view text, bool end);
// Unix microseconds as "YYYY-MM-DDTHH:MM:SS+00:00"; null for empty, 0, values
// under one second and instants past the year 9999.
Json explorerFormatMicroTimestamp(std::string_view micros);
// A database timestamp text as the public timestamp, or null.
Json explorerPublicDBTime(std::string_view text);
// n days ending today (UTC), oldest first, each {"date", "count": 0, "amount": "0.000000000"}.
Json explorerEmptyDailySeries(int64_t n);
// The UTC date n days before today, as YYYY-MM-DD.
std::string explorerUTCDateDaysAgo(int64_t n);
Json explorerNullableInt(std::string_view text);
Json explorerNullableUnits(std::string_view text);
// The 12 characters after a leading "zk01" (A-Z a-z 0-9 _ . : -), or null.
Json explorerMemoZKID(std::string_view memo);
// Exactly 32 or 64 characters of 0-9 and a-f.
bool explorerIsTxHash(std::string_view text);

// ---- Filters, sorting and paging ---------------------------------------------------

// A filter condition ("" or "WHERE ..." with $1.. placeholders) and its arguments.
struct explorerWhere {
  std::string Text;
  std::vector<platform::db::Param> Args;
  bool Filtered = false;
};

explorerWhere explorerTransactionWhere(const Json& payload);
// "incoming", "outgoing", "both" or "invalid".
std::string explorerTransactionDirection(const Json& payload);
// (code, message); both empty when the filters pass.
std::pair<std::string, std::string> explorerValidateTransactionFilters(const Json& payload);
explorerWhere explorerWalletWhere(const Json& payload);
explorerWhere explorerDSRWhere(const Json& payload);
explorerWhere explorerZKCouponWhere(const Json& payload);
explorerWhere explorerZKActiveBlockWhere(const Json& payload);

struct explorerPageBounds {
  int64_t Page = 1;
  int64_t PerPage = 25;
  // (page - 1) * per_page, held at the 64-bit maximum when it would pass it.
  int64_t Offset = 0;
};
explorerPageBounds explorerPaginationInputBounded(const Json& payload, int64_t defaultPerPage,
                                                  int64_t maxPerPage);

// The largest row offset a list page may start at (RELAY_EXPLORER_MAX_OFFSET,
// default 100000): deeper pages would make the database skip that many rows.
int64_t explorerMaxOffset();
// The 400 answer of a page beyond explorerMaxOffset, when it is; nothing otherwise.
// {"error": {"code": "EXPLORER_PAGE_OUT_OF_RANGE", "message"}}.
std::optional<Json> explorerPageOutOfRange(const explorerPageBounds& b);

// Accepted sort key -> column text (a fixed list in code).
using explorerSortMap = std::vector<std::pair<std::string_view, std::string_view>>;
// The text after ORDER BY: the chosen column and direction, then the tie-break.
std::string explorerOrderSQL(const Json& payload, const explorerSortMap& sorts, std::string_view defaultKey,
                             std::string_view defaultDir, std::string_view tieColumn, std::string_view tieDir);

// {"page", "per_page", "total", "pages", "total_mode"}.
Json explorerPagination(const explorerPageBounds& b, int64_t total, std::string_view mode);
// {"items", "pagination": explorerPagination}.
Json explorerListPage(Json items, const explorerPageBounds& b, int64_t total, std::string_view mode);

}  // namespace meshd::explorer
