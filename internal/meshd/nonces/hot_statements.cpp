/*
 * Holds the SQL of the fast issue call and of the atomic consume, and lays out their parameters in
 * placeholder order. prepareHotStatements prepares both on a connection with sample parameters
 * from the same builders that real calls use, so the parameter types agree and the prepared
 * statements can be reused.
 */
#include "meshd/nonces/hot_statements.h"

#include "meshd/nonces/nonces.h"

namespace meshd::nonces {

namespace db = platform::db;

// Hashes travel as hex text and are decoded by the database. A NULL settlement id, balance or
// conflict reason is folded to 0 or an empty text, so a reader of the row meets no NULL in those
// columns.
const std::string_view kFastIssueSQL =
    "SELECT status, nonce_id, COALESCE(settlement_id, 0), COALESCE(balance_after_units::text, ''), "
    "idempotent,"
    " COALESCE(conflict_reason, '') FROM relay_issue_read_nonce_fast_once_v1($1::text, $2::text, $3::text, "
    "$4::text,"
    " $5::text, $6::integer, $7::bigint, $8::text, $9::text, $10::bigint, $11::bigint, $12::text, $13::text,"
    " $14::text, decode($15::text, 'hex'), decode($16::text, 'hex'), decode($17::text, 'hex'),"
    " decode($18::text, 'hex'), decode($19::text, 'hex'), $20::text, decode($21::text, 'hex'), $22::bigint,"
    " $23::text::integer, $24::bigint, $25::text, $26::text, $27::text, $28::text)";

// Check and removal are one statement, so of two concurrent calls for a nonce at most one gets the
// row. A nonce of 2 blocks serves a request for 1 or 2, not for 3, and is used up either way. A
// NULL blocks_count counts as 1, and a NULL created passes the age check.
const std::string_view kAtomicConsumeSQL =
    "DELETE FROM wallet_nonce WHERE nonce_id = $1::text AND type = 'read' AND NOT billing_pending"
    " AND COALESCE(blocks_count, 1) >= $2::bigint AND (created IS NULL OR created >= now() - interval '6 "
    "minutes')"
    " AND ($3::text[] IS NULL OR server_id = ANY($3::text[]))"
    " RETURNING nonce_id, type, COALESCE(blocks_count, 1), COALESCE(total_bytes, 0),"
    " COALESCE(floor(extract(epoch FROM created))::bigint, 0), COALESCE(dsr_rule_id, 0), "
    "COALESCE(delegate_pubkey, "
    "'')";

namespace {

// Texts and NULLs both travel untyped; the statement casts each.
db::Param text(std::string_view s) {
  return db::Param(s);
}
db::Param textOrNull(std::string_view s) {
  return s.empty() ? db::Param(std::nullopt) : db::Param(s);
}

}  // namespace

std::vector<db::Param> walletNonceFastArgs::params() const {
  // The order must follow $1 to $28 of kFastIssueSQL; most values are texts, so a swapped pair
  // would raise no type error.
  return {text(WalletID),
          text(ServerWalletID),
          text(RelayWalletID),
          text(NonceID),
          text(Type),
          BlocksCount,
          TotalBytes,
          text(ServerFee),
          text(RelayFee),
          ServerUnits,
          RelayUnits,
          text(PreSignHash),
          text(Sign),
          text(SignRelay),
          text(RequestHashHex),
          text(ServerTxHashHex),
          text(RelayTxHashHex),
          text(SignHashHex),
          text(SignRelayHashHex),
          text(DelegatePubkey),
          textOrNull(DelegateHashHex),
          MicrotimestampUTC,
          RecordsCount ? text(std::to_string(*RecordsCount)) : db::Param(std::nullopt),
          DSRRuleID,
          text(DSRMemo),
          text(Permission),
          text(ServerOnceKey),
          text(RelayOnceKey)};
}

std::vector<db::Param> atomicConsumeParams(std::string_view nonceID, int64_t blocks,
                                           const std::optional<std::vector<std::string>>& servers) {
  // No list becomes NULL and lifts the server condition, while a list that is present but empty
  // matches no server.
  return {text(nonceID), blocks, servers ? text(db::array_literal(*servers)) : db::Param(std::nullopt)};
}

// Preparing does not run a statement, so the default arguments and the empty nonce id issue and
// consume nothing here.
void prepareHotStatements(const platform::Context& ctx, db::Conn& conn) {
  // Missing tables or function are fine: the statements are prepared again on first use.
  (void)conn.prepare(ctx, kFastIssueStatementName, kFastIssueSQL, walletNonceFastArgs{}.params());
  (void)conn.prepare(ctx, kAtomicConsumeStatementName, kAtomicConsumeSQL,
                     atomicConsumeParams("", 1, std::nullopt));
}

}  // namespace meshd::nonces
