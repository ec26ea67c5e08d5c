// Pieces of the wallet-write readiness record that its tests reach directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/ledger/wallet_primary.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::ledger {

// The lattix program is configured and its file exists (nothing else is tested).
bool signatureVerifierReady(const frame::App& app);

// Reason codes in the order of the checks, each kept once.
class readinessReasons {
 public:
  void record(std::string_view code);
  const std::vector<std::string>& list() const { return codes_; }
  std::size_t size() const { return codes_.size(); }
  // The recorded reasons are exactly "not_wallet_ledger_primary".
  bool onlyNonPrimary() const;

 private:
  std::vector<std::string> codes_;
};

// The uncached record for a given primary.
platform::json::Json buildWalletTransferReadinessRecord(frame::App& app, const platform::Context& ctx,
                                                        const walletTransferPrimaryRecord& primary);

// After the local checks: the local verdict, the probe of a primary that is
// another node (only when nothing but "not being the primary" stands against
// it), and the verdict keys, "status", "reasons" and "reason".
void finishWalletTransferReadiness(frame::App& app, const platform::Context& ctx,
                                   platform::json::Json& record, readinessReasons& reasons,
                                   const walletTransferPrimaryRecord& primary);

}  // namespace meshd::ledger
