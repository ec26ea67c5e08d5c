/*
 * Decides whether a spend under a delegated rule stays within the rule's four limits. The two
 * entry points differ only in where the connection comes from, and both end in the same core,
 * which tests the single-operation limit first and reads usage rows only when an hourly or daily
 * limit is set. The usage then goes to a function without database access that picks the refusal
 * text. Limits arrive as stored text and amounts stay whole units throughout. A failed lookup
 * comes back as an error code, apart from a refusal, so a caller has to look at both fields.
 */
#include "meshd/nonces/dsr_limits.h"

#include <chrono>
#include <optional>

#include "meshd/frame/text.h"

namespace meshd::nonces {

namespace {

using frame::BigInt;

// Microseconds, the unit in which the check measures now: 3600 s * 1,000,000 = 3,600,000,000,
// which no longer fits 32 bits.
constexpr int64_t kHourMicro = 3'600'000'000;
constexpr int64_t kDayMicro = 86'400'000'000;

// Blank, unparsable, zero and negative texts all give nothing, which the callers take as "no such
// limit". So "0" does not forbid spending, it lifts the limit.
std::optional<BigInt> positiveLimit(std::string_view text) {
  auto v = frame::parseBigInt(frame::trimSpace(text));
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

// Used for the refusal texts only; the comparisons are made on the units themselves.
std::string tokens(const BigInt& units) {
  return frame::formatUnitsToDecimal9(units.str());
}

// There is no daily count because no limit is set on the number of operations per day.
struct usageStats {
  BigInt hourCount, hourAmount, dayAmount;
};

// Gets all three figures in one scan: the WHERE clause cuts at the widest window needed and the
// FILTER clauses narrow each figure. Without a daily limit only the last hour is scanned, so
// dayAmount then covers just that hour and must not be used as a day's total.
std::optional<usageStats> walletNonceDSRUsageStats(platform::db::Conn& conn, const platform::Context& ctx,
                                                   int64_t ruleID, int64_t hourStart, int64_t dayStart,
                                                   bool daily) {
  // The sums travel as text so that they reach BigInt without passing through a fixed-width
  // integer. The outer COALESCE turns the NULL sum of an empty window into 0.
  auto rows = conn.query(ctx,
                         "SELECT count(*) FILTER (WHERE created_at >= $2),"
                         " COALESCE(sum(COALESCE(amount, 0)) FILTER (WHERE created_at >= $2), 0)::text,"
                         " COALESCE(sum(COALESCE(amount, 0)) FILTER (WHERE created_at >= $3), 0)::text"
                         " FROM delegated_spend_usage WHERE dsr_id = $1 AND created_at >= $4",
                         {ruleID, hourStart, dayStart, daily ? dayStart : hourStart});
  if (!rows || rows->empty()) return std::nullopt;
  auto row = (*rows)[0];
  usageStats out;
  auto count = frame::parseNonNegativeBigInt(row.text(0));
  auto hour = frame::parseNonNegativeBigInt(row.text(1));
  auto day = frame::parseNonNegativeBigInt(row.text(2));
  // One unreadable figure fails the whole lookup rather than counting as zero usage.
  if (!count || !hour || !day) return std::nullopt;
  return usageStats{*count, *hour, *day};
}

}  // namespace

std::string walletNonceDSRLimitRefusal(const walletNonceDSRUsage& usage, const BigInt& amount,
                                       const walletNonceDSRLimitTexts& limits) {
  // The order of the tests decides which text the caller gets when several limits are exceeded.
  auto single = positiveLimit(limits.SingleTx);
  if (single && amount > *single)
    return "Превышен лимит на одну транзакцию: " + tokens(amount) + " > " + tokens(*single);
  auto perHourCount = positiveLimit(limits.TxPerHour);
  // The count uses >= because this spend would be one more: with a limit of 3, two earlier
  // operations pass and three refuse.
  if (perHourCount && usage.HourCount >= *perHourCount)
    return "Превышен лимит операций в час: " + usage.HourCount.str() + "/" + perHourCount->str();
  auto perHourAmount = positiveLimit(limits.AmountPerHour);
  // The amount already includes this spend, so reaching the limit exactly is allowed: 60 used and
  // a limit of 100 lets 40 through and refuses 41. The text shows the 60 used before this spend.
  if (perHourAmount && usage.HourAmount + amount > *perHourAmount)
    return "Превышен лимит суммы в час: " + tokens(usage.HourAmount) + "/" + tokens(*perHourAmount);
  auto daily = positiveLimit(limits.Daily);
  if (daily && usage.DayAmount + amount > *daily)
    return "Превышен дневной лимит: " + tokens(usage.DayAmount) + "/" + tokens(*daily);
  return {};
}

walletNonceDSRLimitCheck checkWalletNonceDSRLimits(frame::App& app, const platform::Context& ctx,
                                                   std::string_view permission, int64_t ruleID,
                                                   const BigInt& amount, std::string_view txPerHourLimit,
                                                   std::string_view amountPerHourLimit,
                                                   std::string_view singleTxLimit,
                                                   std::string_view dailyLimit) {
  auto* pool = app.hotPool();
  std::optional<platform::db::Conn> conn;
  // The usage is read only when a windowed limit needs it.
  auto connFor = [&]() -> platform::db::Conn* {
    // The connection is kept in the outer optional, so the pointer returned stays valid until the
    // check is over, and a second call would reuse it.
    if (!conn) {
      if (!pool) return nullptr;
      auto c = pool->acquire(ctx);
      if (!c) return nullptr;
      conn.emplace(std::move(*c));
    }
    return &*conn;
  };
  return checkWalletNonceDSRLimitsWith(connFor, ctx, permission, ruleID, amount, txPerHourLimit,
                                       amountPerHourLimit, singleTxLimit, dailyLimit);
}

walletNonceDSRLimitCheck checkWalletNonceDSRLimitsOn(platform::db::Conn& conn, const platform::Context& ctx,
                                                     std::string_view permission, int64_t ruleID,
                                                     const BigInt& amount, std::string_view txPerHourLimit,
                                                     std::string_view amountPerHourLimit,
                                                     std::string_view singleTxLimit,
                                                     std::string_view dailyLimit) {
  return checkWalletNonceDSRLimitsWith([&]() { return &conn; }, ctx, permission, ruleID, amount,
                                       txPerHourLimit, amountPerHourLimit, singleTxLimit, dailyLimit);
}

walletNonceDSRLimitCheck checkWalletNonceDSRLimitsWith(
    const std::function<platform::db::Conn*()>& connFor, const platform::Context& ctx,
    std::string_view permission, int64_t ruleID, const BigInt& amount, std::string_view txPerHourLimit,
    std::string_view amountPerHourLimit, std::string_view singleTxLimit, std::string_view dailyLimit) {
  // The clock is read once so that both windows end at the same instant.
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const walletNonceDSRLimitTexts limits{txPerHourLimit, amountPerHourLimit, singleTxLimit, dailyLimit};
  auto single = positiveLimit(singleTxLimit);
  // Empty usage is enough here, since the single-operation test comes first and returns before any
  // usage is looked at.
  if (single && amount > *single) return {walletNonceDSRLimitRefusal({}, amount, limits), ""};
  auto daily = positiveLimit(dailyLimit);
  if (!positiveLimit(txPerHourLimit) && !positiveLimit(amountPerHourLimit) && !daily) return {};

  auto* conn = connFor();
  std::optional<usageStats> stats;
  if (conn)
    stats =
        walletNonceDSRUsageStats(*conn, ctx, ruleID, now - kHourMicro, now - kDayMicro, daily.has_value());
  // No connection, a failed query and an unreadable figure all end here. A permission of
  // "transfer" gives "wallet_nonce_transfer_dsr_limit_lookup_failed".
  if (!stats) return {"", "wallet_nonce_" + std::string(permission) + "_dsr_limit_lookup_failed"};
  return {walletNonceDSRLimitRefusal({stats->hourCount, stats->hourAmount, stats->dayAmount}, amount, limits),
          ""};
}

}  // namespace meshd::nonces
