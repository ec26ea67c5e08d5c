// Spend tickets: one-time rights to spend a fixed amount of a wallet's units,
// issued with a session budget and used once. A use marks the ticket, raises
// its lease's used units, records the operation and queues its settlement item
// in one transaction, so that no served use goes uncharged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::wallets {

inline constexpr std::string_view kSpendTicketSchema = "orvek.relay.spend_ticket.v1";

// The refusals of a use and of an issue.
const platform::Error& ticketNotFoundError();   // "ticket_not_found"
const platform::Error& ticketNotUsableError();  // "ticket_not_usable"
const platform::Error& ticketConflictError();   // "ticket_id_conflict": the id names another wallet's ticket
const platform::Error& settlementQueueMissingError();  // "settlement_queue_unavailable"
const platform::Error& networkConfigInactiveError();   // "network config is not active"

// budget_policy.ticket_ttl_ms when above 0, else the lease lifetime.
int64_t ticketTTLMS(frame::App& app, const platform::Context& ctx);

// The ticket record of an issue (ticket_id included), or "network config is
// not active" when the active configuration is not ok on a node with a
// database.
platform::Result<platform::json::Json> buildSpendTicket(frame::App& app, const platform::Context& ctx,
                                                        std::string_view walletID, std::string_view leaseID,
                                                        std::string_view amountUnits, std::string_view scope,
                                                        const platform::json::Json& payload);

// Writes the record's row in the caller's transaction, valid for ttlMS from the
// database's now, with the settlement receiver fixed now: the open's receiver
// keys, else this node's wallet. A ticket id already stored for the same
// wallet, lease and amount is left as it is; one stored for anything else
// fails with ticketConflictError().
platform::Status insertSpendTicketTx(const platform::Context& ctx, platform::db::Tx& tx,
                                     const platform::json::Json& record, int64_t walletShard,
                                     const platform::json::Json& payload, int64_t ttlMS);

// What a use needs to know of a ticket before it is used.
struct spendTicketOwner {
  std::string WalletID;
};
// The ticket's wallet; nothing when no such ticket exists.
platform::Result<std::optional<spendTicketOwner>> spendTicketOwnerOf(frame::App& app,
                                                                     const platform::Context& ctx,
                                                                     std::string_view ticketID);

// Whether the node has the tickets table (a use without it answers that
// nothing was persisted); false without a pool. A lookup that failed is
// returned: read as "no table", a use would be answered budgeted with
// nothing checked or used.
platform::Result<bool> spendTicketsStored(frame::App& app, const platform::Context& ctx);

// The operation id of a use: the payload's operation_id, else stablePayloadID
// "ticket_use" of the whole payload.
platform::Result<std::string> ticketUseOperationID(const platform::json::Json& payload);

// Uses the ticket once, in one transaction: the answer of a use now, or of a
// ticket already used ("duplicate_noop"). originPeerID is "local" unless the
// caller was proved to be a peer relay. Errors: ticket_not_found,
// ticket_not_usable, settlement_queue_unavailable or a database error; nothing
// changes with any of them.
platform::Result<platform::json::Json> useSpendTicket(frame::App& app, const platform::Context& ctx,
                                                      std::string_view ticketID, std::string_view operationID,
                                                      const platform::json::Json& payload,
                                                      std::string_view originPeerID);

// The wallet's tickets, newest valid_until first, at most 50, without their
// ids (the route that lists them is public); empty on any failure.
platform::json::Json walletSpendTickets(frame::App& app, const platform::Context& ctx,
                                        std::string_view walletID);

}  // namespace meshd::wallets
