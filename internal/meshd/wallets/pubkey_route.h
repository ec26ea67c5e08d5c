// GET /wallet/pubkey: a registered wallet's signing key, algorithm, crypto
// profile and ML-KEM-768 key, read straight from wallet_keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::wallets {

struct walletPubkeyRecord {
  std::string SignPublicKey;
  std::string SignAlgorithm;  // "ML-DSA-65" when stored blank
  std::optional<std::string> CryptoProfile;
  std::optional<std::string> KEMPublicKey;
};

// The row of a wallet whose signing key is not blank; nothing for an unknown
// wallet or a key-less row.
platform::Result<std::optional<walletPubkeyRecord>> fetchWalletPubkeyRecord(frame::App& app,
                                                                            const platform::Context& ctx,
                                                                            std::string_view walletID);

// The handler of GET /wallet/pubkey?wallet_id=...
void handleWalletPubkey(frame::App& app, platform::http::ResponseWriter& w,
                        const platform::json::Json& payload, frame::Instant start);

}  // namespace meshd::wallets
