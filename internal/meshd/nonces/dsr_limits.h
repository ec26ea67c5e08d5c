// The limits of a delegated spend rule, measured over its usage rows: shared by
// the nonce purchases and the delegate-signed transfers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "meshd/frame/amounts.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/conn.h"

namespace meshd::nonces {

// What the check decided: both empty when the spend is allowed.
struct walletNonceDSRLimitCheck {
  std::string Refusal;    // the Russian refusal text of the first exceeded limit
  std::string ErrorCode;  // "wallet_nonce_<permission>_dsr_limit_lookup_failed"
};

// What a rule has spent in the rolling windows, and its limits as stored.
struct walletNonceDSRUsage {
  frame::BigInt HourCount, HourAmount, DayAmount;
};
struct walletNonceDSRLimitTexts {
  std::string_view TxPerHour, AmountPerHour, SingleTx, Daily;
};
// The Russian refusal text of the first limit that spending amount after the
// usage would exceed (single operation, hourly count, hourly amount, daily
// amount); empty when it is allowed.
std::string walletNonceDSRLimitRefusal(const walletNonceDSRUsage& usage, const frame::BigInt& amount,
                                       const walletNonceDSRLimitTexts& limits);

// The rule's limits (texts as stored; a limit applies only when it is a
// positive integer) against the amount in units, in the order single
// operation, hourly count, hourly amount, daily amount, over rolling windows of
// 3600 and 86400 seconds of the rule's delegated_spend_usage rows.
walletNonceDSRLimitCheck checkWalletNonceDSRLimits(
    frame::App& app, const platform::Context& ctx, std::string_view permission, int64_t ruleID,
    const frame::BigInt& amount, std::string_view txPerHourLimit, std::string_view amountPerHourLimit,
    std::string_view singleTxLimit, std::string_view dailyLimit);

// The same check reading the usage through the given connection, inside the
// transaction that will record this spend when one is open on it.
walletNonceDSRLimitCheck checkWalletNonceDSRLimitsOn(
    platform::db::Conn& conn, const platform::Context& ctx, std::string_view permission, int64_t ruleID,
    const frame::BigInt& amount, std::string_view txPerHourLimit, std::string_view amountPerHourLimit,
    std::string_view singleTxLimit, std::string_view dailyLimit);
// The connection is asked for only when a windowed limit is set; nullptr reads
// as a failed lookup.
walletNonceDSRLimitCheck checkWalletNonceDSRLimitsWith(
    const std::function<platform::db::Conn*()>& connFor, const platform::Context& ctx,
    std::string_view permission, int64_t ruleID, const frame::BigInt& amount, std::string_view txPerHourLimit,
    std::string_view amountPerHourLimit, std::string_view singleTxLimit, std::string_view dailyLimit);

}  // namespace meshd::nonces
