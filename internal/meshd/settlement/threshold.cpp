#include "meshd/chain/network_config.h"
#include "meshd/frame/coercion.h"
#include "meshd/settlement/settlement.h"

namespace meshd::settlement {

int64_t settlementThreshold(frame::App& app, const platform::Context& ctx) {
  using frame::member;
  const platform::json::Json record = chain::activeNetworkConfig(app, ctx);
  const platform::json::Json& membership = member(record, "membership");
  const platform::json::Json& policy = member(record, "policy");
  if (int64_t n = frame::relayInt(member(member(membership, "quorum_policy"), "financial_threshold")); n > 0)
    return n;
  if (int64_t n = frame::relayInt(member(policy, "committee_threshold")); n > 0) return n;
  if (int64_t n = frame::relayInt(member(member(policy, "committee_policy"), "threshold")); n > 0) return n;
  if (auto validators = frame::relayStrings(member(membership, "financial_validators")); !validators.empty())
    return static_cast<int64_t>(validators.size());
  return 1;
}

}  // namespace meshd::settlement
