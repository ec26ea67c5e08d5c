// The two hot nonce statements that every new hot-pool connection prepares:
// the fast issue call and the atomic consume of a read nonce.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/db/conn.h"
#include "platform/db/param.h"

namespace meshd::nonces {

inline constexpr std::string_view kFastIssueStatementName = "relay_read_nonce_fast_v1";
inline constexpr std::string_view kAtomicConsumeStatementName = "wallet_nonce_read_atomic_consume";

// The six result columns of relay_issue_read_nonce_fast_v1 over its 26
// arguments, called through relay_issue_read_nonce_fast_once_v1 with the
// once-only keys of the two legs as the 27th and 28th.
extern const std::string_view kFastIssueSQL;
// Deletes and returns a paid read nonce with at least $2 blocks, issued within
// 6 minutes, for one of the storage server wallets $3 (NULL: any): nonce_id,
// type, blocks_count, total_bytes, created (Unix seconds, 0 when unknown),
// dsr_rule_id, delegate_pubkey. A nonce whose billing is still pending is not
// taken.
extern const std::string_view kAtomicConsumeSQL;

// The arguments of the fast issue call, as the statement takes them.
struct walletNonceFastArgs {
  std::string WalletID, ServerWalletID, RelayWalletID, NonceID, Type;
  int64_t BlocksCount = 1;
  int64_t TotalBytes = 0;
  std::string ServerFee, RelayFee;
  int64_t ServerUnits = 0, RelayUnits = 0;
  std::string PreSignHash, Sign, SignRelay;
  std::string RequestHashHex, ServerTxHashHex, RelayTxHashHex, SignHashHex, SignRelayHashHex;
  std::string DelegatePubkey;
  std::string DelegateHashHex;  // empty: NULL
  int64_t MicrotimestampUTC = 0;
  std::optional<int64_t> RecordsCount;
  int64_t DSRRuleID = 0;
  std::string DSRMemo;
  std::string Permission;
  std::string ServerOnceKey, RelayOnceKey;

  // Always the same parameter types, whatever is null, so one prepared
  // statement serves every call.
  std::vector<platform::db::Param> params() const;
};

// The atomic consume's parameters: the nonce id, the requested block count and
// the server wallets the caller may consume for (none: any).
std::vector<platform::db::Param> atomicConsumeParams(std::string_view nonceID, int64_t blocks,
                                                     const std::optional<std::vector<std::string>>& servers);

}  // namespace meshd::nonces
