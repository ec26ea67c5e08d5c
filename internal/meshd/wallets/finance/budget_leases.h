// Session budget leases: the budget policy values, the amount and allowed
// operations of a budget request, the lease record and its row, the listing of
// a wallet's leases and the close of a lease.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/coercion.h"
#include "meshd/wallets/signed_message_once.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::wallets {

inline constexpr std::string_view kBudgetLeaseSchema = "orvek.relay.budget_lease.v1";

// The refusal of a lease id that already names a lease of another wallet or
// with another limit.
const platform::Error& budgetLeaseConflictError();  // "lease_id_conflict"
bool isBudgetLeaseConflict(const platform::Error& err);

// budget_policy.budget_lease_max_qor, else the policy's max_instant_budget_qor,
// else the configured largest lease; "" when none is set.
std::string budgetLeaseMaxQOR(frame::App& app, const platform::Context& ctx);
// The same with a configuration read that failed returned: read as no policy,
// it let an open past the policy's largest lease through.
platform::Result<std::string> budgetLeaseMaxQORChecked(frame::App& app, const platform::Context& ctx);
// budget_policy.budget_lease_ttl_ms when above 0, else the configured
// lifetime when above 0, else 10000.
int64_t budgetLeaseTTLMS(frame::App& app, const platform::Context& ctx);

// amount_units (or amount_limit_units): ASCII digits above 0; otherwise amount,
// amount_limit or the default as a token amount above 0. "" when invalid.
std::string budgetAmountUnits(const platform::json::Json& payload, std::string_view defaultAmount);
// The non-blank texts of the allowed_ops list, else the default operations.
frame::TextList budgetAllowedOps(const platform::json::Json& payload);

// The lease record of an open (lease_id included: the payload's, else the
// given default; without one, derived from the other twelve keys). The open
// route passes a default derived from what the wallet signed, so that a copy
// of one signed open names the same lease.
platform::Result<platform::json::Json> buildShadowBudgetLease(frame::App& app, const platform::Context& ctx,
                                                              std::string_view walletID,
                                                              std::string_view amountUnits,
                                                              const platform::json::Json& payload,
                                                              std::string_view defaultLeaseID = {});
// The default lease id of a signed open: "budget_lease_" and 24 hex digits
// over the signer and the digest of the signed text only.
platform::Result<std::string> budgetLeaseIDForSignedOpen(const signedMessage& message);

// Writes the record's row in the caller's transaction, valid for ttlMS from the
// database's now. A lease id already stored for the same wallet and limit only
// gets a new updated_at; for another wallet or limit it is left alone and the
// write fails with budgetLeaseConflictError().
platform::Status insertShadowBudgetLeaseTx(const platform::Context& ctx, platform::db::Tx& tx,
                                           const platform::json::Json& record, int64_t ttlMS);

// The wallet's leases, newest valid_until first, at most 50; empty without a
// pool, without the table or on an error.
platform::json::Json walletBudgetLeases(frame::App& app, const platform::Context& ctx,
                                        std::string_view walletID);

// The lease's limit minus its used units (at least 0) as a 9-decimal token
// text; "0.000000000" for a blank id or no such row.
platform::Result<std::string> leaseRemainingTx(const platform::Context& ctx, platform::db::Tx& tx,
                                               std::string_view leaseID);

// The lease's owning wallet; "" when there is no such lease.
platform::Result<std::string> budgetLeaseWallet(frame::App& app, const platform::Context& ctx,
                                                std::string_view leaseID);
// Sets the lease's status to closed (from any status; repeatable).
platform::Status closeBudgetLease(frame::App& app, const platform::Context& ctx, std::string_view leaseID);

}  // namespace meshd::wallets
