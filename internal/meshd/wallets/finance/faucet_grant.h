// The one-time faucet grant of a signup: the certified grant through the
// certified apply engine when production financial finality is required,
// else the legacy grant (one signed ttx row with the balance caches), and the
// replay of a wallet's earlier grant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/ledger/records.h"
#include "meshd/wallets/faucet_policy.h"
#include "meshd/wallets/faucet_tool.h"
#include "meshd/wallets/signup_input.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::wallets {

inline constexpr std::string_view kFaucetIdempotencyPrefix = "faucet_signup:";

// The grant of a registered wallet, by the network's finality mode.
platform::Result<walletSignupFaucetResult> registerWalletAndGrantFaucet(frame::App& app,
                                                                        const platform::Context& ctx,
                                                                        std::string_view relayBaseURL,
                                                                        const walletSignupInput& input,
                                                                        const faucetIdentity& faucet);

// The legacy grant. The tool signs while no row is locked: the checks run
// once in a transaction that is rolled back, the tool signs, and the checks
// run again with the writes in the transaction that commits, so a slow tool
// holds up no other money movement.
platform::Result<walletSignupFaucetResult> registerWalletAndGrantLegacyFaucet(frame::App& app,
                                                                              const platform::Context& ctx,
                                                                              const walletSignupInput& input,
                                                                              const faucetIdentity& faucet);

platform::Result<walletSignupFaucetResult> registerWalletAndGrantCertifiedFaucet(
    frame::App& app, const platform::Context& ctx, std::string_view relayBaseURL,
    const walletSignupInput& input, const faucetIdentity& faucet);

// The policy gate of a certified grant; an empty status means allowed.
walletSignupFaucetResult certifiedFaucetPolicyGate(const platform::json::Json& policy,
                                                   std::string_view relayBaseURL,
                                                   std::string_view faucetWalletID);
walletSignupFaucetResult validateCertifiedFaucetPolicy(frame::App& app, const platform::Context& ctx,
                                                       std::string_view relayBaseURL,
                                                       const faucetIdentity& faucet);

// The input with the policy's amount: grant_amount_units, else grant_amount
// or amount as written, else the built-in amount.
platform::Result<walletSignupInput> faucetGrantInputFromPolicy(const platform::json::Json& policy,
                                                               const walletSignupInput& input);
platform::Result<walletSignupInput> faucetGrantInput(frame::App& app, const platform::Context& ctx,
                                                     const walletSignupInput& input);

// The key grants were made under before "faucet_signup:" + wallet id.
std::string legacyFaucetSignupIdempotencyKey(const walletSignupInput& input);

// A wallet's earlier grant, locked: a settled certified transfer of either
// key or of the signup reference, else a "freegrant" ttx row from any sender.
platform::Result<std::optional<walletSignupFaucetResult>> existingCertifiedFaucetGrantTx(
    const platform::Context& ctx, platform::db::Tx& tx, std::string_view walletID,
    std::string_view currentKey, std::string_view olderKey);

// The replay of the signup route, in both finality modes. afterGrants: the
// look first waits (within the context) for every grant of the wallet still
// running, legacy or certified, by taking the locks they hold until they
// commit; a copy whose own grant was refused then sees the copy that granted.
// When the request's time is over (a copy refused in the applier's queue, at
// the take of a group whose live members may still grant), the look keeps
// looking within its own short time.
platform::Result<std::optional<walletSignupFaucetResult>> existingSignupFaucetGrant(
    frame::App& app, const platform::Context& ctx, const walletSignupInput& input, bool afterGrants = false);

walletSignupFaucetResult certifiedFaucetResult(std::string_view status, std::string_view amount,
                                               const platform::json::Json& certificate, bool duplicate,
                                               const ledger::SettlementResult& result);

// The reason word of a grant error that is not a signup refusal.
std::string faucetGrantFailureReason(const platform::Error& err);

}  // namespace meshd::wallets
