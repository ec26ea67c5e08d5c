// Peer certified transfers whose effect is in place here already: applied
// under the very certificate an event carries (a certified transfer's event is
// that certificate and its type). Such an event's apply would be a repeat that
// finds nothing to write, after the key lock and the checks of a certificate
// this node checked when it applied the transfer; both pull paths take it as
// applied without them, before a page is handed on and again once a transfer
// is claimed (the other path may have applied it in between).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/conn.h"
#include "platform/json/value.h"

namespace meshd::ledger {

// The text PostgreSQL gives a jsonb value of the document (keys shorter first,
// then by bytes; ", " and ": " between); none for a number whose stored form
// may be written otherwise (an exponent, a float, a negative zero) or a record
// with a key twice.
std::optional<std::string> jsonbDocumentText(const platform::json::Json& v);

// The digest an event is compared by: md5 of its certificate's text (the
// event without its type) as the database renders it, in hex; none where the
// text may be rendered otherwise. A function of the event alone, so one
// worked out once serves every check of the same event.
std::optional<std::string> certifiedInPlaceDigest(const platform::json::Json& event);

// The indexes of the payloads (certified transfer events; none where null)
// whose transfer is stored with that certificate. The stored digest is of the
// stored document's text, rendered here as the database renders it: the same
// text is the same document, and any other text (or a failed read) leaves the
// event to its whole apply. Only the event's tx hash and its certificate's
// text are read: a stored certificate passed every check of its event.
//
// digests, when it holds one per payload, gives each payload's
// certifiedInPlaceDigest as worked out before (none: it cannot be rendered);
// else each is worked out here.
std::set<size_t> certifiedTransfersInPlace(platform::db::Conn& conn, const platform::Context& ctx,
                                           const std::vector<const platform::json::Json*>& payloads,
                                           const std::vector<std::optional<std::string>>& digests = {});

// The same on a connection of the node's hot pool, released before it
// returns; none in place when no connection is to be had.
std::set<size_t> certifiedTransfersInPlace(frame::App& app, const platform::Context& ctx,
                                           const std::vector<const platform::json::Json*>& payloads,
                                           const std::vector<std::optional<std::string>>& digests = {});

}  // namespace meshd::ledger
