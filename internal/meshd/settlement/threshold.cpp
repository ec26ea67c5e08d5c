/*
 * Derives the financial validators' URLs and the settlement threshold from the active network
 * configuration. A callback reads the record in place when it is cached, or a newly built one
 * otherwise, and copies out what is needed. Cleaning the URLs and falling back to the ledger's
 * relays happen after that read has ended. The checked variants return a failed configuration load
 * as an error.
 */
#include <chrono>
#include <functional>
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
  // The built record is a temporary that ends with this statement, so a callback must copy what it
  // keeps and hold no reference into the record.
  read(chain::activeNetworkConfig(app, ctx));
}

// The first source with a positive number wins; a zero or negative one is passed over like a
// missing one. A quorum threshold of 2 beats a committee_threshold of 3, and with no number at all
// a list of two validators gives 2. The final fallback makes the result at least 1.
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

// The record's own validators (its membership's, else its top level's) and threshold.
struct validatorCandidates {
  std::vector<std::string> list;
  int64_t threshold = 1;
};
validatorCandidates candidatesOf(const Json& record) {
  validatorCandidates c;
  // Only a dictionary counts as the membership here.
  const Json& membership = member(record, "membership");
  // With an array as the membership, for example, the list stays empty here and the record's top
  // level is tried next.
  if (membership.is_object()) c.list = frame::relayStrings(member(membership, "financial_validators"));
  if (c.list.empty()) c.list = frame::relayStrings(member(record, "financial_validators"));
  c.threshold = thresholdOf(record);
  return c;
}

std::pair<std::vector<std::string>, int64_t> validatorsFrom(frame::App& app, const platform::Context& ctx,
                                                            validatorCandidates c) {
  // The fallback replaces only the list; the threshold still comes from the record.
  if (c.list.empty()) c.list = chain::ledgerFallbackActiveRelays(app, ctx);
  std::vector<std::string> validators;
  std::set<std::string> seen;
  for (const auto& v : c.list) {
    std::string url = frame::normalizeRelayBaseURL(v);
    if (url.empty() || !seen.insert(url).second) continue;
    validators.push_back(std::move(url));
  }
  if (c.threshold <= 0) c.threshold = static_cast<int64_t>(validators.size());
  return {std::move(validators), c.threshold};
}

}  // namespace

int64_t settlementThreshold(frame::App& app, const platform::Context& ctx) {
  int64_t threshold = 1;
  readActiveNetworkConfig(app, ctx, [&](const Json& record) { threshold = thresholdOf(record); });
  return threshold;
}

std::pair<std::vector<std::string>, int64_t> financialValidators(frame::App& app,
                                                                 const platform::Context& ctx) {
  validatorCandidates c;
  readActiveNetworkConfig(app, ctx, [&](const Json& record) { c = candidatesOf(record); });
  return validatorsFrom(app, ctx, std::move(c));
}

platform::Result<std::pair<std::vector<std::string>, int64_t>> financialValidatorsChecked(
    frame::App& app, const platform::Context& ctx) {
  return financialValidatorsChecked(app, ctx, {});
}

// alsoRead sees the very record that the validators and threshold come from, so values it takes
// belong to the same configuration. It may be empty, and it isn't called when loading fails.
platform::Result<std::pair<std::vector<std::string>, int64_t>> financialValidatorsChecked(
    frame::App& app, const platform::Context& ctx, const std::function<void(const Json&)>& alsoRead) {
  validatorCandidates c;
  auto read = [&](const Json& record) {
    c = candidatesOf(record);
    if (alsoRead) alsoRead(record);
  };
  // Repeats the cache lookup of readActiveNetworkConfig so that a miss can go through the checked
  // load and hand its error to the caller.
  if (!app.chain || !frame::readCachedActiveNetworkConfig(app, std::chrono::system_clock::now(), read)) {
    auto record = chain::activeNetworkConfigChecked(app, ctx);
    if (!record) return std::unexpected(std::move(record.error()).wrap("financial validators"));
    read(*record);
  }
  return validatorsFrom(app, ctx, std::move(c));
}

}  // namespace meshd::settlement
