// POST /wallet/nonce/verify: a storage server consumes a prepaid nonce.
#pragma once

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/nonces/issue/verify_input.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::nonces {

// The whole verify, forwarding included.
inline constexpr std::chrono::milliseconds kNonceVerifyDeadline{1500};
// A read nonce lives this long after it was issued.
inline constexpr int64_t kReadNonceLifetimeSeconds = 360;

void handleWalletNonceVerify(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                             const Json& payload, frame::Instant start);

void registerVerifyHandlers(frame::HandlerTable& table);

}  // namespace meshd::nonces
