// Registry mutations run on one relay, the wallet-ledger primary, which also
// settles their fees; every other relay hands them on once.
#pragma once

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::registry {

inline constexpr std::string_view kRegistryForwardedHeader = "X-Orvek-Registry-Forwarded";

// Whether the request carries the mark (trimmed, not empty, not "0" or
// "false" in any case); false without a request. It only stops a second hop.
bool registryMutationAlreadyForwarded(const platform::http::Request* req);

// True when it has answered: the request went to the primary, or could not.
// Acts only in the signature-guarded mode and while the primary is another
// relay; a request that was already forwarded once is refused (409).
bool forwardRegistryMutationIfRequired(frame::App& app, platform::http::ResponseWriter& w,
                                       const platform::http::Request& req, const platform::json::Json& body,
                                       frame::Instant start);

}  // namespace meshd::registry
