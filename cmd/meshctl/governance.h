// governance reconcile: votes whose automatic follow-up stalled, found and
// (when asked) requeued once through the node's finalize route.
#pragma once

#include <string>

#include "platform/json/value.h"

namespace meshctl {

// "finalize", "resume_application", "resume_deposit_settlement", or "" for a
// vote detail that needs nothing.
std::string governanceRecoveryAction(const platform::json::Json& detail);

}  // namespace meshctl
