// The node's certified applier: one thread that applies the certified
// transfers waiting for it in one serializable transaction, in arrival order,
// each under its own savepoint at its own height with its own certificate,
// and answers each request after the one commit. Request threads do the
// signature checks and every read that needs no lock first (prepare), so the
// applier's transaction holds the height and circulation locks only for the
// lookups and writes themselves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/ledger/certified_apply.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::ledger {

// One waiting transfer and the promise its request thread waits on.
struct certifiedApplierMember {
  platform::Context Ctx;  // the request's; the applier only checks that it still lasts
  certifiedPreparedTransfer Prepared;
  std::promise<platform::Result<certifiedTransferOutcome>> Answer;
};
using certifiedApplierMemberPtr = std::shared_ptr<certifiedApplierMember>;

// "certified applier queue is full": the request is refused before anything is applied.
const platform::Error& certifiedApplierOverloadedError();

class certifiedApplier {
 public:
  certifiedApplier(size_t groupMax, size_t queueMax) : groupMax_(groupMax), queueMax_(queueMax) {}

  enum class Submitted { Accepted, Full, Closed };
  Submitted submit(certifiedApplierMemberPtr member);
  // The thread's body: until stop is requested and nothing waits, takes what
  // waits (at most the group size, never waiting for more) and applies it.
  void run(frame::App& app, std::stop_token stop);
  size_t groupMax() const { return groupMax_; }

 private:
  const size_t groupMax_;
  const size_t queueMax_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<certifiedApplierMemberPtr> queue_;
  bool closed_ = false;  // set by the thread once it stopped with an empty queue
};

// The group's work: one transaction for all members (retried whole up to three
// times on a serialization or lock failure); when the group cannot commit,
// each member is applied alone with the retry rule. Every member is answered
// exactly once, and none as applied before its commit.
void applyCertifiedWalletTransferGroup(frame::App& app, const std::vector<certifiedApplierMemberPtr>& members);

// The node's applier, started at its first use; nullptr when switched off
// (RELAY_CERTIFIED_APPLIER=0) or without a ledger state.
std::shared_ptr<certifiedApplier> nodeCertifiedApplier(frame::App& app);

// One transfer through the node's applier: prepared here, applied in the next
// group, answered after its commit. Without an applier (or once it closed):
// applyCertifiedWalletTransferWithRetry. A full queue: the overload error.
platform::Result<certifiedTransferOutcome> applyCertifiedWalletTransferGrouped(
    frame::App& app, const platform::Context& ctx, const walletTransferRequest& request,
    const WalletLedgerTransferMetadata& metadata);

}  // namespace meshd::ledger
