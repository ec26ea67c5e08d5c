// The fast issue path: one call of relay_issue_read_nonce_fast_v1 per nonce,
// singly or pipelined for a whole request, with the switches, the schema
// checks and the reading of each result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/nonces/issue/dsr_rules.h"
#include "meshd/nonces/hot_statements.h"
#include "meshd/nonces/issue/issue_input.h"
#include "meshd/nonces/issue/nonce_rows.h"
#include "meshd/nonces/issue/signing.h"
#include "platform/context.h"
#include "platform/db/pool.h"

namespace meshd::nonces {

struct walletNonceFastCommand {
  walletNonceReadBasicInput Item;
  walletNonceDSRContext DSR;
  std::string PreSignHash;
  Bytes ServerTxHash, RelayTxHash;

  walletNonceFastArgs args() const;
};

struct walletNonceFastIssueResult {
  std::string Status;
  std::string NonceID;
  int64_t SettlementID = 0;
  std::string BalanceAfterUnits;
  bool Idempotent = false;
  std::string ConflictReason;
};

// RELAY_LEGACY_NONCE_PATH_ALLOWED is exactly "1".
bool legacyNoncePathAllowed();
// The tables the fast path writes exist (cached table checks).
bool nonceFastSchemaReady(frame::App& app, const platform::Context& ctx);
// "fast_nonce_schema_missing" or "fast_nonce_schema_missing_allow_legacy".
std::string nonceFastSchemaMissingReason();

walletNonceFastCommand buildWalletNonceFastCommand(const walletNonceDSRContext& dsr,
                                                   std::string_view preSignHash,
                                                   const walletNonceReadBasicInput& item);
// SHA3-256 of the request's 17 identifying texts.
Digest walletNonceFastRequestHash(std::string_view preSignHash, const walletNonceReadBasicInput& item);

// One call; no row or a failed scan is the error.
platform::Result<walletNonceFastIssueResult> issueWalletNonceFast(const platform::Context& ctx,
                                                                  platform::db::Conn& conn,
                                                                  const walletNonceFastCommand& cmd);
// All calls in one pipelined round trip, results in command order. Commands
// paid under a delegated spend rule make the batch run in a transaction of its
// own instead, one call after the other, with each rule locked and rechecked
// and its usage recorded; a rule refusal comes back as that command's
// Status "dsr_refused" with the text as ConflictReason. Calls that lost a
// race (serialization failure, deadlock) are made again, at most three times
// in all, 25 ms times the attempt apart.
platform::Result<std::vector<walletNonceFastIssueResult>> issueWalletNonceFastBatch(
    const platform::Context& ctx, platform::db::Pool& pool, const std::vector<walletNonceFastCommand>& cmds);

struct walletNonceFastOutcome {
  std::optional<Json> Data;
  std::string Refusal;
  std::string Fallback;
};
walletNonceFastOutcome walletNonceFastResultData(const walletNonceReadBasicInput& item,
                                                 const walletNonceFastIssueResult& result);
Json walletNonceFastMeta(const walletNonceFastIssueResult& result);

// The single-item fast path.
walletNonceFastOutcome createWalletNonceReadFastTimed(frame::App& app, const platform::Context& ctx,
                                                      const walletNonceDSRRuleSet& rules,
                                                      std::string_view preSignHash,
                                                      frame::stageTimings& timings,
                                                      const walletNonceReadBasicInput& item);

struct fastBatchOutcome {
  bool Handled = false;
  std::string Reason;
};
// The whole request in one call when it has two or more items, production
// finality is required and the fast path is on.
fastBatchOutcome tryWalletNonceReadFastBatchTimed(frame::App& app, const platform::Context& ctx,
                                                  const std::vector<walletNonceReadBasicInput>& items,
                                                  const walletNonceDSRRuleSet& rules,
                                                  frame::stageTimings& timings,
                                                  std::vector<frame::batchResult>& results);
fastBatchOutcome handleWalletNonceFastBatchFallback(frame::App& app, frame::stageTimings& timings,
                                                    std::string_view reason);

}  // namespace meshd::nonces
