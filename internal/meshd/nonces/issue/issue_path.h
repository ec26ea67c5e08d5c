// The nonce issue pipeline behind the seven issue routes: signatures, rules,
// the fast batch, and each nonce through the fast single call or the basic
// path's own transaction (legacy fee rows, or certified billing after commit).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/nonces/issue/dsr_rules.h"
#include "meshd/nonces/issue/issue_input.h"
#include "platform/context.h"

namespace meshd::nonces {

// The deadline of all issue work of one request.
inline constexpr std::chrono::milliseconds kNonceIssueDeadline{3500};

// Exactly one of the three is set.
struct walletNonceIssueOutcome {
  std::optional<Json> Data;
  std::string UserError;
  std::string Fatal;
};

struct walletNonceResults {
  std::vector<frame::batchResult> Results;
  std::string Fatal;
};

walletNonceResults walletNonceReadBasicResults(frame::App& app,
                                               const std::vector<walletNonceReadBasicInput>& items,
                                               frame::stageTimings& timings);
walletNonceIssueOutcome createWalletNonceReadBasicTimed(frame::App& app, const platform::Context& ctx,
                                                        const walletNonceDSRRuleSet& rules,
                                                        frame::stageTimings& timings,
                                                        const walletNonceReadBasicInput& item);

void handleWalletNonceReadBasic(frame::App& app, platform::http::ResponseWriter& w,
                                frame::stageTimings& timings, frame::Instant start,
                                const walletNonceReadBasicInput& item);
void handleBatchWalletNonceReadBasic(frame::App& app, platform::http::ResponseWriter& w,
                                     const std::vector<walletNonceReadBasicInput>& items,
                                     frame::stageTimings& timings, frame::Instant start);
// 409 for "blocked_by_policy:..." texts, 423 with Retry-After for the busy text, else 403.
void writeWalletNonceReadError(platform::http::ResponseWriter& w, std::string_view error,
                               frame::Instant start, const frame::stageTimings* timings);

// The seven issue routes.
void registerIssueHandlers(frame::HandlerTable& table);

}  // namespace meshd::nonces
