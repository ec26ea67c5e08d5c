#include <chrono>
#include <set>

#include "meshd/chain/network_config.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/hot_config_read.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/settlement/settlement.h"

namespace meshd::settlement {

namespace {

using frame::member;
using platform::json::Json;

// The active record, read in place while cached: the certified engine asks
// for it on every transfer, and a copy of the whole record was most of what
// that cost. A miss builds and caches it as activeNetworkConfig does.
template <class Read>
void readActiveNetworkConfig(frame::App& app, const platform::Context& ctx, Read&& read) {
  if (app.chain && frame::readCachedActiveNetworkConfig(app, std::chrono::system_clock::now(), read)) return;
  read(chain::activeNetworkConfig(app, ctx));
}

int64_t thresholdOf(const Json& record) {
  const Json& membership = member(record, "membership");
  const Json& policy = member(record, "policy");
  if (int64_t n = frame::relayInt(member(member(membership, "quorum_policy"), "financial_threshold")); n > 0)
    return n;
  if (int64_t n = frame::relayInt(member(policy, "committee_threshold")); n > 0) return n;
  if (int64_t n = frame::relayInt(member(member(policy, "committee_policy"), "threshold")); n > 0) return n;
  if (auto validators = frame::relayStrings(member(membership, "financial_validators")); !validators.empty())
    return static_cast<int64_t>(validators.size());
  return 1;
}

}  // namespace

int64_t settlementThreshold(frame::App& app, const platform::Context& ctx) {
  int64_t threshold = 1;
  readActiveNetworkConfig(app, ctx, [&](const Json& record) { threshold = thresholdOf(record); });
  return threshold;
}

std::pair<std::vector<std::string>, int64_t> financialValidators(frame::App& app,
                                                                 const platform::Context& ctx) {
  std::vector<std::string> candidates;
  int64_t threshold = 1;
  readActiveNetworkConfig(app, ctx, [&](const Json& record) {
    // Only a dictionary counts as the membership here.
    const Json& membership = member(record, "membership");
    if (membership.is_object()) candidates = frame::relayStrings(member(membership, "financial_validators"));
    if (candidates.empty()) candidates = frame::relayStrings(member(record, "financial_validators"));
    threshold = thresholdOf(record);
  });
  if (candidates.empty()) candidates = chain::ledgerFallbackActiveRelays(app, ctx);
  std::vector<std::string> validators;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    std::string url = frame::normalizeRelayBaseURL(c);
    if (url.empty() || !seen.insert(url).second) continue;
    validators.push_back(std::move(url));
  }
  if (threshold <= 0) threshold = static_cast<int64_t>(validators.size());
  return {std::move(validators), threshold};
}

}  // namespace meshd::settlement
