/*
 * Picks the one relay URL that wallet writes go to, by walking a fixed order of sources and
 * stopping at the first that yields a usable URL. URLs are brought to normal form so that equality
 * with the local URL is a plain string test. While the registry can be read, URLs named by the
 * environment or the configuration are passed over unless it lists them. The forwarding list is
 * derived from the finished record.
 */
#include "meshd/ledger/wallet_primary.h"

#include <algorithm>
#include <unordered_set>

#include "meshd/chain/network_config.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/replication/replication.h"

namespace meshd::ledger {

using platform::json::Json;

namespace {

constexpr const char* kPrimaryEnvKeys[] = {"RELAY_WALLET_TRANSFER_PRIMARY_URL", "RELAY_LEDGER_PRIMARY_URL",
                                           "WALLET_LEDGER_PRIMARY_URL"};

const Json& dictMember(const Json& dict, std::string_view key) {
  // Static, so the reference returned for a missing or non-object member stays valid after the
  // call; a local value would dangle.
  static const Json kNull;
  const Json& v = frame::member(dict, key);
  return v.is_object() ? v : kNull;
}

// Normal URLs, each kept once, in the order added.
class candidateList {
 public:
  void add(std::string_view raw) {
    std::string url = frame::normalizeRelayBaseURL(raw);
    // insert reports false for a URL already seen, so two spellings with one normal form give one
    // entry.
    if (url.empty() || !seen_.insert(url).second) return;
    urls_.push_back(std::move(url));
  }
  std::vector<std::string>& urls() { return urls_; }

 private:
  std::vector<std::string> urls_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

walletTransferPrimaryRecord walletTransferPrimaryState(frame::App& app, const platform::Context& ctx) {
  return walletTransferPrimaryStateIn(app, ctx, chain::activeNetworkConfig(app, ctx));
}

walletTransferPrimaryRecord walletTransferPrimaryStateIn(frame::App& app, const platform::Context& ctx,
                                                         const Json& config) {
  walletTransferPrimaryRecord rec;
  rec.LocalURL = frame::normalizeRelayBaseURL(frame::configuredRelayBaseURL());

  auto [registryPeers, readable] = replication::registryRelaySyncPeers(app, ctx);
  std::unordered_set<std::string> registry;
  for (const auto& p : registryPeers) {
    std::string url = frame::normalizeRelayBaseURL(p.BaseURL);
    if (!url.empty()) registry.insert(std::move(url));
  }
  auto allowed = [&](const std::string& url) {
    // An unreadable registry lifts the membership test, while a readable but empty one turns down
    // every URL tested here.
    return !url.empty() && (!readable || registry.contains(url));
  };
  // Completes the captured record and returns a copy of it. IsLocal needs PrimaryURL and LocalURL
  // set first.
  auto choose = [&](std::string url, std::string source) {
    rec.PrimaryURL = std::move(url);
    rec.PrimarySource = std::move(source);
    rec.PrimaryCandidates = {rec.PrimaryURL};
    rec.IsLocal = rec.PrimaryURL == rec.LocalURL;
    return rec;
  };

  for (const char* key : kPrimaryEnvKeys) {
    std::string url = frame::normalizeRelayBaseURL(frame::getenvClean(key));
    if (allowed(url)) return choose(std::move(url), key);
  }

  const Json& policy = dictMember(config, "policy");
  const Json& membership = dictMember(config, "membership");
  const Json& finality = dictMember(policy, "financial_finality");
  // The more specific place wins: financial_finality, then the policy itself, then membership, and
  // in each the wallet key before the general one.
  for (const Json* v :
       {&frame::member(finality, "wallet_ledger_primary_url"), &frame::member(finality, "ledger_primary_url"),
        &frame::member(policy, "wallet_ledger_primary_url"), &frame::member(policy, "ledger_primary_url"),
        &frame::member(membership, "wallet_ledger_primary_url"),
        &frame::member(membership, "ledger_primary_url")}) {
    std::string url = frame::normalizeRelayBaseURL(frame::relayString(*v));
    if (allowed(url)) return choose(std::move(url), "network_config");
  }

  candidateList candidates;
  for (const Json* list :
       {&frame::member(membership, "financial_validators"), &frame::member(config, "financial_validators")}) {
    for (const auto& url : frame::relayStrings(*list)) {
      if (allowed(url)) candidates.add(url);
    }
  }
  // The first validator in listed order is taken; unlike the fallback list below, this one is not
  // sorted.
  if (!candidates.urls().empty()) return choose(candidates.urls().front(), "financial_validators");

  if (readable) {
    for (const auto& p : registryPeers) candidates.add(p.BaseURL);
  } else {
    for (const Json* list :
         {&frame::member(membership, "active_relays"), &frame::member(config, "sync_relays")}) {
      for (const auto& url : frame::relayStrings(*list)) candidates.add(url);
    }
    for (const auto& url : replication::peerDiscoveryList(rec.LocalURL, frame::getenvClean("KNOWN_PEERS"))) {
      candidates.add(url);
    }
  }
  // With no candidate at all this node's own URL is used, even when a readable registry does not
  // list it.
  if (candidates.urls().empty() && !rec.LocalURL.empty()) candidates.add(rec.LocalURL);
  std::string source = readable ? "network_registry" : "deterministic_fallback";
  auto& urls = candidates.urls();
  if (urls.empty()) {
    rec.PrimarySource = std::move(source);
    return rec;
  }
  // Sorting makes the choice depend on the set of URLs and not on the order they arrived in.
  std::sort(urls.begin(), urls.end());
  return choose(urls.front(), std::move(source));
}

std::vector<std::string> walletTransferForwardCandidates(frame::App& app, const platform::Context& ctx) {
  walletTransferPrimaryRecord rec = walletTransferPrimaryState(app, ctx);
  // Having no primary and being the primary both give an empty list, so a caller cannot tell them
  // apart from this result.
  if (rec.PrimaryURL.empty() || rec.PrimaryURL == rec.LocalURL) return {};
  return {rec.PrimaryURL};
}

}  // namespace meshd::ledger
