/*
 * Issues, stores, uses and lists wallet spend tickets. An issue goes through buildSpendTicket,
 * which makes the JSON record, and then insertSpendTicketTx, which writes it inside the caller's
 * transaction. A use goes through useSpendTicket, which locks the row, marks it used, charges the
 * lease, records the operation and queues the settlement before a single commit. The row's status
 * is the shared state that keeps a ticket to one use, so it must be read under the lock and
 * changed in the same transaction as the charge. The refusals are shared error objects.
 */
#include "meshd/wallets/finance/spend_tickets.h"

#include <chrono>

#include "meshd/chain/network_config.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/replication/replication.h"
#include "meshd/settlement/settlement_items.h"
#include "meshd/wallets/finance/budget_leases.h"
#include "meshd/wallets/finance/fast_finance.h"

namespace meshd::wallets {

using frame::member;
using platform::json::Json;
namespace db = platform::db;

namespace {

constexpr int kListLimit = 50;

// Stores an absent optional value as SQL NULL instead of an empty string. The queries that read
// these columns back turn NULL into '' with COALESCE, so both directions have to change together.
db::Param textParamOrNull(std::string_view s) {
  if (s.empty()) return db::Param(std::nullopt);
  return db::Param(std::string(s));
}

// Trims before testing, so a value of spaces alone becomes JSON null in an answer, just like an
// empty one.
Json textOrNullJSON(std::string_view s) {
  std::string t(frame::trimSpace(s));
  return t.empty() ? Json() : Json(t);
}

// A stored ticket keeps every value of its first issue.
constexpr std::string_view kInsertTicketSQL =
    "INSERT INTO wallet_spend_tickets (ticket_id, wallet_id, wallet_shard, issued_to_relay, amount_units, "
    "lease_id,"
    " scope, receiver_wallet_id, idempotency_key, status, config_epoch, membership_epoch, valid_until, "
    "certificate)"
    " VALUES ($1, $2, $3::integer, $4, $5::numeric, $6, $7, $8, $9, 'issued', $10::bigint, $11::bigint,"
    " now() + ($12::bigint * interval '1 millisecond'),"
    " '{\"finality\":\"settlement_pending\",\"source\":\"budget_open\"}'::jsonb)"
    " ON CONFLICT (ticket_id) DO NOTHING";

// The row is locked for the whole use, so a second use waits and then sees it
// used; the node's clock and the database's are both asked about expiry.
constexpr std::string_view kLockTicketSQL =
    "SELECT wallet_id, COALESCE(lease_id, ''), scope, amount_units::text, status,"
    " valid_until > now(), EXTRACT(EPOCH FROM valid_until)::float8, COALESCE(receiver_wallet_id, '')"
    " FROM wallet_spend_tickets WHERE ticket_id = $1 FOR UPDATE";

}  // namespace

// This and the four functions below build their error once, on the first call, and hand out the
// same object afterwards, so each refusal keeps one code and one text wherever it is returned.
const platform::Error& ticketNotFoundError() {
  static const platform::Error e(platform::ErrorCode::NotFound, "ticket_not_found");
  return e;
}
// Covers a status that is neither issued nor used, and an expiry time that is unreadable or
// already past on the node's clock.
const platform::Error& ticketNotUsableError() {
  static const platform::Error e(platform::ErrorCode::Conflict, "ticket_not_usable");
  return e;
}
// Raised when the stored row differs in wallet, lease or amount, so one wallet can also get it by
// reusing its own ticket id for another amount.
const platform::Error& ticketConflictError() {
  static const platform::Error e(platform::ErrorCode::Conflict, "ticket_id_conflict");
  return e;
}
// Ends a use that could not queue its settlement item. It is returned before the commit, so the
// ticket mark and the lease charge made earlier in that transaction are not kept.
const platform::Error& settlementQueueMissingError() {
  static const platform::Error e(platform::ErrorCode::Unavailable, "settlement_queue_unavailable");
  return e;
}
const platform::Error& networkConfigInactiveError() {
  static const platform::Error e(platform::ErrorCode::Unavailable, "network config is not active");
  return e;
}

// A policy that is missing or not an object counts as 0 and so falls back to the lease lifetime:
// ticket_ttl_ms 60000 gives 60000, while 0 or -5 gives budgetLeaseTTLMS.
int64_t ticketTTLMS(frame::App& app, const platform::Context& ctx) {
  const Json policy = chain::policyFromActiveConfig(app, ctx);
  const Json& bp = member(policy, "budget_policy");
  int64_t ttl = bp.is_object() ? frame::relayInt(member(bp, "ticket_ttl_ms")) : 0;
  return ttl > 0 ? ttl : budgetLeaseTTLMS(app, ctx);
}

// Only builds the record; nothing is stored until insertSpendTicketTx gets it. That function reads
// ticket_id, wallet_id, lease_id, amount_units, scope and both epochs back by name, so these keys
// must keep their spelling.
platform::Result<Json> buildSpendTicket(frame::App& app, const platform::Context& ctx,
                                        std::string_view walletID, std::string_view leaseID,
                                        std::string_view amountUnits, std::string_view scope,
                                        const Json& payload) {
  const Json config = chain::activeNetworkConfig(app, ctx);
  // A node without a configured database goes on even when the configuration is not ok; its record
  // then carries whatever epochs could be found.
  if (!chain::relayRecordOK(member(config, "ok")) && app.cfg.DB.Configured)
    return platform::fail(networkConfigInactiveError());
  // The default is applied before the id is derived, so an omitted scope and an explicit
  // storage_read feed the same value into the ticket id.
  std::string kind(frame::trimSpace(scope));
  if (kind.empty()) kind = "storage_read";
  const Json& membership = member(config, "membership");
  const Json* epoch = config.find("config_epoch");
  // Expiry in the record is counted from the node's clock and cut to whole seconds. The stored row
  // counts from the database's clock instead, so the two times can differ slightly.
  auto at = std::chrono::system_clock::now() + std::chrono::milliseconds(ticketTTLMS(app, ctx));
  Json record = Json::obj({
      {"schema", std::string(kSpendTicketSchema)},
      {"wallet_id", std::string(walletID)},
      {"lease_id", std::string(leaseID)},
      {"scope", kind},
      {"amount_units", std::string(amountUnits)},
      {"amount", frame::formatUnitsToDecimal9(amountUnits)},
      {"valid_until",
       frame::unixRFC3339(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count())},
      {"config_epoch", epoch ? *epoch : Json()},
      {"membership_epoch",
       membership.is_object() ? frame::relayInt(member(membership, "membership_epoch")) : 0},
      {"status", "issued"},
  });
  // An id supplied by the caller takes precedence over a derived one. Its reuse for a different
  // ticket is caught only at insert, by the comparison with the stored row.
  std::string ticketID = frame::firstPayloadString(payload, {"ticket_id", "spend_ticket_id"});
  if (ticketID.empty()) {
    // The id is derived from what identifies the issue: wallet, lease, amount, scope and
    // idempotency key. The expiry and the epochs are left out, so that a retry made a moment later
    // or under a new configuration does not get another id because of them. Two otherwise equal
    // issues need different idempotency keys to become two tickets.
    auto id = frame::stablePayloadID(
        "spend_ticket",
        Json::obj({{"wallet_id", std::string(walletID)},
                   {"lease_id", std::string(leaseID)},
                   {"amount_units", std::string(amountUnits)},
                   {"scope", kind},
                   {"idempotency_key", frame::firstPayloadString(payload, {"idempotency_key"})}}));
    if (!id) return platform::fail(std::move(id.error()).wrap("spend ticket id"));
    ticketID = *id;
  }
  record["ticket_id"] = ticketID;
  return record;
}

// The receiver is resolved first, because it is written into the row and later decides where the
// charge goes. No commit happens here: the caller owns the transaction and must give up its other
// writes when this fails.
platform::Status insertSpendTicketTx(const platform::Context& ctx, db::Tx& tx, const Json& record,
                                     int64_t walletShard, const Json& payload, int64_t ttlMS) {
  auto receiver = settlement::settlementReceiverWalletTx(ctx, tx, payload);
  if (!receiver) return platform::fail(std::move(receiver.error()));
  const std::string ticketID = frame::relayString(member(record, "ticket_id"));
  const std::string walletID = frame::relayString(member(record, "wallet_id"));
  const std::string leaseID = frame::relayString(member(record, "lease_id"));
  const std::string amount = frame::relayString(member(record, "amount_units"));
  // The parameters follow the column order of kInsertTicketSQL, and ttlMS is the last one: 90000
  // makes the row valid for 90 seconds from the database's now(). An empty lease, receiver or
  // idempotency key is stored as NULL.
  auto inserted =
      tx.exec(ctx, kInsertTicketSQL,
              {ticketID, walletID, walletShard, frame::configuredRelayBaseURL(), amount, textParamOrNull(leaseID),
               frame::relayString(member(record, "scope")), textParamOrNull(*receiver),
               textParamOrNull(frame::firstPayloadString(payload, {"idempotency_key"})),
               frame::relayInt(member(record, "config_epoch")),
               frame::relayInt(member(record, "membership_epoch")), ttlMS});
  if (!inserted) return platform::fail(std::move(inserted.error()).wrap("spend ticket insert"));
  // One row means the ticket is new. Zero means ON CONFLICT skipped an id that already exists,
  // which is either a repeated issue or a clash, and the query below tells them apart.
  if (*inserted == 1) return {};
  // Amounts are compared as numerics, so 5 and 5.0 are equal, and a NULL lease matches an empty
  // one. Scope and receiver are not compared: on a repeat, the stored values of the first issue
  // stay in force.
  auto rows = tx.query(ctx,
                       "SELECT wallet_id = $2 AND COALESCE(lease_id, '') = $3 AND amount_units = $4::numeric"
                       " FROM wallet_spend_tickets WHERE ticket_id = $1",
                       {ticketID, walletID, leaseID, amount});
  if (!rows) return platform::fail(std::move(rows.error()).wrap("spend ticket insert"));
  // A row that cannot be read back, or a comparison that yields no boolean, counts as a conflict,
  // so success is reported only for a confirmed match.
  auto same = rows->empty() ? platform::Result<bool>(false) : (*rows)[0].get<bool>(0);
  if (!same || !*same) return platform::fail(ticketConflictError());
  return {};
}

// Without a pool the answer is a plain false, not an error. A true answer therefore also means
// that a pool was present, which walletSpendTickets relies on.
platform::Result<bool> spendTicketsStored(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool()) return false;
  return frame::explorerTableLookup(app, ctx, "wallet_spend_tickets");
}

// Reads without a lock, so the ticket's status may change right after. useSpendTicket reads the
// wallet again under its row lock and charges by that value, not by this one.
platform::Result<std::optional<spendTicketOwner>> spendTicketOwnerOf(frame::App& app,
                                                                     const platform::Context& ctx,
                                                                     std::string_view ticketID) {
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("spend ticket"));
  auto rows = conn->query(ctx, "SELECT wallet_id FROM wallet_spend_tickets WHERE ticket_id = $1",
                          {std::string(ticketID)});
  if (!rows) return platform::fail(std::move(rows.error()).wrap("spend ticket"));
  // An unknown ticket is a success holding an empty optional; callers must test both the result
  // and the optional before they read the wallet.
  if (rows->empty()) return std::optional<spendTicketOwner>();
  return std::optional<spendTicketOwner>(spendTicketOwner{std::string((*rows)[0].text(0))});
}

// With no operation_id the whole payload is the input, so a change in any field may give a use
// another operation id.
platform::Result<std::string> ticketUseOperationID(const Json& payload) {
  std::string id = frame::firstPayloadString(payload, {"operation_id"});
  if (!id.empty()) return id;
  auto derived = frame::stablePayloadID("ticket_use", payload);
  if (!derived) return platform::fail(std::move(derived.error()).wrap("ticket use operation id"));
  return *derived;
}

// The order matters: lock the row, judge its state, mark it, charge the lease, record the
// operation, queue the settlement, read the remainder, commit. Each failure returns before the
// commit, so the steps take effect together or not at all.
platform::Result<Json> useSpendTicket(frame::App& app, const platform::Context& ctx,
                                      std::string_view ticketID, std::string_view operationID,
                                      const Json& payload, std::string_view originPeerID) {
  const std::string ticket(ticketID);
  // Prepared once because several exits share it. It carries the operation id of the present
  // request; the id stored by the first use is not read.
  const Json duplicate = Json::obj({{"ok", true},
                                    {"status", "duplicate_noop"},
                                    {"ticket_id", ticket},
                                    {"operation_id", std::string(operationID)},
                                    {"billing_status", "ticket_replay_noop"}});
  auto* pool = app.hotPool();
  if (!pool) return platform::fail(platform::ErrorCode::Unavailable, "database is not configured");
  // Fetched before the transaction begins, so the ticket row is not kept locked during this
  // lookup.
  const Json config = chain::activeNetworkConfig(app, ctx);
  auto conn = pool->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()).wrap("spend ticket use"));
  auto tx = db::Tx::begin(ctx, *conn);
  if (!tx) return platform::fail(std::move(tx.error()).wrap("spend ticket use"));

  // From here until the transaction ends, a concurrent use of the same ticket waits on this row.
  auto locked = tx->query(ctx, kLockTicketSQL, {ticket});
  if (!locked) return platform::fail(std::move(locked.error()).wrap("spend ticket use"));
  if (locked->empty()) return platform::fail(ticketNotFoundError());
  auto row = (*locked)[0];
  const std::string walletID(row.text(0));
  const std::string leaseID(frame::trimSpace(row.text(1)));
  const std::string scope(row.text(2));
  const std::string amount = frame::normalizeIntegerString(row.text(3));
  const std::string status(row.text(4));
  const bool liveOnDB = row.text(5) == "t";
  const std::string receiver(row.text(7));
  // Tested before expiry, so a replay of a used ticket is still answered as a duplicate after its
  // valid_until has passed.
  if (status == "used") return duplicate;
  if (status != "issued") return platform::fail(ticketNotUsableError());
  auto until = row.get<double>(6);
  const double nowSeconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // An expiry that cannot be read refuses the use instead of counting as unlimited.
  if (!until || nowSeconds > *until) return platform::fail(ticketNotUsableError());
  if (!liveOnDB) return duplicate;

  // The conditions repeat the checks made above, so the statement cannot mark a row that is not in
  // the issued state. In PostgreSQL now() is the start time of the transaction, so the expiry test
  // here uses the same instant as the locking query.
  auto marked =
      tx->exec(ctx,
               "UPDATE wallet_spend_tickets SET status = 'used', operation_id = $2, used_at = now(),"
               " updated_at = now() WHERE ticket_id = $1 AND status = 'issued' AND valid_until > now()",
               {ticket, std::string(operationID)});
  if (!marked) return platform::fail(std::move(marked.error()).wrap("spend ticket use"));
  if (*marked == 0) return duplicate;

  // Only a lease of the ticket's own wallet is charged.
  if (!leaseID.empty()) {
    // LEAST keeps the used amount within the lease limit: with a limit of 100, 95 used and a
    // ticket of 10, the lease ends at 100, not 105. The ticket's full amount still goes into the
    // operation and the settlement item.
    auto charged = tx->exec(ctx,
                            "UPDATE wallet_budget_leases SET amount_used_units = LEAST(amount_limit_units,"
                            " amount_used_units + $2::numeric), updated_at = now()"
                            " WHERE lease_id = $1 AND wallet_id = $3",
                            {leaseID, amount, walletID});
    if (!charged) return platform::fail(std::move(charged.error()).wrap("spend ticket lease usage"));
  }

  // Wallet, scope and amount come from the locked row, not from the request, so the recorded
  // operation matches what was issued.
  const Json operation = Json::obj({{"operation_id", std::string(operationID)},
                                    {"operation_type", scope},
                                    {"wallet_id", walletID},
                                    {"ticket_id", ticket},
                                    {"amount_units", amount},
                                    {"billing_status", "budget_ticket_used"}});
  // Runs on the same transaction, so no operation is left recorded for a use that fails later.
  auto recorded =
      replication::persistRelayOperationTx(ctx, *tx, operationID, originPeerID, operation, config);
  if (!recorded) return platform::fail(std::move(recorded.error()).wrap("spend ticket operation"));

  // The receiver was fixed at issue; the use request cannot redirect the charge.
  Json itemPayload = frame::cloneMap(payload);
  // Works on a copy, so the caller's payload stays as it was. A new receiver key understood by the
  // settlement code would have to be added to this list, or a use request could choose the
  // receiver again.
  for (std::string_view key : {"receiver_wallet_id", "service_wallet_id", "relay_wallet_id", "to_wallet_id"})
    itemPayload.as_object().erase(std::string(key));
  if (!receiver.empty()) itemPayload["receiver_wallet_id"] = receiver;
  // The item links wallet, lease, ticket and operation, with the scope and amount fixed at issue.
  auto queued = settlement::enqueueSettlementItemTx(ctx, *tx, walletID, leaseID, ticket, operationID, scope,
                                                    amount, itemPayload);
  if (!queued) return platform::fail(std::move(queued.error()).wrap("spend ticket settlement"));
  // The call can succeed without queuing anything. That must stop the use here, since a commit
  // would leave a used ticket with no settlement item.
  if (!queued->queued) return platform::fail(settlementQueueMissingError());

  // Read inside the transaction, so it already includes the charge above, and before the commit,
  // so a failed read still cancels the use.
  auto remaining = leaseRemainingTx(ctx, *tx, leaseID);
  if (!remaining) return platform::fail(std::move(remaining.error()));
  if (auto st = tx->commit(ctx); !st) return platform::fail(std::move(st.error()).wrap("spend ticket use"));

  // Built only after a successful commit. settlement_queued can be a constant because a use that
  // queued nothing has already returned.
  return Json::obj({{"ok", true},
                    {"status", "ok_budgeted"},
                    {"data_status", "served"},
                    {"billing_status", "budget_ticket_used"},
                    {"billing_finality", "settlement_pending"},
                    {"operation_id", std::string(operationID)},
                    {"ticket_id", ticket},
                    {"settlement_queued", true},
                    {"settlement_item_id", textOrNullJSON(queued->itemID)},
                    {"lease_id", textOrNullJSON(leaseID)},
                    {"lease_remaining", *remaining}});
}

// Every failure gives an empty array, so a caller cannot tell a wallet without tickets from a
// database that did not answer.
Json walletSpendTickets(frame::App& app, const platform::Context& ctx, std::string_view walletID) {
  Json out = Json::array();
  if (auto stored = spendTicketsStored(app, ctx); !stored || !*stored) return out;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return out;
  // The sort column is qualified because the select list also yields a text value named
  // valid_until; a bare name would sort by that text instead of the timestamp.
  auto rows =
      conn->query(ctx,
                  "SELECT wallet_shard, amount_units::text, COALESCE(operation_id, ''),"
                  " COALESCE(lease_id, ''), status, COALESCE(config_epoch, 0), COALESCE(membership_epoch, 0),"
                  " valid_until::text FROM wallet_spend_tickets WHERE wallet_id = $1"
                  " ORDER BY wallet_spend_tickets.valid_until DESC LIMIT $2",
                  {std::string(walletID), kListLimit});
  if (!rows) return out;
  for (auto row : *rows) {
    auto shard = row.get<int64_t>(0);
    auto status = row.get<std::string>(4);
    auto configEpoch = row.get<int64_t>(5);
    auto membershipEpoch = row.get<int64_t>(6);
    // A row whose shard, status or epochs cannot be read is left out and the rest are still
    // listed. NULL epochs arrive as 0 through COALESCE, but a NULL shard or status has no such
    // default.
    if (!shard || !status || !configEpoch || !membershipEpoch) continue;
    const std::string units = frame::normalizeIntegerString(row.text(1));
    auto until = frame::explorerFormatDBTimestamp(row.text(7));
    // ticket_id is deliberately neither selected nor added here, since the list is public and the
    // id is what names a ticket in a use. An expiry that cannot be formatted becomes null and the
    // ticket stays in the list.
    out.push_back(Json::obj({{"wallet_shard", *shard},
                             {"amount_units", units},
                             {"amount", frame::formatUnitsToDecimal9(units)},
                             {"operation_id", textOrNullJSON(row.text(2))},
                             {"lease_id", textOrNullJSON(row.text(3))},
                             {"status", *status},
                             {"config_epoch", *configEpoch},
                             {"membership_epoch", *membershipEpoch},
                             {"valid_until", until ? Json(*until) : Json()}}));
  }
  return out;
}

}  // namespace meshd::wallets
