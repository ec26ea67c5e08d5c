// Unpaid purchases nobody can finish any more. A purchase answered to be sent
// again (its billing unconfirmed) keeps its billing_pending row and its held
// rule use for the resend; once its signature window has passed, a resend is
// refused before the row is looked up. Such a row is removed with its held
// use, or, when its legs did pay, marked paid and its use published.
#pragma once

#include <cstdint>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::nonces {

struct unpaidNonceSweep {
  int64_t Removed = 0;
  int64_t MarkedPaid = 0;
  int64_t Skipped = 0;  // held by a request, or not judged this time
};

// RELAY_UNPAID_NONCE_SWEEP_GRACE (a duration, default 60s): how long past its
// signature window a row is left alone, so that no billing of it can still be
// on its way (a request's deadline, an applier group's own).
frame::Duration unpaidNonceSweepGrace();

// One pass over the oldest such rows (at most 100), each in a transaction of
// its own under the purchase's lock; an error only when the candidates could
// not be read.
platform::Result<unpaidNonceSweep> sweepUnpaidWalletNonces(frame::App& app, const platform::Context& ctx);

}  // namespace meshd::nonces
