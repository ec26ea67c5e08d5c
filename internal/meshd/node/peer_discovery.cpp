/*
 * Answers the peer list request with the known relays and what is known of their readiness for
 * wallet writes. The handler gathers the peer URLs and this node's own snapshot, turns them into
 * one row per distinct base URL, and derives the short list from those rows when the caller wants
 * writable relays only. Rows are filled from the snapshot, from cached probes, or from fresh
 * probes run through the prewarm's fill function. Peer listing, snapshot and probes share a single
 * deadline, so a row can stay unknown.
 */
#include "meshd/node/peer_discovery.h"

#include <chrono>
#include <map>
#include <mutex>

#include "meshd/frame/answers.h"
#include "meshd/frame/build_info.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/ledger.h"
#include "meshd/node/peer_capability_prewarm.h"
#include "meshd/replication/replication.h"

namespace meshd::node {

using platform::json::Json;
using namespace std::chrono_literals;

namespace {

constexpr auto kDiscoveryDeadline = 1200ms;

// The first non-blank first value of the parameters, trimmed and lower-cased.
std::string firstQuerySwitch(const platform::http::Request& req,
                             std::initializer_list<std::string_view> names) {
  // A missing or blank parameter passes the turn to the next name, but a non-blank one ends the
  // search even if its value means nothing to the caller.
  for (auto name : names) {
    auto v = req.query_value(name);
    if (!v) continue;
    std::string s = frame::asciiLower(frame::trimSpace(*v));
    if (!s.empty()) return s;
  }
  return {};
}

// Both ready flags and the capability list come from the one verdict, so they cannot disagree
// within a row.
void fillRow(Json& row, bool ready, Json walletWrite) {
  row["wallet_transfer_ready"] = ready;
  row["wallet_write_ready"] = ready;
  row["wallet_write"] = std::move(walletWrite);
  row["capabilities"] = ready ? Json::arr({"wallet_transfer", "wallet_write"}) : Json::array();
}

// Goes through the relay's own coercion because a record may hold the flag as text: "true" counts
// as ready. A row whose flag is still null counts as not ready.
bool readyIn(const Json& record) {
  return frame::relayBoolFromAny(frame::member(record, "wallet_transfer_ready"));
}

}  // namespace

// The first non-blank value decides alone: wallet_write=yes&write_ready=1 is off, because "yes" is
// not in this list and write_ready is not reached.
bool peerDiscoveryWalletWriteOnly(const platform::http::Request& req) {
  const std::string v = firstQuerySwitch(req, {"wallet_write", "write_ready", "capability"});
  return v == "1" || v == "true" || v == "wallet_transfer" || v == "wallet_write";
}

bool peerDiscoveryForceProbe(const platform::http::Request& req) {
  const std::string v = firstQuerySwitch(req, {"fresh", "probe"});
  return v == "1" || v == "true" || v == "yes";
}

std::vector<Json> peerDiscoveryCapabilityRows(frame::App& app, const platform::Context& ctx,
                                              const std::vector<std::string>& peerURLs,
                                              const std::string& ownURL, const Json& snapshot,
                                              bool forceProbe) {
  const std::string own = frame::normalizeRelayBaseURL(ownURL);
  std::vector<Json> rows;
  std::map<std::string, size_t> index;  // base URL -> row
  std::vector<probeJob> jobs;
  for (const auto& url : peerURLs) {
    std::string base = frame::normalizeRelayBaseURL(url);
    // Duplicates are found after normalization, so the same host with and without a scheme or path
    // makes one row, at the place of its first mention.
    if (base.empty() || index.contains(base)) continue;
    index.emplace(base, rows.size());
    // Null flags mean "not known yet", which a reader can tell from false; wallet_write is left
    // out until there is a record.
    Json row = Json::obj({{"base_url", base},
                          {"capabilities", Json::array()},
                          {"wallet_transfer_ready", Json()},
                          {"wallet_write_ready", Json()}});
    // Tested before the probe switch, so this node does not send a probe to itself even when fresh
    // answers are asked for.
    if (base == own) {
      fillRow(row, readyIn(snapshot), snapshot);
    } else if (forceProbe) {
      jobs.push_back(probeJob{static_cast<int>(rows.size()), base});
    } else if (auto cached = ledger::cachedWalletTransferPeerProbe(app, base)) {
      // Read before the next line moves the record away.
      const bool ready = readyIn(*cached);
      fillRow(row, ready, std::move(*cached));
    }
    rows.push_back(std::move(row));
  }
  std::mutex mu;
  // With no jobs this returns at once, which is the case whenever no probe was forced. A job that
  // the deadline keeps from starting leaves its row with null flags.
  fillPeerCapabilityPrewarmProbes(app, ctx, jobs,
                                  [&](frame::App& a, const platform::Context& c, std::string_view base) {
                                    // The network call runs outside the lock so that probes can
                                    // overlap; only the row update is serialized.
                                    auto [ready, record] = ledger::probeWalletTransferPeer(a, c, base);
                                    std::lock_guard lock(mu);
                                    // The probe is given just the base, so the map leads back to
                                    // the row. Neither the map nor the size of rows changes while
                                    // probes run, and the fill joins them before rows is returned.
                                    fillRow(rows[index.at(std::string(base))], ready, std::move(record));
                                  });
  return rows;
}

std::vector<std::string> peerDiscoveryWriteReadyURLs(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const Json& row : rows) {
    if (!readyIn(row)) continue;
    std::string base = frame::normalizeRelayBaseURL(frame::relayString(frame::member(row, "base_url")));
    if (!base.empty()) out.push_back(std::move(base));
  }
  return out;
}

void handlePeerDiscovery(frame::App& app, platform::http::ResponseWriter& w,
                         const platform::http::Request& req, frame::Instant start) {
  // A fresh context, so the deadline counts from here and covers the listing, the snapshot and the
  // probes together.
  const auto ctx = platform::Context().with_timeout(kDiscoveryDeadline);
  std::string own = frame::configuredRelayBaseURL();
  // Without a configured base URL, the request supplies the one by which this node recognizes
  // itself in the list.
  if (own.empty()) own = frame::requestRelayBaseURL(req);
  const std::vector<std::string> urls =
      replication::peerDiscoveryURLs({}, replication::relaySyncPeers(app, ctx, &req));
  Json snapshot = ledger::walletTransferReadinessSnapshot(app, ctx);
  const bool writeOnly = peerDiscoveryWalletWriteOnly(req);
  std::vector<Json> rows =
      peerDiscoveryCapabilityRows(app, ctx, urls, own, snapshot, peerDiscoveryForceProbe(req));
  Json peers = Json::array();
  // The switch narrows only "peers"; "peer_capabilities" still carries the rows that are not
  // ready. This must run before the rows are moved out below.
  for (const auto& url : writeOnly ? peerDiscoveryWriteReadyURLs(rows) : urls) peers.push_back(url);
  Json capabilityRows = Json::array();
  for (auto& row : rows) capabilityRows.push_back(std::move(row));
  // Taken out first, because the snapshot itself is moved into the answer.
  Json readyValue = frame::member(snapshot, "wallet_transfer_ready");
  frame::writeJSON(
      w, 200,
      Json::obj({{"ok", true},
                 {"status", "ok"},
                 {"runtime", "meshd"},
                 {"service", "meshd"},
                 {"version", app.cfg.Version},
                 {"build", frame::buildInfoPublicMap(app.buildInfo())},
                 {"peers", std::move(peers)},
                 {"peer_capabilities", std::move(capabilityRows)},
                 {"capabilities", Json::arr({"peer_discovery", "wallet_write_status",
                                             "governance_auto_finalize_v1", "governance_config_events_v1"})},
                 {"wallet_transfer_ready", std::move(readyValue)},
                 {"wallet_write", std::move(snapshot)}}),
      start);
}

void registerPeerDiscoveryHandlers(frame::HandlerTable& table) {
  auto handler = [](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                    const Json&, frame::Instant start,
                    const frame::RouteSpec&) { handlePeerDiscovery(app, w, req, start); };
  table.set("/peer/", handler);
  table.set("/peer/list", handler);
}

}  // namespace meshd::node
