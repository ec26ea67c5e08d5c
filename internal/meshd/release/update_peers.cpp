/*
 * Finds the other relays, asks whether they see the same release, and holds a node back until
 * those ahead of it run the new version. discoverUpdatePeers produces the sorted list in
 * updatePeers, and that order is the rollout order that updateRolloutPredecessors reads later.
 * checkUpdatePeers and waitForUpdatePredecessors both fill a peerCheck with one JSON status per
 * node asked, and set Failure only when the whole check did not pass. Requests go out one after
 * another, so the time limit applies to each request and not to a whole round.
 */
#include "meshd/release/update_peers.h"

#include <algorithm>
#include <thread>

#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::release {

namespace json = platform::json;
using platform::ErrorCode;

namespace {

// Reads a field as trimmed text whatever its JSON type. A missing field and null both give an
// empty string, so callers need only one test for "not reported".
std::string answerText(const json::Json& doc, std::string_view key) {
  const json::Json* v = doc.find(key);
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(frame::trimSpace(v->as_string()));
  return std::string(frame::trimSpace(json::default_text(*v)));
}

std::string firstRelayURL(const EnvMap& relay) {
  // The first key with a value wins, so APP_URL and LOCAL_URL matter only when RELAY_PUBLIC_URL is
  // not set.
  for (const char* key : {"RELAY_PUBLIC_URL", "APP_URL", "LOCAL_URL"}) {
    std::string v = fileValue(relay, key);
    if (!v.empty()) return trimTrailingSlashes(v);
  }
  return {};
}

std::string peerSourceError(const std::string& source, const platform::Result<platform::http::ClientResponse>& r) {
  if (!r) return source + ": " + r.error().message();
  return source + " returned HTTP " + std::to_string(r->status);
}

// Zero and negative durations both mean "not set" and select the default.
Duration orDefault(Duration d, Duration def) { return d.count() > 0 ? d : def; }

}  // namespace

// Keeps the first of equal entries and the order of the rest. Only trailing slashes are levelled,
// so spellings that differ in letter case stay separate.
std::vector<std::string> uniqueUpdateURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    std::string s = trimTrailingSlashes(u);
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Asks the node's own URL first and then the known peers, and builds the list from the first
// usable answer alone; answers are not merged. If no source works, the error of the last one tried
// is returned.
platform::Result<updatePeers> discoverUpdatePeers(const EnvMap& relay, Duration limit) {
  const std::string self = firstRelayURL(relay);
  std::vector<std::string> sources;
  if (!self.empty()) sources.push_back(self);
  const std::string known = fileValue(relay, "KNOWN_PEERS");
  std::size_t start = 0;
  // Splits on blanks, commas, semicolons and line ends. Two separators in a row give an empty
  // entry, which the https test drops, and start passes size() after the last entry, which ends
  // the loop.
  while (start <= known.size()) {
    std::size_t end = known.find_first_of("\n\r \t,;", start);
    if (end == std::string::npos) end = known.size();
    std::string entry = trimTrailingSlashes(known.substr(start, end - start));
    // Known peers must use https, whereas the node's own URL was added above with whatever scheme
    // it has.
    if (entry.starts_with("https://") && entry != self) sources.push_back(entry);
    start = end + 1;
  }
  if (sources.empty())
    return platform::fail(ErrorCode::InvalidArgument, "RELAY_PUBLIC_URL or KNOWN_PEERS is required");
  platform::http::Client client(releaseClientOptions());
  platform::Error last;
  for (const auto& source : uniqueUpdateURLs(sources)) {
    platform::http::ClientRequest req;
    req.url = source + "/network/nodes?node_type=relay&limit=100";
    req.timeout = orDefault(limit, std::chrono::seconds(4));
    req.headers.set("Accept", "application/json");
    req.headers.set("User-Agent", "orvek-relay-updater/1");
    req.max_response_bytes = 2 * 1024 * 1024;
    req.keep_partial_answer = true;
    auto resp = client.do_request(req);
    if (!resp || resp->status < 200 || resp->status > 299) {
      last = platform::Error(ErrorCode::Unavailable, peerSourceError(source, resp));
      continue;
    }
    auto doc = json::parse(resp->body);
    const json::Json* nodes = doc && doc->is_object() ? doc->find("nodes") : nullptr;
    bool usable = nodes && nodes->is_array();
    if (usable) {
      // A single entry that is not an object makes the whole list unusable, and the next source is
      // tried.
      for (const auto& n : nodes->as_array()) usable = usable && n.is_object();
    }
    if (!usable) {
      last = platform::Error(ErrorCode::Parse, source + ": invalid relay list");
      continue;
    }
    std::vector<std::string> list;
    for (const auto& n : nodes->as_array()) {
      if (frame::asciiLower(answerText(n, "status")) != "active") continue;
      std::string base = trimTrailingSlashes(answerText(n, "base_url"));
      // The node itself is left out here and added once below, so it is in the list even if the
      // registry does not report it.
      if (!base.starts_with("https://") || base == self) continue;
      list.push_back(base);
    }
    list = uniqueUpdateURLs(list);
    if (!self.empty()) {
      list.push_back(self);
      list = uniqueUpdateURLs(list);
    }
    // Sorting makes the order independent of how a source lists its nodes, so nodes holding the
    // same URLs agree on who updates first.
    std::sort(list.begin(), list.end());
    updatePeers p;
    p.Schema = std::string(kPeersSchema);
    p.Self = self;
    p.QuorumMode = "all";
    // Counts the others that must be ready: three URLs including this node give 2, while without
    // an own URL the full number is used.
    p.QuorumMinReady = (!self.empty() && !list.empty()) ? int64_t(list.size()) - 1 : int64_t(list.size());
    p.Peers = std::move(list);
    return p;
  }
  return std::unexpected(last);
}

// Asks each other node for its view of the release and goes on after a failure, so the final error
// names all disagreeing peers. An empty list, or one with only this node, passes.
peerCheck checkUpdatePeers(const std::string& manifestSHA256, const std::string& version, Duration limit,
                           const updatePeers& peers) {
  peerCheck out;
  if (peers.Peers.empty()) return out;
  const std::string self = normalizedBaseURL(peers.Self);
  platform::http::Client client(releaseClientOptions());
  std::vector<std::string> failures;
  for (const auto& raw : peers.Peers) {
    const std::string entry = trimTrailingSlashes(raw);
    // Compared in normalised form, so another spelling of the node's own URL does not make it ask
    // itself.
    if (entry.empty() || normalizedBaseURL(entry) == self) continue;
    json::Json status = json::Json::object();
    status.set("peer", entry);
    platform::http::ClientRequest req;
    req.url = entry + "/network/relay/update/status";
    req.timeout = limit;
    auto resp = client.do_request(req);
    if (!resp) {
      status.set("ok", false);
      status.set("error", resp.error().message());
      failures.push_back(entry + ": " + resp.error().message());
    } else if (resp->status >= 200 && resp->status <= 299) {
      auto doc = json::parse(resp->body);
      // An answer that is not a JSON object is treated as an empty one. Digest and version are
      // then both blank, which ends as a mismatch below.
      const json::Json body = doc && doc->is_object() ? *doc : json::Json::object();
      std::string digest = answerText(body, "manifest_sha256");
      if (digest.empty()) digest = answerText(body, "stable_manifest_sha256");
      const std::string peerVersion = answerText(body, "manifest_version");
      status.set("manifest_sha256", digest);
      status.set("manifest_version", peerVersion);
      bool ok;
      // When both digests are known they decide alone: "other" against "d1" fails even if both
      // sides report version 2.0. The version counts only when a digest is absent, and a blank
      // version does not agree.
      if (!digest.empty() && !manifestSHA256.empty()) {
        ok = digest == manifestSHA256;
      } else {
        ok = !peerVersion.empty() && peerVersion == version;
      }
      status.set("ok", ok);
      if (!ok) failures.push_back(entry + ": release manifest mismatch");
    } else {
      status.set("ok", false);
      status.set("http_status", resp->status);
      status.set("error", std::string(frame::trimSpace(resp->body)));
      failures.push_back(entry + ": HTTP " + std::to_string(resp->status));
    }
    out.Statuses.push_back(std::move(status));
  }
  if (!failures.empty()) {
    std::string text = "peer release agreement failed: ";
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
    out.Failure = platform::Error(ErrorCode::Conflict, text);
  }
  return out;
}

// Returns the entries ahead of this node in list order, without repeats: for a, b, me, c the
// result is a, b. If the node's URL is not in the list, the loop does not stop early and all
// entries are returned.
std::vector<std::string> updateRolloutPredecessors(const std::string& self, const updatePeers& peers) {
  const std::string me = normalizedBaseURL(self);
  std::vector<std::string> out;
  if (me.empty()) return out;
  for (const auto& raw : peers.Peers) {
    const std::string entry = normalizedBaseURL(raw);
    if (entry.empty()) continue;
    if (entry == me) break;
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  }
  return out;
}

json::Json probeUpdatePredecessor(const std::string& url, const std::string& version, Duration limit) {
  json::Json status = json::Json::object();
  status.set("peer", url);
  // Starts as false, so each early return below only has to add its reason.
  status.set("ok", false);
  platform::http::Client client(releaseClientOptions());
  const std::string base = trimTrailingSlashes(url);
  platform::http::ClientRequest req;
  req.url = base + "/version";
  req.timeout = orDefault(limit, std::chrono::seconds(4));
  auto resp = client.do_request(req);
  if (!resp) {
    status.set("error", resp.error().message());
    return status;
  }
  if (resp->status < 200 || resp->status > 299) {
    status.set("error", "version HTTP " + std::to_string(resp->status));
    return status;
  }
  auto doc = json::parse(resp->body);
  if (!doc || !doc->is_object()) {
    status.set("error", "invalid version response");
    return status;
  }
  std::string running;
  // The nested field is preferred, and the top-level one is read only if that gives nothing.
  if (const json::Json* build = doc->find("build"); build && build->is_object())
    running = answerText(*build, "build_version");
  if (running.empty()) running = answerText(*doc, "build_version");
  status.set("version", running);
  // Compared as exact text: 1.0.0 does not satisfy a wait for 1.0, and neither does a later
  // version.
  if (running != std::string(frame::trimSpace(version))) {
    status.set("error", "target version is not active");
    return status;
  }
  // Health is asked only after the version matches, so a healthy node still running the old
  // release does not pass. The request is reused with its time limit.
  req.url = base + "/healthz";
  auto health = client.do_request(req);
  if (!health) {
    status.set("error", health.error().message());
    return status;
  }
  if (health->status < 200 || health->status > 299) {
    status.set("error", "health HTTP " + std::to_string(health->status));
    return status;
  }
  auto hdoc = json::parse(health->body);
  if (!hdoc || !hdoc->is_object()) {
    status.set("error", "invalid health response");
    return status;
  }
  const json::Json* ok = hdoc->find("ok");
  // Only the JSON value true passes; a number or the string "true" counts as not ready.
  if (ok && ok->is_bool() && ok->as_bool()) {
    status.set("ok", true);
    return status;
  }
  status.set("error", "health is not ready");
  return status;
}

// Repeats full rounds of probes until one round finds all predecessors ready or the wait is over.
// A node without predecessors returns at once, with no request made.
peerCheck waitForUpdatePredecessors(const std::string& self, const std::string& version, Duration wait,
                                    Duration poll, Duration limit, const updatePeers& peers) {
  peerCheck out;
  const auto predecessors = updateRolloutPredecessors(self, peers);
  if (predecessors.empty()) return out;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + orDefault(wait, std::chrono::seconds(240));
  const Duration pause = orDefault(poll, std::chrono::seconds(5));
  for (;;) {
    // The result describes the latest round only, in the order of the predecessors.
    out.Statuses.clear();
    bool all = true;
    for (const auto& p : predecessors) {
      // The round continues after a node that is not ready, so a timeout still reports the state
      // of each predecessor.
      json::Json st = probeUpdatePredecessor(p, version, limit);
      const json::Json* ok = st.find("ok");
      all = all && ok && ok->is_bool() && ok->as_bool();
      out.Statuses.push_back(std::move(st));
    }
    if (all) return out;
    const auto now = Clock::now();
    // Tested after a round and not before, so at least one round runs however short the wait, and
    // a round in progress may finish past the deadline.
    if (now >= deadline) {
      out.Failure = platform::Error(ErrorCode::Timeout, "rollout predecessors did not reach version " +
                                                            std::string(frame::trimSpace(version)) +
                                                            " before timeout");
      return out;
    }
    // The pause is cut to the time left, so one last round starts at the deadline: with 2 s left
    // and a pause of 5 s, it sleeps for 2 s.
    const auto sleepFor = std::min<Clock::duration>(deadline - now, pause);
    if (sleepFor.count() > 0) std::this_thread::sleep_for(sleepFor);
  }
}

}  // namespace meshd::release
