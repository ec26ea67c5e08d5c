// The settled part of the two replicated logs. Ids and timestamps of both logs
// are taken while the writing transaction runs but become visible only at its
// commit, so a reader that served whatever it saw would move a peer's cursor
// past a row that commits a moment later. Readers therefore serve only rows
// that sort before the horizon: the start of the oldest transaction still in
// progress in this database (less a small margin for a transaction whose start
// is not yet published).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/db/conn.h"
#include "platform/error.h"

namespace meshd::replication {

// How far behind the clock the horizon stays at least, for the sync log whose
// order is the writers' transaction start (taken a moment before the start is
// published for other sessions).
inline constexpr std::chrono::milliseconds kSyncLogHorizonMargin{50};
// The longest a page read waits for transactions that hold back rows it would
// otherwise serve; then it serves the settled part alone.
inline constexpr std::chrono::milliseconds kLogSettleWait{250};

// The horizon as a timestamptz text. It must be read in a statement of its own,
// before (not inside) the snapshot of the page read.
platform::Result<std::string> replicatedLogHorizon(const platform::Context& ctx, platform::db::Conn& conn,
                                                   std::chrono::milliseconds margin);

// How long until a row of the sync log that occurred at occurredAt (a
// timestamptz text) lies before the horizon, when only the margin holds it
// back; nullopt while a transaction that started no later than the row is
// still open (its end, not the clock, moves the horizon then).
platform::Result<std::optional<std::chrono::milliseconds>> syncLogMarginLeft(
    const platform::Context& ctx, platform::db::Conn& conn, std::string_view occurredAt,
    std::chrono::milliseconds margin);

// Sleeps a little before a page is read again because rows are held back;
// false once the settle wait is used up or the context is done. Given the
// time the margin still holds the first held row (syncLogMarginLeft), it
// sleeps that long at once rather than in growing steps, so that the row is
// served as soon as the horizon passes it.
class logSettleWait {
 public:
  bool again(const platform::Context& ctx,
             std::optional<std::chrono::milliseconds> marginLeft = std::nullopt);

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds step_{2};
};

}  // namespace meshd::replication
