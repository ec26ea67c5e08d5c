// The write locks of wallets' balances: one advisory lock per wallet, taken
// in ascending wallet id order, by every writer of balances that runs outside
// the certified engine (the fast nonce issue, which moves projections, and
// the materializer of its fee rows, which moves histories) and by a certified
// attempt that must not lose a race to one. The engine's attempt takes them
// for the session before its serializable transaction begins, so that its
// snapshot is taken once no other writer can move those balances: its row
// locks then never meet a concurrent update (40001). All take them before any
// row lock, in the same order, so none can deadlock another.
#pragma once

#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/db/conn.h"
#include "platform/db/pipeline.h"
#include "platform/error.h"

namespace meshd::ledger {

// Transaction-scoped, for a writer's own transaction (or implicit one).
platform::db::Statement walletWriteXactLocksStatement(const std::vector<std::string>& wallets);

// Session-scoped, held until released. Take them outside any transaction.
class walletWriteSessionLocks {
 public:
  // Waits for every lock under the context. A failed wait may have left some
  // held: the connection is then not pooled again.
  static platform::Result<walletWriteSessionLocks> take(const platform::Context& ctx,
                                                        platform::db::Conn& conn,
                                                        std::vector<std::string> wallets);
  walletWriteSessionLocks(walletWriteSessionLocks&& other) noexcept;
  walletWriteSessionLocks& operator=(walletWriteSessionLocks&&) = delete;
  walletWriteSessionLocks(const walletWriteSessionLocks&) = delete;
  ~walletWriteSessionLocks() { release(); }

  // Gives them back (after the transaction ended). A connection that cannot
  // confirm it is not pooled again, so no lock outlives its holder's work.
  void release();

 private:
  walletWriteSessionLocks(platform::db::Conn* conn, std::vector<std::string> wallets)
      : conn_(conn), wallets_(std::move(wallets)) {}
  platform::db::Conn* conn_;
  std::vector<std::string> wallets_;
};

}  // namespace meshd::ledger
