#include <set>

#include "meshd/chain/network_config.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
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

std::pair<std::vector<std::string>, int64_t> financialValidators(frame::App& app,
                                                                 const platform::Context& ctx) {
  using frame::member;
  const platform::json::Json record = chain::activeNetworkConfig(app, ctx);
  const platform::json::Json& membershipValue = member(record, "membership");
  const platform::json::Json membership =
      membershipValue.is_object() ? membershipValue : platform::json::Json::object();
  std::vector<std::string> candidates = frame::relayStrings(member(membership, "financial_validators"));
  if (candidates.empty()) candidates = frame::relayStrings(member(record, "financial_validators"));
  if (candidates.empty()) candidates = chain::ledgerFallbackActiveRelays(app, ctx);
  std::vector<std::string> validators;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    std::string url = frame::normalizeRelayBaseURL(c);
    if (url.empty() || !seen.insert(url).second) continue;
    validators.push_back(std::move(url));
  }
  int64_t threshold = settlementThreshold(app, ctx);
  if (threshold <= 0) threshold = static_cast<int64_t>(validators.size());
  return {std::move(validators), threshold};
}

}  // namespace meshd::settlement
