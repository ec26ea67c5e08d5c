// The ML-DSA-65 check of a signing string, the binding of a wallet id to its
// key, and the local timeouts of a registry write transaction.
#pragma once

#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/services/mutation_error.h"
#include "platform/context.h"
#include "platform/db/tx.h"

namespace meshd::services {

svcStatus serviceRegistryVerifySignature(frame::App& app, const platform::Context& ctx,
                                         std::string_view signing, std::string_view signature,
                                         std::string_view publicKey, std::string_view code);
svcStatus serviceRegistryAssertWalletMatchesPublicKey(std::string_view walletID, std::string_view publicKey,
                                                      std::string_view code);
// lock_timeout 2500 ms, statement_timeout 8000 ms.
platform::Status serviceRegistrySetLocalMutationTimeouts(const platform::Context& ctx, platform::db::Tx& tx);

}  // namespace meshd::services
