// A peer's deposit hold change is taken only as the carrying out of a vote
// on this relay's own chain: a lock needs the vote's open (its proposer's
// wallet and deposit), a release or capture needs the vote's finalized result
// that returns or takes the deposit. Governance is the only producer of hold
// events, so any other hold from a peer is refused.
#pragma once

#include "meshd/frame/app.h"
#include "meshd/ledger/balance_hold_events.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::governance {

platform::Status authorizePeerDepositHoldEvent(frame::App& app, const platform::Context& ctx,
                                               const ledger::balanceHoldEvent& event);

}  // namespace meshd::governance
