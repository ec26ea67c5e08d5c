// POST /wallet/signup: registers a wallet's identity, then makes sure it has
// its one-time faucet grant (replayed, forwarded to the wallet-ledger primary,
// or granted here).
#pragma once

#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/wallets/faucet_policy.h"
#include "meshd/wallets/faucet_tool.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::wallets {

inline constexpr std::string_view kWalletSignupForwardedHeader = "X-Orvek-Wallet-Signup-Forwarded";

void handleWalletSignup(frame::App& app, platform::http::ResponseWriter& w,
                        const platform::http::Request& req, const platform::json::Json& payload,
                        frame::Instant start);

// The forwarded mark (any non-blank value), believed only from a relay that
// proved who it is (any caller while RELAY_PEER_SIGNATURE_ENFORCE is "0"): a
// client must not keep a signup, and so a grant, on a node that is not the
// primary.
bool walletSignupAlreadyForwarded(frame::App& app, const platform::http::Request& req);

struct walletSignupForwardOutcome {
  platform::json::Json answer;  // the primary's answer, or the details of the failed attempts
  int status = 0;
  bool forwarded = false;
};
// Sends the signup once to the wallet-ledger primary when this node is not it.
// Not forwarded with a null answer: nothing to forward to.
walletSignupForwardOutcome forwardWalletSignup(frame::App& app, const platform::Context& ctx,
                                               const platform::http::Request& req,
                                               const platform::json::Json& payload);

platform::json::Json walletSignupResponse(std::string_view walletID, std::string_view registered,
                                          const walletSignupFaucetResult& faucet,
                                          const faucetIdentity* identity);

void registerSignupHandlers(frame::HandlerTable& table);

}  // namespace meshd::wallets
