// The rows a nonce verify reads and deletes: the stored nonce, the commit
// record of a consumed append nonce, and the consuming deletes. A nonce whose
// billing is still pending is not paid and is never consumed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/db/pool.h"
#include "platform/error.h"

namespace meshd::nonces {

struct walletNonceVerifyRecord {
  std::string NonceID;
  std::string NonceType;
  int64_t BlocksCount = 1;
  int64_t TotalBytes = 0;
  int64_t CreatedTS = 0;
  int64_t DSRRuleID = 0;
  std::string DelegateKey;
  std::string ServerID;
  bool BillingPending = false;
};

struct walletNonceConsumedRecord {
  std::string CommitHash;
  int64_t ExpiresTS = 0;
};

// The server wallets a caller may consume nonces for; none: any caller.
using walletNonceServers = std::optional<std::vector<std::string>>;

// Scope "append" matches type 'append' or 'write', any other scope 'read'.
platform::Result<std::optional<walletNonceVerifyRecord>> fetchWalletNonce(platform::db::Pool& pool,
                                                                          const platform::Context& ctx,
                                                                          std::string_view nonceID,
                                                                          std::string_view scope);
platform::Result<std::optional<walletNonceConsumedRecord>> fetchWalletNonceConsumed(
    platform::db::Pool& pool, const platform::Context& ctx, std::string_view nonceID);

// The one-statement read consume (the prepared hot statement); the deleted
// row, or none.
platform::Result<std::optional<walletNonceVerifyRecord>> consumeWalletNonceReadAtomic(
    platform::db::Pool& pool, const platform::Context& ctx, std::string_view nonceID, int64_t blocks,
    const walletNonceServers& servers);
// Deletes the paid nonce row by id; whether a row went.
platform::Result<bool> consumeWalletNonce(platform::db::Pool& pool, const platform::Context& ctx,
                                          std::string_view nonceID, const walletNonceServers& servers);
// Deletes the paid append or write nonce and writes its commit record (ten
// minutes) in one transaction; whether a row went.
platform::Result<bool> consumeWalletNonceAppend(platform::db::Pool& pool, const platform::Context& ctx,
                                                std::string_view nonceID, std::string_view commitHash,
                                                const walletNonceServers& servers);
platform::Status deleteWalletNonce(platform::db::Pool& pool, const platform::Context& ctx,
                                   std::string_view nonceID);
platform::Status deleteWalletNonceConsumed(platform::db::Pool& pool, const platform::Context& ctx,
                                           std::string_view nonceID);

}  // namespace meshd::nonces
