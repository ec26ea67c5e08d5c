// The one place where an error returned by a governance step (vote parsing,
// repository, snapshot, deposit, finalization) becomes an HTTP answer.
#pragma once

#include "meshd/frame/answers.h"
#include "platform/error.h"
#include "platform/http/response_writer.h"

namespace meshd::governance {

// {"status": "error", "error_code", "message"} with the legacy-compatible
// writer. The first known error the chain holds decides status and code; the
// message is the full text unless the kind has a fixed one. Anything unknown
// is a 400 "GOVERNANCE_INVALID_REQUEST".
void writeGovernanceMutationError(platform::http::ResponseWriter& w, const platform::Error& err,
                                  frame::Instant start);

}  // namespace meshd::governance
