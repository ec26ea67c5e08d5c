// A verify of a nonce this relay does not hold, asked once of its peer relays.
#pragma once

#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/nonces/issue/verify_rows.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::nonces {

inline constexpr std::string_view kNonceVerifyForwardedHeader = "X-Orvek-Relay-Nonce-Verify-Forwarded";
inline constexpr int64_t kNonceVerifyForwardAnswerLimit = 131072;

// The mark: a trimmed value other than blank, "0" or "false" (any case).
bool walletNonceVerifyAlreadyForwarded(const platform::http::Request& req);
// The sync peers' normal base URLs without this node's own and without repeats.
std::vector<std::string> walletNonceVerifyPeerURLs(frame::App& app, const platform::Context& ctx,
                                                   const platform::http::Request& req);
// A 404, or an "error" object whose code is NONCE_INVALID or NONCE_EXPIRED.
bool walletNonceVerifyPeerMiss(const platform::json::Json& answer, int status);

struct walletNonceVerifyForwardResult {
  platform::json::Json Answer;
  int Status = 0;
  bool OK = false;  // false: no peer answered other than a miss
};
// Each peer in order until one answers other than a miss. The call names the
// proven caller's server wallets (when checked) for the peer to hold it to.
walletNonceVerifyForwardResult forwardWalletNonceVerify(frame::App& app, const platform::Context& ctx,
                                                        const platform::http::Request& req,
                                                        const platform::json::Json& payload,
                                                        const walletNonceServers& servers);

}  // namespace meshd::nonces
