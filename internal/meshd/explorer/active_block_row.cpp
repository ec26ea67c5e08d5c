/*
 * Shapes the column texts of one active block into its public JSON row. Values are handled one by
 * one, so a time that is blank or cannot be read becomes null and the rest of the row is still
 * answered.
 */
#include <string>

#include "meshd/explorer/explorer.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"

namespace meshd::explorer {

using platform::json::Json;

namespace {

// Blank and unreadable texts both end as null, so a reader of the row cannot tell them apart.
Json publicBlockTime(std::string_view text) {
  if (frame::trimSpace(text).empty()) return Json();
  auto t = frame::explorerFormatDBTimestamp(text);
  return t ? Json(*t) : Json();
}

}  // namespace

Json explorerPublicActiveBlockRow(std::string_view blockID, std::string_view zkID, std::string_view signedAt,
                                  std::string_view expiresAt, std::string_view balance,
                                  std::string_view couponExpiresAt, std::string_view couponCreatedAt,
                                  std::string_view updatedAt) {
  // Trimmed once, so the emptiness test and the written value agree: "  " gives null and " ab "
  // gives "ab".
  const std::string zk(frame::trimSpace(zkID));
  return Json::rec({{"block_id", std::string(blockID)},
                    {"zk_id", zk.empty() ? Json() : Json(zk)},
                    {"signed_at", publicBlockTime(signedAt)},
                    {"expires_at", publicBlockTime(expiresAt)},
                    {"balance", frame::formatDecimal9(balance)},
                    {"coupon_expires_at", publicBlockTime(couponExpiresAt)},
                    {"coupon_created_at", publicBlockTime(couponCreatedAt)},
                    {"updated_at", publicBlockTime(updatedAt)}});
}

}  // namespace meshd::explorer
