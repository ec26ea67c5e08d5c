// What the two faucet grants, the signup route and the faucet status share:
// the faucet result of a signup, the faucet policy of the active network
// configuration with its issuer rule, the faucet wallet's registration and
// the row lock of the two wallets of a grant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/wallets/faucet_tool.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::wallets {

inline constexpr std::string_view kFaucetMemo = "freegrant";
inline constexpr std::string_view kFaucetReason = "wallet_signup_faucet";

// The faucet part of a signup answer.
struct walletSignupFaucetResult {
  std::string Status;  // "granted", "duplicate_noop", "pending", "disabled"
  std::string Amount;  // 9-decimal token text
  std::string TxHash;  // lower-case hex
  std::string Finality;
  std::string CertificateID;
  std::string SettlementID;
  int64_t LedgerHeight = 0;
  platform::json::Json Certificate;  // a dictionary, or null
  std::string Reason;
  bool Duplicate = false;

  // {"status" ("pending" when blank), then each other field when set}.
  platform::json::Json responseMap() const;
};

inline walletSignupFaucetResult pendingFaucet(std::string_view reason) {
  walletSignupFaucetResult r;
  r.Status = "pending";
  r.Reason = std::string(reason);
  return r;
}

// The configuration's top-level faucet_policy when it has a key, else the
// policy's faucet_policy when it is a dictionary, else an empty one (a copy).
platform::json::Json activeFaucetPolicy(frame::App& app, const platform::Context& ctx);

// A policy flag: a boolean as it is, the exact texts "1", "t", "T", "TRUE",
// "true", "True" and "0", "f", "F", "FALSE", "false", "False", else def.
bool faucetPolicyFlag(const platform::json::Json& v, bool def);

// Checks the tool's identity of the faucet wallet and writes its wallet_keys
// row in the caller's transaction, locked until it ends. A stored row with
// another signing key is refused. The identity goes to replication with the
// row, as a signup's does, so the peers that apply its grants hold its key;
// the epochs come from networkConfig.
platform::Status ensureFaucetRegistered(const platform::Context& ctx, platform::db::Tx& tx,
                                        const faucetIdentity& faucet,
                                        const platform::json::Json& networkConfig);

// Locks both wallet_keys rows; "wallet row lock failed" when one is missing.
platform::Status lockSignupWalletRows(const platform::Context& ctx, platform::db::Tx& tx,
                                      std::string_view faucetWalletID, std::string_view walletID);

// An issuer entry names the faucet wallet, is active (status blank or exactly
// "active") and is for every relay or for this one.
bool faucetPolicyAllowsIssuer(const platform::json::Json& policy, std::string_view relayBaseURL,
                              std::string_view faucetWalletID);

}  // namespace meshd::wallets
