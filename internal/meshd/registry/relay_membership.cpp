/*
 * Turns the registry's relay rows into a sorted list of active relays and a flag telling whether
 * that list may stand in for the configured one. The checked read fetches the rows and hands them
 * to a rule that needs no database, which in turn asks the authority test for the flag. Registry
 * URLs and configured URLs go through the same normalisation before they are compared, so spelling
 * differences it removes do not matter. The remaining functions write a relay list into a
 * membership object and read relay URLs back out of a configuration.
 */
#include "meshd/registry/relay_membership.h"

#include <algorithm>

#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"

namespace meshd::registry {

using frame::TextList;
using platform::json::Json;

namespace {

Json textListJSON(const TextList& list) {
  Json arr = Json::array();
  for (const auto& s : list) arr.push_back(s);
  return arr;
}

}  // namespace

// A configured entry that normalises to nothing is passed over, not counted as missing. With no
// configured relays the loop has nothing to reject, so the answer rests on anyRelayRow alone.
bool registryRelayMembershipAuthoritative(const TextList& configured, const std::set<std::string>& registered,
                                          bool anyRelayRow) {
  for (const auto& c : configured) {
    std::string norm = frame::normalizeRelayBaseURL(c);
    if (!norm.empty() && !registered.contains(norm)) return false;
  }
  return anyRelayRow;
}

RegistryRelayMembership registryRelayMembershipFromRows(
    const std::vector<std::pair<std::string, std::string>>& relayRows, const TextList& configured) {
  RegistryRelayMembership out;
  std::set<std::string> registered;
  for (const auto& [url, status] : relayRows) {
    std::string norm = frame::normalizeRelayBaseURL(url);
    if (norm.empty()) continue;
    // Recorded before the status is looked at: with A active, B paused and both configured, relays
    // holds only A, yet the result is authoritative.
    registered.insert(norm);
    if (status == "active" && std::ranges::find(out.relays, norm) == out.relays.end())
      out.relays.push_back(norm);
  }
  std::sort(out.relays.begin(), out.relays.end());
  out.authoritative = registryRelayMembershipAuthoritative(configured, registered, !relayRows.empty());
  return out;
}

platform::Result<RegistryRelayMembership> activeRegistryRelayMembershipChecked(frame::App& app,
                                                                               const platform::Context& ctx,
                                                                               const TextList& configured) {
  platform::db::Pool* pool = app.hotPool();
  if (!pool) return RegistryRelayMembership{};
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()).wrap("registry relays"));
  // to_regclass gives NULL for an unknown table where a plain SELECT would fail, so a database
  // without network_nodes yields the default result and not an error.
  auto has = conn->query(ctx, "SELECT to_regclass($1::text) IS NOT NULL", {std::string("network_nodes")});
  if (!has) return std::unexpected(std::move(has.error()).wrap("registry relays"));
  if (has->size() != 1 || (*has)[0].text(0) != "t") return RegistryRelayMembership{};
  auto rows = conn->query(
      ctx, "SELECT base_url, status FROM network_nodes WHERE node_type = 'relay' ORDER BY base_url");
  if (!rows) return std::unexpected(std::move(rows.error()).wrap("registry relays"));
  std::vector<std::pair<std::string, std::string>> relayRows;
  for (auto row : *rows) {
    auto url = row.get<std::string>(0);
    auto status = row.get<std::string>(1);
    // One unreadable row gives up the whole read, so a partial relay list is not passed on.
    if (!url || !status) return RegistryRelayMembership{};
    relayRows.emplace_back(std::move(*url), std::move(*status));
  }
  return registryRelayMembershipFromRows(relayRows, configured);
}

RegistryRelayMembership activeRegistryRelayMembership(frame::App& app, const platform::Context& ctx,
                                                      const TextList& configured) {
  auto read = activeRegistryRelayMembershipChecked(app, ctx, configured);
  return read ? std::move(*read) : RegistryRelayMembership{};
}

Json applyRegistryRelayMembership(const Json& membership, const TextList& relays) {
  Json out = frame::cloneMap(membership);
  TextList sorted = relays;
  std::sort(sorted.begin(), sorted.end());
  out["active_relays"] = textListJSON(sorted);
  out["sync_relays"] = textListJSON(sorted);
  out["financial_validators"] = textListJSON(sorted);
  out["two_relay_special_case"] = sorted.size() == 2;
  return out;
}

TextList activeRelayMembershipURLs(const Json& config) {
  // The first of the two lists that holds anything, in its own order.
  const Json* list = &frame::member(config, "active_relays");
  if (!list->is_array() || list->as_array().empty())
    list = &frame::member(frame::member(config, "membership"), "active_relays");
  TextList out;
  if (!list->is_array()) return out;
  for (const auto& raw : list->as_array()) {
    std::string url = frame::normalizeRelayBaseURL(frame::relayString(raw));
    if (!url.empty() && std::ranges::find(out, url) == out.end()) out.push_back(std::move(url));
  }
  return out;
}

}  // namespace meshd::registry
