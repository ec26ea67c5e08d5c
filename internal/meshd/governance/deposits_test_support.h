// A deposit placed in a transaction of its own, for the tests of the hold
// itself and of what comes after it; the vote open places it inside the
// transaction that appends the vote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/governance/deposits.h"
#include "meshd/governance/votes.h"
#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::governance::test_support {

inline GovernanceDepositOutcome lockDepositAlone(frame::App& app, GovernanceSettlementService& service,
                                                 const platform::Context& ctx, const GovernanceVote& vote,
                                                 std::string_view walletID, int64_t lockAtUnix) {
  auto failed = [](platform::Error err, GovernanceDeposit d = {}) {
    return GovernanceDepositOutcome{std::move(d), false, std::move(err)};
  };
  auto* pool = app.hotPool();
  if (!pool || !service.ready(ctx))
    return failed(platform::Error(platform::ErrorCode::Unavailable,
                                  std::string(kErrGovernanceSettlementNotConfigured)));
  auto attempt = [&]() -> GovernanceDepositOutcome {
    auto conn = pool->acquire(ctx);
    if (!conn) return failed(std::move(conn.error()));
    auto tx =
        conn->begin(ctx, platform::db::TxOptions{.isolation = platform::db::IsolationLevel::Serializable});
    if (!tx) return failed(std::move(tx.error()));
    auto out = service.LockGovernanceDepositTx(ctx, *tx, vote, walletID, lockAtUnix);
    if (!out.ok()) return out;
    if (auto done = tx->commit(ctx); !done) return failed(std::move(done.error()), out.Deposit);
    return out;
  };
  // A lock of the same key that committed while this one waited for the
  // key's lock is not in its snapshot, and its insert collides: the next
  // attempt finds that hold.
  constexpr int kAttempts = 3;
  for (int n = 1;; ++n) {
    auto out = attempt();
    if (out.ok() || n == kAttempts) return out;
    if (out.Error->sqlstate() != "23505" && !platform::db::is_retryable(*out.Error)) return out;
  }
}

}  // namespace meshd::governance::test_support
