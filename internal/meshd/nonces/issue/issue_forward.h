// A purchase sent to a relay that is not the wallet-ledger primary: under
// certified finality only the primary moves the fees and certifies them, so
// the purchase goes there as a wallet transfer does, and the primary's answer
// is this relay's. A relay that cannot reach it answers the ledger's error
// naming the primary, never a refusal from its own copy of the books.
#pragma once

#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/stage_timings.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::nonces {

inline constexpr std::string_view kWalletNonceForwardedHeader = "X-Orvek-Wallet-Nonce-Forwarded";

// True when it answered: the purchase was forwarded (the primary's status and
// answer), or it could not be (503 LEDGER_BACKEND_UNAVAILABLE with the
// readiness record), or it had been forwarded here already (409
// NOT_WALLET_LEDGER_PRIMARY). False on the primary, without certified
// finality, and wherever no other relay is the primary: issue here.
bool forwardWalletNonceIssueToPrimary(frame::App& app, platform::http::ResponseWriter& w,
                                      const platform::http::Request& req, const platform::json::Json& payload,
                                      std::string_view path, frame::stageTimings& timings,
                                      frame::Instant start);

}  // namespace meshd::nonces
