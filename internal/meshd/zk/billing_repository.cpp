/*
 * Stores daily coupon billing in PostgreSQL. ListDueDays reads the run rows that RecordRunStart
 * and RecordRunFinish write, so a run's final status decides whether its day comes back.
 * ListBillingCandidates picks one paying coupon per block, and ApplyBillingEvent turns an event
 * into a debit within one transaction. A coupon's balance is a cache of its ledger sum, kept in
 * decimals where one unit is 0.000000001. Whoever changes that balance must hold the coupon's row
 * lock, which is what lets charges and RebuildBalancesFromLedger run side by side.
 */
#include "meshd/zk/billing_repository.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "meshd/frame/amounts.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/zk/active_blocks.h"
#include "meshd/zk/coupon_ledger.h"
#include "meshd/zk/sql_text.h"
#include "meshd/zk/sync_events.h"
#include "platform/db/advisory.h"
#include "platform/db/connection.h"
#include "platform/db/param.h"
#include "platform/log/log.h"

namespace meshd::zk {

namespace {

namespace db = platform::db;
namespace chr = std::chrono;
using platform::Result;
using platform::Status;

// An age in seconds, more than 31 years, given to a run without a usable time so that it counts as
// stale under ordinary limits.
constexpr int64_t kUnknownRunAge = 1000000000;
// The unlock gets its own short deadline: a held lock must not ride back into
// the pool because the caller's time ran out.
constexpr auto kUnlockTimeout = chr::seconds(5);
// Coupons whose rows one rebuild transaction holds at a time.
constexpr int64_t kRebuildChunk = 500;

// Cuts the UTC date and time to its first ten characters, as in 2025-03-09. ListDueDays looks runs
// up by this text, so it must match what PostgreSQL returns for billing_day::text.
std::string dayText(chr::sys_days day) {
  return frame::unixDateTimeUTC(chr::sys_seconds(day).time_since_epoch().count()).substr(0, 10);
}

// Returns an unexpected rather than a Result, so functions with different result types can return
// it directly.
std::unexpected<platform::Error> wrapped(platform::Error e, std::string_view what) {
  return std::unexpected(std::move(e).wrap(std::string(what)));
}

// The id is kept because the row may have been found by day and block and then carry another id
// than the event being applied.
struct storedEvent {
  std::string id;
  std::string status;
  std::string payloadHash;
};

// The event row after an insert that found one already there: by id, else by day and block.
Result<storedEvent> loadEventForUpdate(const platform::Context& ctx, db::Tx& tx, const ZKBillingEvent& e) {
  // FOR UPDATE keeps the row locked until the transaction ends, so the status and hash that the
  // caller judges cannot change under it.
  auto byID = tx.query(ctx,
                       "SELECT billing_event_id, status, payload_hash FROM zk_billing_events"
                       " WHERE billing_event_id = $1 FOR UPDATE",
                       {e.BillingEventID});
  if (!byID) return wrapped(std::move(byID.error()), "load zk billing event");
  // The insert skips on a conflict with any unique key, not just the id. When the id finds
  // nothing, the row in the way is looked up by its day and block.
  if (byID->empty()) {
    byID = tx.query(ctx,
                    "SELECT billing_event_id, status, payload_hash FROM zk_billing_events"
                    " WHERE billing_day = $1::date AND block_id = $2 FOR UPDATE",
                    {e.BillingDay, e.BlockID});
    if (!byID) return wrapped(std::move(byID.error()), "load zk billing event");
  }
  // The row that blocked the insert can be gone by the time it is read. The caller then gets an
  // error and its transaction is not committed.
  if (byID->empty()) return platform::fail(platform::ErrorCode::NotFound, "zk billing event vanished");
  auto r = (*byID)[0];
  return storedEvent{std::string(r.text(0)), std::string(r.text(1)), std::string(r.text(2))};
}

// Sets an unpaid status with its reason. The WHERE clause keeps a charged event as it is, and an
// update that matches no row is not an error.
Status setEventUnpaid(const platform::Context& ctx, db::Tx& tx, std::string_view eventID, std::string_view status,
                      std::string_view code, std::string_view message) {
  auto n = tx.exec(ctx,
                   "UPDATE zk_billing_events SET status = $2, error_code = $3, error_message = $4"
                   " WHERE billing_event_id = $1 AND status <> 'charged'",
                   {std::string(eventID), std::string(status), std::string(code), std::string(message)});
  if (!n) return wrapped(std::move(n.error()), "update zk billing event");
  return {};
}

// The stored balance in units, signed: a negative balance is a coupon without
// funds, which takes the pending or expired path like any short one. Only an
// unreadable balance is the ledger amount error.
Result<frame::BigInt> balanceUnits(std::string_view balance) {
  // Balances are stored as decimals and compared as whole units: 0.000001000 is 1000 units.
  auto units = frame::decimal9ToUnitsString(balance);
  if (!units) return std::unexpected(frame::ledgerAmountError());
  auto big = parseSignedBigInt(*units);
  if (!big) return std::unexpected(frame::ledgerAmountError());
  return *big;
}

// Hands out the result only once the commit went through, so a caller is never told of a charge
// that was not stored.
Result<ZKBillingApplyResult> commitWith(const platform::Context& ctx, db::Tx& tx, ZKBillingApplyResult r) {
  if (auto st = tx.commit(ctx); !st) return wrapped(std::move(st.error()), "commit zk billing event");
  return r;
}

}  // namespace

// One shared instance, built on first use. The methods return it when they have no pool, and the
// console shows its message text.
const platform::Error& zkBillingSchemaUnavailableError() {
  static const platform::Error e(platform::ErrorCode::Unavailable, "zk billing schema is unavailable");
  return e;
}

// The same day gives the same id, so a repeated run reuses it: 2025-03-09 becomes
// zk-billing-run:2025-03-09:0:1. The tail matches the shard index 0 and shard count 1 that
// RecordRunStart writes.
std::string zkBillingRunID(std::string_view day) {
  return "zk-billing-run:" + std::string(frame::trimSpace(day)) + ":0:1";
}

// Nodes shut each other out only if they build the same key for a day, so a change here breaks the
// lock between nodes running different builds.
std::string zkBillingLockKey(std::string_view day) {
  return "zk_daily_billing:" + std::string(frame::trimSpace(day));
}

// The pool is kept as a plain pointer and must outlive the repository. It may be null, in which
// case the methods report the schema as unavailable. A blank peer id is later stored as NULL.
SQLZKBillingRepository::SQLZKBillingRepository(db::Pool* pool, std::string peerID)
    : pool_(pool), peerID_(frame::trimSpace(peerID)) {}

// Builds a window of closed days and lists those that the newest run leaves open, oldest first.
// With now on March 10th, a backfill start of March 5th and enough catch-up days, the window is
// March 5th to 9th. If the 5th and 6th succeeded, the 7th failed and the rest never ran, the 7th,
// 8th and 9th are due.
Result<std::vector<std::string>> SQLZKBillingRepository::ListDueDays(const platform::Context& ctx, UtcTime now,
                                                                     int64_t maxCatchupDays,
                                                                     std::string_view backfillFrom,
                                                                     chr::nanoseconds staleAfter,
                                                                     int64_t graceDays) {
  if (!pool_) return std::unexpected(zkBillingSchemaUnavailableError());
  // The catch-up count includes yesterday, so the least useful value is 1.
  const int64_t catchup = std::max<int64_t>(maxCatchupDays, 1);
  // Zero or a negative span means 300 seconds. Fractions of a second are cut off.
  const int64_t staleSeconds =
      staleAfter > chr::nanoseconds::zero() ? chr::duration_cast<chr::seconds>(staleAfter).count() : 300;
  const int64_t grace = std::max<int64_t>(graceDays, 0);

  // Today is still open and can gain blocks, so the window ends at yesterday in UTC.
  const chr::sys_days yesterday = chr::floor<chr::days>(now) - chr::days(1);
  chr::sys_days start = yesterday;
  // Without a backfill start the window is just yesterday. With one, it opens at that day or at
  // the catch-up bound, whichever is later: for yesterday March 9th and 3 catch-up days, not
  // before March 7th.
  if (!frame::trimSpace(backfillFrom).empty()) {
    auto from = frame::parseEpochDay(backfillFrom);
    if (!from) return std::unexpected(std::move(from.error()));
    start = std::max(*from, yesterday - chr::days(catchup - 1));
  }
  std::vector<std::string> due;
  // A backfill start after yesterday leaves nothing to bill, and the database is not asked.
  if (start > yesterday) return due;

  auto conn = pool_->acquire(ctx);
  if (!conn) return wrapped(std::move(conn.error()), "zk billing due days");
  const std::string nowText = timeParam(now);
  // A day that left the window unfinished (partial, failed, a run that died)
  // stays due until it succeeds: the window reaches back to the oldest such
  // day, within the catch-up bound. Its charges would otherwise never reach
  // an epoch.
  const chr::sys_days earliest = yesterday - chr::days(catchup - 1);
  // When the window already opens at the catch-up bound there is nothing earlier to look for.
  if (earliest < start) {
    // The inner query keeps the newest run of each day, so an old failure followed by a success
    // does not count. IS DISTINCT FROM also takes a NULL status as unfinished. The outer min
    // yields exactly one row, with an empty text when no such day exists, so reading row 0 below
    // needs no check.
    auto oldest = conn->query(ctx,
                              "SELECT COALESCE(min(billing_day)::text, '') FROM ("
                              "SELECT DISTINCT ON (billing_day) billing_day, status FROM zk_billing_runs"
                              " WHERE billing_day >= $1::date AND billing_day < $2::date"
                              " AND shard_index = 0 AND shard_count = 1"
                              " ORDER BY billing_day, started_at DESC NULLS LAST) r"
                              " WHERE status IS DISTINCT FROM 'success'",
                              {dayText(earliest), dayText(start)});
    if (!oldest) return wrapped(std::move(oldest.error()), "zk billing unfinished days");
    const std::string_view oldestDay = (*oldest)[0].text(0);
    if (!oldestDay.empty()) {
      auto from = frame::parseEpochDay(oldestDay);
      if (!from) return std::unexpected(std::move(from.error()));
      // The whole stretch from that day on is now examined. If the window was March 9th and the
      // 5th had failed, days 6 to 8 are looked at too, and those without a run become due.
      start = *from;
    }
  }
  // The age counts from the finish, or from the start while the run is unfinished. A run with
  // neither time gets kUnknownRunAge. The sort puts runs without a start time last, so they win
  // only when nothing better exists.
  auto runs = conn->query(ctx,
                          "SELECT DISTINCT ON (zk_billing_runs.billing_day) billing_day::text,"
                          " COALESCE(status, ''),"
                          " COALESCE(round(extract(epoch FROM ($3::timestamptz - COALESCE(finished_at, started_at)))),"
                          " $4)::bigint"
                          " FROM zk_billing_runs WHERE billing_day BETWEEN $1::date AND $2::date"
                          " AND shard_index = 0 AND shard_count = 1"
                          " ORDER BY zk_billing_runs.billing_day, started_at DESC NULLS LAST",
                          {dayText(start), dayText(yesterday), nowText, kUnknownRunAge});
  if (!runs) return wrapped(std::move(runs.error()), "zk billing runs");
  struct run {
    std::string status;
    int64_t age = kUnknownRunAge;
  };
  std::map<std::string, run> newest;
  for (auto r : *runs) {
    // An age that cannot be read is treated as unknown, which makes the run stale instead of
    // failing the list.
    auto age = r.get<int64_t>(2);
    newest[std::string(r.text(0))] = run{std::string(r.text(1)), age ? *age : kUnknownRunAge};
  }

  for (chr::sys_days d = start; d <= yesterday; d += chr::days(1)) {
    const std::string day = dayText(d);
    auto it = newest.find(day);
    // A day that has no run row at all is due.
    if (it == newest.end()) {
      due.push_back(day);
      continue;
    }
    const run& last = it->second;
    if (last.status == "success") continue;
    // A running day belongs to whoever started it until the run goes stale. With a limit of 300
    // seconds a run aged 120 is left alone, and one aged 300 is taken to have died.
    if (last.status == "running") {
      if (last.age >= staleSeconds) due.push_back(day);
      continue;
    }
    // Whatever is not success, running or partial is due at once, including failed and an empty
    // status.
    if (last.status != "partial") {
      due.push_back(day);
      continue;
    }
    // A partial day comes back when nothing is left pending, while a coupon can
    // still pay inside its grace window, or once the last run has gone stale.
    auto pending = conn->query(
        ctx,
        "SELECT count(*), COALESCE(bool_or($3::integer > 0 AND z.grace_started_at IS NOT NULL"
        " AND z.grace_started_at + make_interval(days => $3::integer) > $2::timestamptz), false)"
        " FROM zk_billing_events e LEFT JOIN zk_coupons z ON z.id = e.zk_id"
        " WHERE e.billing_day = $1::date AND e.status = 'pending_insufficient_funds'",
        {day, nowText, grace});
    if (!pending) return wrapped(std::move(pending.error()), "zk billing pending events");
    auto count = (*pending)[0].get<int64_t>(0);
    auto inGrace = (*pending)[0].get<bool>(1);
    if (!count) return std::unexpected(std::move(count.error()));
    if (!inGrace) return std::unexpected(std::move(inGrace.error()));
    // Say two events are pending, their coupons are out of grace and the limit is 300 seconds. At
    // age 100 the day is held back, and at 300 it is due again. With grace 0 the query gives
    // false, which leaves the count and the age to decide.
    if (*count == 0 || *inGrace || last.age >= staleSeconds) due.push_back(day);
  }
  return due;
}

// Tries once and does not wait. A lock held by someone else is not an error: the result comes back
// with Acquired false, so callers must check that flag. The advisory lock belongs to the database
// session, which is why the connection travels inside the returned lock.
Result<ZKBillingLock> SQLZKBillingRepository::TryBestEffortBillingLock(const platform::Context& ctx,
                                                                       std::string_view day) {
  ZKBillingLock lock{std::string(day), zkBillingLockKey(day), false, nullptr};
  if (!pool_) return std::unexpected(zkBillingSchemaUnavailableError());
  auto conn = pool_->acquire(ctx);
  if (!conn) return wrapped(std::move(conn.error()), "zk billing lock");
  // A session dropped while it may hold the lock is closed, never pooled again.
  std::shared_ptr<db::Conn> session(new db::Conn(std::move(*conn)), [](db::Conn* c) {
    // PostgreSQL frees a session's advisory locks when the session ends. Closing the connection
    // therefore also lets go of a lock whose owner dropped it without calling
    // ReleaseBestEffortBillingLock.
    if (c->valid()) c->impl().mark_broken();
    delete c;
  });
  auto got = db::try_advisory_lock(ctx, *session, db::AdvisoryKey(lock.Key));
  if (!got) {
    // Whether the server took the lock is unknown: the session must not go back to the pool.
    if (session->valid()) session->impl().mark_broken();
    return wrapped(std::move(got.error()), "zk billing lock");
  }
  if (*got) {
    lock.Acquired = true;
    // From here the lock lives as long as this session. Sending the connection back to the pool
    // now would hand the day lock to an unrelated user.
    lock.session = std::move(session);
  } else {
    // The lock was not taken, so this session holds nothing and can be pooled again.
    session->release();
  }
  return lock;
}

// Ignores the caller's context on purpose, as the unlock runs under its own deadline. A lock that
// was never acquired or was already released is left as it is.
void SQLZKBillingRepository::ReleaseBestEffortBillingLock(const platform::Context&, ZKBillingLock& lock) {
  if (!pool_ || frame::trimSpace(lock.Key).empty() || !lock.Acquired || !lock.session) return;
  // The session is moved out and the flag cleared before the unlock, so a second call does
  // nothing, whatever the outcome here.
  auto session = std::move(lock.session);
  lock.Acquired = false;
  if (!session->valid()) return;
  // If the unlock fails or reports that the lock was not held, the session is not released. It
  // then goes out of scope and its deleter closes it.
  auto released = db::advisory_unlock(platform::Context().with_timeout(kUnlockTimeout), *session,
                                      db::AdvisoryKey(lock.Key));
  // Only a session that let go of the lock goes back to the pool.
  if (released && *released) session->release();
}

// Lists one paying coupon for each block covered during the UTC day, in block id order. The
// balance is the one at the time of the query. ApplyBillingEvent reads it again under a lock
// before it takes money.
Result<std::vector<ZKBillingCandidate>> SQLZKBillingRepository::ListBillingCandidates(const platform::Context& ctx,
                                                                                      std::string_view day) {
  // The day is checked before the pool, so a malformed day gives its own error even without a
  // database.
  auto range = frame::epochDayRange(day);
  if (!range) return std::unexpected(std::move(range.error()));
  if (!pool_) return std::unexpected(zkBillingSchemaUnavailableError());
  auto conn = pool_->acquire(ctx);
  if (!conn) return wrapped(std::move(conn.error()), "zk billing candidates");
  // Coverage counts if it overlaps the day at all: a block first seen at 23:59 is billed for the
  // day, one removed exactly at its first instant is not. Among several coupons the one expiring
  // last pays, and equal expiries go to the lowest id. The "C" collation compares bytes, so nodes
  // with other database locales choose the same payer. Block ids are folded to lower case, so two
  // spellings are one block.
  static const std::string sql = fmt::format(
      "SELECT zk_id, block_id, balance, expires_micros FROM ("
      " SELECT DISTINCT ON (lower(c.block_id)) c.zk_id, lower(c.block_id) AS block_id,"
      " COALESCE(z.balance::text, '0') AS balance, {} AS expires_micros"
      " FROM zk_block_coverage c JOIN zk_coupons z ON z.id = c.zk_id"
      " WHERE c.first_seen_at < $2::timestamptz AND (c.removed_at IS NULL OR c.removed_at > $1::timestamptz)"
      " AND z.created_at < $2::timestamptz AND z.expires_at > $1::timestamptz"
      " ORDER BY lower(c.block_id), z.expires_at DESC, c.zk_id COLLATE \"C\") w"
      " ORDER BY block_id COLLATE \"C\"",
      sqlEpochMicros("z.expires_at"));
  auto rows = conn->query(ctx, sql,
                          {frame::unixRFC3339(range->start.time_since_epoch().count()),
                           frame::unixRFC3339(range->end.time_since_epoch().count())});
  if (!rows) return wrapped(std::move(rows.error()), "zk billing candidates");
  std::vector<ZKBillingCandidate> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (auto r : *rows) {
    // One unreadable balance fails the whole list. Skipping the row would quietly leave its block
    // unbilled.
    auto units = frame::decimal9ToUnitsString(r.text(2));
    if (!units) return std::unexpected(frame::ledgerAmountError());
    auto micros = r.get<int64_t>(3);
    if (!micros) return std::unexpected(std::move(micros.error()));
    out.push_back(ZKBillingCandidate{std::string(r.text(0)), std::string(r.text(1)), *units, utcFromMicros(*micros)});
  }
  return out;
}

// Applies one block-day charge in a single transaction: insert the event as pending, lock the
// coupon, check grace and balance, write the debit, then update the balance and the event.
// Business outcomes such as pending, expired or conflict are committed and returned as results. An
// error returns before the commit, so nothing of the attempt stays.
Result<ZKBillingApplyResult> SQLZKBillingRepository::ApplyBillingEvent(const platform::Context& ctx,
                                                                       const ZKBillingEvent& e) {
  // Checked before the database is touched. The debit below negates this amount, so it has to be
  // positive.
  auto amount = frame::positiveUnits(e.AmountUnits);
  if (!amount) return std::unexpected(std::move(amount.error()));
  if (!pool_) return std::unexpected(zkBillingSchemaUnavailableError());
  const std::string amountText = amount->str();
  auto conn = pool_->acquire(ctx);
  if (!conn) return wrapped(std::move(conn.error()), "zk billing apply");
  auto tx = conn->begin(ctx);
  if (!tx) return wrapped(std::move(tx.error()), "zk billing apply");

  ZKBillingApplyResult res;
  const std::optional<std::string> peer =
      e.CreatedByPeer.empty() ? std::nullopt : std::optional<std::string>(e.CreatedByPeer);
  // The row starts out as pending and turns charged only at the end. An empty RETURNING means that
  // an event is already there. If another transaction is just inserting the same one, PostgreSQL
  // waits here for it to finish.
  auto inserted = tx->query(
      ctx,
      "INSERT INTO zk_billing_events (billing_event_id, billing_day, zk_id, block_id, rate_id, amount_min_units,"
      " status, selected_by_rule, coupon_expires_at, created_by_peer_id, payload_hash)"
      " VALUES ($1, $2::date, $3, $4, $5, $6::bigint, 'pending_insufficient_funds', $7, $8::timestamptz, $9, $10)"
      " ON CONFLICT DO NOTHING RETURNING billing_event_id",
      {e.BillingEventID, e.BillingDay, e.ZKID, e.BlockID, e.RateID, amountText, std::string(kSelectedByRule),
       timeParam(e.CouponExpiresAt), peer, e.PayloadHash});
  if (!inserted) return wrapped(std::move(inserted.error()), "insert zk billing event");
  std::string status(kStatusPending);
  res.NewEvent = !inserted->empty();
  if (!res.NewEvent) {
    auto stored = loadEventForUpdate(ctx, *tx, e);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->payloadHash != e.PayloadHash) {
      // The same block-day built from other inputs: never charged twice, and a
      // stored charge is never undone.
      if (stored->status != kStatusCharged) {
        // Uses the stored id, because the conflicting row may have been found by day and block.
        auto n = tx->exec(ctx,
                          "UPDATE zk_billing_events SET status = 'conflict', error_code = 'ZK_BILLING_PAYLOAD_CONFLICT',"
                          " error_message = 'deterministic billing event payload mismatch' WHERE billing_event_id = $1",
                          {stored->id});
        if (!n) return wrapped(std::move(n.error()), "mark zk billing conflict");
      }
      // A conflict is an outcome and not an error. The caller sees it even when the stored event
      // was already charged and its row stayed unchanged.
      res.Status = kStatusConflict;
      res.Conflict = true;
      return commitWith(ctx, *tx, res);
    }
    status = stored->status;
    // A settled event is reported as a duplicate and not touched. One that is still pending falls
    // through and is tried again, which is how a day that was short of money gets paid later.
    if (status != kStatusPending) {
      res.Status = status;
      res.Duplicate = true;
      return commitWith(ctx, *tx, res);
    }
  }

  // The row lock makes charges of one coupon take turns, so the balance read here holds until the
  // commit. Without it two charges could both see 1000 units and both spend them. The grace check
  // uses the database clock, and a coupon with no grace start is never past its grace.
  auto coupon = tx->query(ctx,
                          "SELECT COALESCE(balance::text, '0'), (grace_started_at IS NOT NULL"
                          " AND grace_started_at + make_interval(days => $2::integer) <= now())"
                          " FROM zk_coupons WHERE id = $1 FOR UPDATE",
                          {e.ZKID, std::max<int64_t>(e.GraceDays, 0)});
  if (!coupon) return wrapped(std::move(coupon.error()), "lock zk coupon");
  // The event inserted above goes away with the transaction, so no event is left for a coupon that
  // does not exist.
  if (coupon->empty()) return platform::fail(platform::ErrorCode::NotFound, "zk coupon not found for billing");
  const std::string balanceText((*coupon)[0].text(0));
  auto graceOver = (*coupon)[0].get<bool>(1);
  if (!graceOver) return std::unexpected(std::move(graceOver.error()));

  // Ends the transaction itself, so its result must be returned at once. The new status and its
  // sync event are committed together.
  auto expire = [&](std::optional<std::string> balanceAfter) -> Result<ZKBillingApplyResult> {
    if (auto st = setEventUnpaid(ctx, *tx, e.BillingEventID, kStatusExpired, "ZK_GRACE_EXPIRED",
                                 "coupon grace period expired");
        !st)
      return std::unexpected(std::move(st.error()));
    if (auto st = appendZKBillingEventSyncEventTx(ctx, *tx, e.BillingEventID); !st)
      return std::unexpected(std::move(st.error()));
    res.Status = kStatusExpired;
    res.Expired = true;
    res.BalanceAfter = balanceAfter.value_or("");
    return commitWith(ctx, *tx, res);
  };
  // Tested before the balance: once the grace has run out, the event expires even if the balance
  // would now cover it. An unreadable balance does not stop this and just leaves BalanceAfter
  // empty.
  if (*graceOver) {
    auto units = balanceUnits(balanceText);
    return expire(units ? std::optional<std::string>(units->str()) : std::nullopt);
  }

  auto before = balanceUnits(balanceText);
  if (!before) return std::unexpected(std::move(before.error()));
  // A balance equal to the charge is enough. With 700 units against 1000, the event expires at
  // once when GraceDays is 0 and stays pending when it is above 0.
  if (*before < *amount) {
    if (e.GraceDays <= 0) return expire(before->str());
    if (auto st = setEventUnpaid(ctx, *tx, e.BillingEventID, kStatusPending, "ZK_INSUFFICIENT_FUNDS",
                                 "coupon balance is below daily storage charge");
        !st)
      return std::unexpected(std::move(st.error()));
    // COALESCE keeps the first start, so further unpaid days do not lengthen the grace period.
    auto grace = tx->exec(ctx, "UPDATE zk_coupons SET grace_started_at = COALESCE(grace_started_at, now()) WHERE id = $1",
                          {e.ZKID});
    if (!grace) return wrapped(std::move(grace.error()), "zk coupon grace");
    if (auto st = appendZKBillingEventSyncEventTx(ctx, *tx, e.BillingEventID); !st)
      return std::unexpected(std::move(st.error()));
    res.Status = kStatusPending;
    res.Pending = true;
    res.BalanceAfter = before->str();
    return commitWith(ctx, *tx, res);
  }

  // The charge: the debit row decides whether this event was paid already.
  const std::string ledgerID = zkBillingLedgerID(e.BillingEventID);
  // The debit is stored as a negative amount, since the balance is the plain sum of the ledger. ON
  // CONFLICT DO NOTHING turns an existing debit into an empty result, where an error would spoil
  // the transaction.
  auto debit = tx->query(ctx,
                         "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, source_event_id,"
                         " billing_day, block_id, created_by_peer_id)"
                         " VALUES ($1, $2, 'storage_daily_debit', -($3::bigint), $4, $5::date, $6, $7)"
                         " ON CONFLICT DO NOTHING RETURNING ledger_id",
                         {ledgerID, e.ZKID, amountText, e.BillingEventID, e.BillingDay, e.BlockID, peer});
  if (!debit) return wrapped(std::move(debit.error()), "insert zk coupon debit");
  // No row was written, so the balance must stay as it is. Either another debit holds this
  // block-day, which is a conflict, or this event's own debit is already there, which is a
  // duplicate.
  if (debit->empty()) {
    auto paidElsewhere = zkBlockDayDebitedElsewhereTx(ctx, *tx, e.BillingEventID);
    if (!paidElsewhere) return std::unexpected(std::move(paidElsewhere.error()));
    if (*paidElsewhere) {
      // Another debit (a peer's, another coupon's) holds this block-day: it
      // is paid, and this coupon is not charged for it a second time.
      if (auto st = markZKBlockDayPaidElsewhereTx(ctx, *tx, e.BillingEventID); !st)
        return std::unexpected(std::move(st.error()));
      res.Status = kStatusConflict;
      res.Conflict = true;
      // This call may have inserted the event itself, but the result must not report it as new.
      res.NewEvent = false;
      return commitWith(ctx, *tx, res);
    }
    res.Status = status;
    res.Duplicate = true;
    res.NewEvent = false;
    res.BalanceAfter = before->str();
    return commitWith(ctx, *tx, res);
  }
  // Cannot fall below zero, because the shorter balances have left above: 2500 less 1000 is 1500,
  // and 1000 less 1000 is 0.
  const frame::BigInt after = *before - *amount;
  const std::string afterText = after.str();
  // Writing a computed value is right only because the row is still locked. GREATEST keeps
  // last_billing_date from moving back when an older day is billed late. The grace start is
  // cleared if money is left, and a balance of exactly 0 keeps it.
  auto upd = tx->exec(ctx,
                      "UPDATE zk_coupons SET balance = $2::numeric / 1000000000,"
                      " last_billing_date = GREATEST(COALESCE(last_billing_date, $3::date), $3::date),"
                      " grace_started_at = CASE WHEN $2::numeric > 0 THEN NULL ELSE grace_started_at END"
                      " WHERE id = $1",
                      {e.ZKID, afterText, e.BillingDay});
  if (!upd) return wrapped(std::move(upd.error()), "debit zk coupon");
  if (auto st = appendZKBillingHistoryTx(ctx, *tx, e.BillingDay, e.ZKID, amountText, before->str(), afterText);
      !st)
    return std::unexpected(std::move(st.error()));
  // Clears the error left by an earlier pending attempt, and keeps a charged_at that is already
  // set.
  auto charged = tx->exec(ctx,
                          "UPDATE zk_billing_events SET status = 'charged', charged_at = COALESCE(charged_at, now()),"
                          " error_code = NULL, error_message = NULL WHERE billing_event_id = $1",
                          {e.BillingEventID});
  if (!charged) return wrapped(std::move(charged.error()), "charge zk billing event");
  // The sync events come after the event and ledger rows have their final form. Being in the same
  // transaction, they cannot be stored without the charge, nor the charge without them.
  if (auto st = appendZKBillingEventSyncEventTx(ctx, *tx, e.BillingEventID); !st)
    return std::unexpected(std::move(st.error()));
  if (auto st = appendZKCouponLedgerSyncEventTx(ctx, *tx, ledgerID); !st)
    return std::unexpected(std::move(st.error()));
  res.Status = kStatusCharged;
  res.Charged = true;
  res.BalanceAfter = afterText;
  return commitWith(ctx, *tx, res);
}

// Returns the run id that RecordRunFinish needs. Starting a day again takes over its existing row
// rather than adding one.
Result<std::string> SQLZKBillingRepository::RecordRunStart(const platform::Context& ctx, std::string_view day) {
  if (!pool_) return std::unexpected(zkBillingSchemaUnavailableError());
  const std::string runID = zkBillingRunID(day);
  auto conn = pool_->acquire(ctx);
  if (!conn) return wrapped(std::move(conn.error()), "zk billing run start");
  const std::optional<std::string> peer = peerID_.empty() ? std::nullopt : std::optional<std::string>(peerID_);
  // Clearing finished_at matters on a rerun: ListDueDays prefers it over started_at, and an old
  // finish would make a fresh run look stale. The error of the last attempt is cleared as well.
  auto n = conn->exec(ctx,
                      "INSERT INTO zk_billing_runs (run_id, billing_day, shard_index, shard_count, status, started_at,"
                      " peer_id, code_version) VALUES ($1, $2::date, 0, 1, 'running', now(), $3, $4)"
                      " ON CONFLICT (billing_day, shard_index, shard_count) DO UPDATE SET run_id = EXCLUDED.run_id,"
                      " status = 'running', started_at = EXCLUDED.started_at, peer_id = EXCLUDED.peer_id,"
                      " code_version = EXCLUDED.code_version, finished_at = NULL, error = NULL",
                      {runID, std::string(frame::trimSpace(day)), peer, frame::envString("RELAY_BUILD_VERSION", "dev")});
  if (!n) return wrapped(std::move(n.error()), "zk billing run start");
  return runID;
}

Status SQLZKBillingRepository::RecordRunFinish(const platform::Context& ctx, std::string_view runID,
                                               const ZKBillingDaySummary& s, const platform::Error* runError) {
  if (!pool_) return std::unexpected(zkBillingSchemaUnavailableError());
  // An error outweighs pending events, and pending events outweigh success. ListDueDays acts on
  // this word: success closes the day, failed brings it back at once, and partial does so under
  // conditions.
  const std::string status = runError ? "failed" : s.PendingEvents > 0 ? "partial" : "success";
  auto conn = pool_->acquire(ctx);
  if (!conn) return wrapped(std::move(conn.error()), "zk billing run finish");
  const std::optional<std::string> err = runError ? std::optional<std::string>(runError->message()) : std::nullopt;
  // Pending and skipped events share one column, so 1 pending and 2 skipped are stored as 3. A run
  // id without a row changes nothing and gives no error.
  auto n = conn->exec(ctx,
                      "UPDATE zk_billing_runs SET status = $2, finished_at = now(), processed_events = $3,"
                      " charged_events = $4, skipped_events = $5, error = $6 WHERE run_id = $1",
                      {std::string(runID), status, s.BillableEvents, s.ChargedEvents, s.PendingEvents + s.SkippedEvents,
                       err});
  if (!n) return wrapped(std::move(n.error()), "zk billing run finish");
  return {};
}

// Rebuilds the active block table and its count in one transaction. PostgreSQL readers keep seeing
// the old rows until the commit, so they do not meet an empty table.
Status SQLZKBillingRepository::RefreshActiveBlockCache(const platform::Context& ctx, int64_t graceDays) {
  if (!pool_) return std::unexpected(zkBillingSchemaUnavailableError());
  const int64_t grace = std::max<int64_t>(graceDays, 0);
  auto conn = pool_->acquire(ctx);
  if (!conn) return wrapped(std::move(conn.error()), "zk active block cache");
  auto tx = conn->begin(ctx);
  if (!tx) return wrapped(std::move(tx.error()), "zk active block cache");
  // Runs inside the transaction, so the second call sees the rows deleted and inserted here before
  // they are committed.
  auto count = [&]() -> Result<int64_t> {
    auto rows = tx->query(ctx, "SELECT count(*) FROM zk_active_blocks");
    if (!rows) return std::unexpected(std::move(rows.error()));
    return (*rows)[0].get<int64_t>(0);
  };
  // Another node's refresh (or a list's) between this one's delete and insert
  // would make the insert collide with the rows it just wrote.
  if (auto n = tx->exec(ctx, "LOCK TABLE zk_active_blocks IN SHARE ROW EXCLUSIVE MODE"); !n)
    return wrapped(std::move(n.error()), "zk active block cache");
  // Counted after the lock is taken, so another writer cannot change the number before the delete.
  auto before = count();
  if (!before) return wrapped(std::move(before.error()), "zk active block cache");
  if (auto n = tx->exec(ctx, "DELETE FROM zk_active_blocks"); !n)
    return wrapped(std::move(n.error()), "zk active block cache");
  // The statement text is built once. The grace days are passed as its parameter at each refresh.
  static const std::string insertSQL = zkActiveBlocksInsertSQL(false);
  if (auto n = tx->exec(ctx, insertSQL, {grace}); !n)
    return wrapped(std::move(n.error()), "zk active block cache");
  auto after = count();
  if (!after) return wrapped(std::move(after.error()), "zk active block cache");
  // Under the table lock no other writer has changes pending: the count's rows fold into one.
  if (auto n = tx->exec(ctx, "DELETE FROM zk_active_block_count_deltas"); !n)
    return wrapped(std::move(n.error()), "zk active block count");
  // With the older deltas deleted just above, this row alone carries the full count.
  if (auto n = tx->exec(ctx, "INSERT INTO zk_active_block_count_deltas (delta) VALUES ($1)", {*after}); !n)
    return wrapped(std::move(n.error()), "zk active block count");
  // The removed figure is the net drop: 10 before and 7 after gives 3. Blocks added by the same
  // refresh offset it, and growth shows as 0.
  platform::log::info("zk active block cache refreshed", {{"before", *before},
                                                          {"after", *after},
                                                          {"removed_by_grace_expiry", std::max<int64_t>(*before - *after, 0)},
                                                          {"grace_days", grace}});
  if (auto st = tx->commit(ctx); !st) return wrapped(std::move(st.error()), "zk active block cache");
  return {};
}

// Retries one coupon's pending events in a single transaction, so they are stored together or not
// at all. The error is a field of the result beside the summary, so callers must look at Error
// before they use the numbers.
ZKPendingRetryResult SQLZKBillingRepository::RetryPendingBillingForCoupon(const platform::Context& ctx,
                                                                          std::string_view zkID, UtcTime now,
                                                                          int64_t graceDays) {
  ZKPendingRetryResult out;
  if (!pool_) {
    out.Error = zkBillingSchemaUnavailableError();
    return out;
  }
  auto conn = pool_->acquire(ctx);
  if (!conn) {
    out.Error = std::move(conn.error()).wrap("zk pending retry");
    return out;
  }
  auto tx = conn->begin(ctx);
  if (!tx) {
    out.Error = std::move(tx.error()).wrap("zk pending retry");
    return out;
  }
  if (auto st = retryPendingBillingForCouponTx(ctx, *tx, frame::trimSpace(zkID), now, graceDays, peerID_, out.Summary);
      !st) {
    out.Error = std::move(st.error());
    return out;  // the transaction rolls back with tx
  }
  // A failed commit sets Error too, because the work in the summary was then not confirmed as
  // stored.
  if (auto st = tx->commit(ctx); !st) out.Error = std::move(st.error()).wrap("zk pending retry commit");
  return out;
}

// Sets the cached balances to the ledger sums and returns the new ones. Chunks are committed one
// by one, so an error part way leaves the earlier chunks rebuilt. Running it again is harmless, as
// the sum does not depend on the old balance.
Result<ZKBillingRebuildResult> SQLZKBillingRepository::RebuildBalancesFromLedger(const platform::Context& ctx) {
  if (!pool_) return std::unexpected(zkBillingSchemaUnavailableError());
  auto conn = pool_->acquire(ctx);
  if (!conn) return wrapped(std::move(conn.error()), "zk balance rebuild");
  ZKBillingRebuildResult out;
  // Coupons in id order, a chunk per transaction: every writer of a coupon's
  // ledger holds the coupon's row while it writes, so once the chunk's rows are
  // locked a sum taken by a later statement sees every debit and credit that
  // the cache took in. One statement would sum from its own start and write a
  // balance that misses a charge committed while it waited for the row.
  std::string after;
  for (;;) {
    auto tx = conn->begin(ctx);
    if (!tx) return wrapped(std::move(tx.error()), "zk balance rebuild");
    // Pages by id, starting after the empty text. The fixed order makes two rebuilds take their
    // locks in the same sequence. The lock and the sum must stay separate statements, which relies
    // on READ COMMITTED, PostgreSQL's default, giving the second one a new snapshot.
    auto locked = tx->query(ctx,
                            "SELECT id FROM zk_coupons WHERE id > $1 ORDER BY id"
                            " LIMIT $2 FOR UPDATE",
                            {after, kRebuildChunk});
    if (!locked) return wrapped(std::move(locked.error()), "zk balance rebuild lock");
    // Nothing was locked or changed, so this last transaction can end without a commit.
    if (locked->empty()) break;
    std::vector<std::string> ids;
    ids.reserve(locked->size());
    for (auto r : *locked) ids.emplace_back(r.text(0));
    // A coupon without ledger rows gets 0. A ledger of 5000 and -1000 units gives 4000, stored as
    // 0.000004.
    auto rows = tx->query(ctx,
                          "UPDATE zk_coupons z SET balance = COALESCE((SELECT sum(l.amount_min_units)"
                          " FROM zk_coupon_ledger l WHERE l.zk_id = z.id), 0)::numeric / 1000000000"
                          " WHERE z.id = ANY($1::text[]) RETURNING z.id, z.balance::text",
                          {db::textArray(ids)});
    if (!rows) return wrapped(std::move(rows.error()), "zk balance rebuild");
    for (auto r : *rows) out.Balances[std::string(r.text(0))] = frame::formatDecimal9(r.text(1));
    if (auto st = tx->commit(ctx); !st) return wrapped(std::move(st.error()), "zk balance rebuild commit");
    // Moves on only after the chunk is committed. The ids came sorted, so the last one is the
    // highest and no coupon is visited twice.
    after = ids.back();
    // A short chunk is the last one: 1200 coupons go as 500, 500 and 200. With exactly 500, one
    // more query finds nothing and ends the loop.
    if (static_cast<int64_t>(ids.size()) < kRebuildChunk) break;
  }
  // Counts the coupons that were rewritten, including those whose balance was already right.
  out.UpdatedCoupons = static_cast<int64_t>(out.Balances.size());
  return out;
}

}  // namespace meshd::zk
