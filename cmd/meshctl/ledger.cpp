// ledger: the node's ledger status, batches and certificates, and the
// bootstrap (genesis) procedure that seeds the certified ledger.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "client.h"
#include "commands.h"
#include "ledger_bootstrap.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/peer_proof.h"
#include "output.h"
#include "platform/crypto/digest.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"

namespace meshctl {

namespace json = platform::json;
using meshd::frame::trimSpace;
using meshd::tools::FlagSet;

namespace {

// Used in two ways: ledgerBootstrapDomains drops domains not named here, and
// buildLedgerBootstrapPlan reports the names without a match as missing, in this order.
constexpr std::string_view kRequiredLedgerDomains[] = {"ttx", "wallets", "wallet_ledger_projection",
                                                       "delegated_spend_usage", "zk_payments"};
constexpr const char* kLedgerUsage =
    "usage: meshctl ledger {status|batches|verify|replay|genesis-plan|genesis-apply|bootstrap-plan|"
    "bootstrap-apply} [--url URL]";

bool requiredLedgerDomain(std::string_view name) {
  return std::ranges::find(kRequiredLedgerDomains, name) != std::end(kRequiredLedgerDomains);
}

const json::Json* memberPtr(const json::Json& obj, std::string_view key) {
  return obj.find(key);
}

// Gives null both for an absent member and for one of another type, so callers need a single test.
const json::Array* arrayAt(const json::Json& obj, std::string_view key) {
  const json::Json* v = obj.find(key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

// Puts the domains and their peers in a fixed order, since the state hash is taken over their
// serialized list. Without it, two answers with the same data in another order would hash
// differently. The sort is stable, so equal names or ids keep their input order.
void sortDomains(std::vector<LedgerBootstrapDomain>& domains) {
  for (auto& d : domains) std::ranges::stable_sort(d.peers, {}, &LedgerBootstrapDomainPeer::peerID);
  std::ranges::stable_sort(domains, {}, &LedgerBootstrapDomain::name);
}

json::Json peerRecord(const LedgerBootstrapDomainPeer& p) {
  return json::Json::rec(
      {{"peer_id", p.peerID}, {"base_url", p.baseURL}, {"row_count", p.rowCount}, {"data_hash", p.dataHash}});
}

json::Json domainRecord(const LedgerBootstrapDomain& d) {
  // Stays null unless the domain has peers. Null and an empty array serialize differently, so this
  // choice is part of what the state hash covers.
  json::Json peers;
  if (d.hasPeers) {
    peers = json::Json::array();
    for (const auto& p : d.peers) peers.as_array().push_back(peerRecord(p));
  }
  return json::Json::rec({{"name", d.name},
                          {"status", d.status},
                          {"row_count", d.rowCount},
                          {"data_hash", d.dataHash},
                          {"peers", peers}});
}

}  // namespace

std::string bootstrapString(const json::Json* v) {
  return v ? meshd::frame::relayString(*v) : std::string();
}

// Turns a loosely typed JSON value into a count without failing. Absent or unreadable input gives
// 0, numbers out of range are clamped, and fractions are cut toward zero. For text, the leading
// sign and digits count: "12abc" gives 12, "-7.9" gives -7 and "abc" gives 0.
int64_t bootstrapInt64FromAny(const json::Json* v) {
  if (!v) return 0;
  if (v->is_int()) return v->as_int();
  if (v->is_uint()) return static_cast<int64_t>(std::min<uint64_t>(v->as_uint(), INT64_MAX));
  if (v->is_double() || v->is_number_text()) {
    if (v->is_number_text()) {
      // Tried before the double, which cannot hold every integer above 2^53: 9007199254740993
      // would come back as 9007199254740992.
      if (auto n = meshd::frame::parseDecimalInt64(v->as_number_text())) return *n;
    }
    double d = v->is_double() ? v->as_double() : std::strtod(v->as_number_text().c_str(), nullptr);
    if (!std::isfinite(d)) return 0;
    d = std::trunc(d);
    // The constant is 2^63, one more than INT64_MAX. Casting a double outside the int64 range is
    // undefined behavior, so both ends must be caught before the cast.
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  const std::string s = bootstrapString(v);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == i) return 0;
  // The substring starts at 0, so a leading sign is kept; the digit scan above has made sure that
  // at least one digit follows it.
  return meshd::frame::readDecimalInt64(std::string_view(s).substr(0, digits)).value;
}

// Gives base URLs one common form, ending in a slash, so they can serve as grouping keys in
// ledgerBootstrapRelayHashes. Blank input stays blank and does not become a lone slash.
std::string normalizeCLIBaseURL(std::string_view s) {
  std::string_view t = trimSpace(s);
  if (t.empty()) return "";
  return trimTrailingSlashes(t) + "/";
}

// Joins two parts of the sync status: the bootstrap nodes supply the URL for a peer id, and the
// checksums supply the peers' row counts and hashes. Parts that are missing or of the wrong type
// are passed over, so an answer without a domain list yields an empty result.
std::vector<LedgerBootstrapDomain> ledgerBootstrapDomains(const json::Json& syncStatus) {
  // Peer id to base URL, from the bootstrap nodes; a later node replaces an earlier one.
  std::map<std::string, std::string> urls;
  if (const json::Json* bootstrap = memberPtr(syncStatus, "bootstrap"); bootstrap && bootstrap->is_object()) {
    if (const auto* nodes = arrayAt(*bootstrap, "nodes")) {
      for (const auto& n : *nodes) {
        if (!n.is_object()) continue;
        std::string id = bootstrapString(n.find("peer_id")), url = bootstrapString(n.find("base_url"));
        if (!id.empty() && !url.empty()) urls[id] = normalizeCLIBaseURL(url);
      }
    }
  }
  std::vector<LedgerBootstrapDomain> out;
  const json::Json* checksums = memberPtr(syncStatus, "checksums");
  const json::Array* domains = checksums && checksums->is_object() ? arrayAt(*checksums, "domains") : nullptr;
  if (!domains) return out;
  for (const auto& el : *domains) {
    if (!el.is_object()) continue;
    LedgerBootstrapDomain d;
    d.name = bootstrapString(el.find("domain"));
    if (!requiredLedgerDomain(d.name)) continue;
    d.status = bootstrapString(el.find("status"));
    if (const auto* peers = arrayAt(el, "peers"); peers && !peers->empty()) {
      d.hasPeers = true;
      for (const auto& p : *peers) {
        // An entry that is not an object still becomes a peer, with empty texts and a zero count.
        const json::Json empty = json::Json::object();
        const json::Json& obj = p.is_object() ? p : empty;
        LedgerBootstrapDomainPeer peer;
        peer.peerID = bootstrapString(obj.find("peer_id"));
        peer.rowCount = bootstrapInt64FromAny(obj.find("row_count"));
        peer.dataHash = bootstrapString(obj.find("data_hash"));
        if (auto it = urls.find(peer.peerID); it != urls.end()) peer.baseURL = it->second;
        // The domain takes the first nonzero count and the first nonempty hash among its peers, in
        // the order received: counts of 0, 7 and 9 give 7. This runs before the sort, so the
        // choice follows the relay's order and not the peer ids.
        if (d.rowCount == 0 && peer.rowCount != 0) d.rowCount = peer.rowCount;
        if (d.dataHash.empty() && !peer.dataHash.empty()) d.dataHash = peer.dataHash;
        d.peers.push_back(std::move(peer));
      }
    }
    out.push_back(std::move(d));
  }
  sortDomains(out);
  return out;
}

json::Json ledgerBootstrapDomainsJSON(const std::vector<LedgerBootstrapDomain>& domains) {
  json::Json out = json::Json::array();
  for (const auto& d : domains) out.as_array().push_back(domainRecord(d));
  return out;
}

// Reads back what ledgerBootstrapDomainsJSON writes, so that hashing the result repeats the
// original hash. Row count and hash are taken as stored, not derived again from the peers. Names
// are not filtered against the required list, so a domain added to a packet changes its hash.
std::vector<LedgerBootstrapDomain> ledgerBootstrapDomainsFromJSON(const json::Json& domains) {
  std::vector<LedgerBootstrapDomain> out;
  if (!domains.is_array()) return out;
  for (const auto& el : domains.as_array()) {
    if (!el.is_object()) continue;
    LedgerBootstrapDomain d;
    d.name = bootstrapString(el.find("name"));
    d.status = bootstrapString(el.find("status"));
    d.rowCount = bootstrapInt64FromAny(el.find("row_count"));
    d.dataHash = bootstrapString(el.find("data_hash"));
    if (const auto* peers = arrayAt(el, "peers"); peers && !peers->empty()) {
      d.hasPeers = true;
      for (const auto& p : *peers) {
        if (!p.is_object()) continue;
        d.peers.push_back({bootstrapString(p.find("peer_id")), bootstrapString(p.find("base_url")),
                           bootstrapInt64FromAny(p.find("row_count")), bootstrapString(p.find("data_hash"))});
      }
    }
    out.push_back(std::move(d));
  }
  sortDomains(out);
  return out;
}

// Hashes the compact JSON of the domains in the order given, so callers must pass a sorted list.
// Changing a field name or value format in domainRecord or peerRecord changes the hash, and
// packets made earlier would then be refused by checkLedgerBootstrapPacket.
std::string ledgerBootstrapStateHash(const std::vector<LedgerBootstrapDomain>& domains) {
  return platform::crypto::sha256Hex(compactJSON(ledgerBootstrapDomainsJSON(domains)));
}

// Turns the data around from peers per domain to domains per relay, then hashes each relay's rows.
// The rows hold no URL or peer id, so relays with the same counts and hashes in the same domains
// get equal results and can be compared directly. Peers without a known URL are grouped together
// under the empty key.
json::Json ledgerBootstrapRelayHashes(const std::vector<LedgerBootstrapDomain>& domains) {
  std::map<std::string, std::vector<std::tuple<std::string, int64_t, std::string>>> groups;
  for (const auto& d : domains)
    for (const auto& p : d.peers) groups[p.baseURL].emplace_back(d.name, p.rowCount, p.dataHash);
  json::Json out = json::Json::object();
  for (auto& [url, rows] : groups) {
    std::ranges::stable_sort(rows, {}, [](const auto& r) -> const std::string& { return std::get<0>(r); });
    json::Json list = json::Json::array();
    for (const auto& [domain, count, hash] : rows)
      list.as_array().push_back(
          json::Json::rec({{"domain", domain}, {"row_count", count}, {"data_hash", hash}}));
    out[url] = platform::crypto::sha256Hex(compactJSON(list));
  }
  return out;
}

json::Json buildLedgerBootstrapPlan(std::string_view sourceBaseURL, const json::Json& syncStatus) {
  const auto domains = ledgerBootstrapDomains(syncStatus);
  // Holds pointers into domains, which must therefore not be changed or resized while this map is
  // in use. If a name occurs twice with status "match", the later entry wins.
  std::map<std::string, const LedgerBootstrapDomain*> matched;
  for (const auto& d : domains)
    if (d.status == "match") matched[d.name] = &d;
  // A domain that is absent or not in "match" counts as 0, so a zero in the plan does not prove an
  // empty table; missing_domains tells the two apart.
  auto count = [&](std::string_view name) -> int64_t {
    auto it = matched.find(std::string(name));
    return it == matched.end() ? 0 : it->second->rowCount;
  };
  json::Json missing = json::Json::array();
  for (std::string_view name : kRequiredLedgerDomains)
    if (!matched.contains(std::string(name))) missing.as_array().emplace_back(name);
  // Bootstrapping needs all five required domains in "match" and at least two peers in every
  // domain listed. Five matching domains with two peers each give true; if one of them has a
  // single peer, the result is false.
  bool can = missing.as_array().empty() && !domains.empty();
  for (const auto& d : domains)
    if (d.status != "match" || d.peers.size() < 2) can = false;
  auto projection = matched.find("wallet_ledger_projection");
  // The plan doubles as the packet for bootstrap-apply but leaves here unapproved, and
  // checkLedgerBootstrapPacket refuses it until operator_approved is true. The state hash covers
  // the domains alone, so setting that field does not invalidate it.
  return json::Json::obj({
      {"ok", true},
      {"schema", "orvek.relay.ledger.bootstrap.plan.v1"},
      {"source_base_url", trimTrailingSlashes(sourceBaseURL) + "/"},
      {"current_ttx_count", count("ttx")},
      {"current_wallet_count", count("wallets")},
      {"balance_projection_hash", projection == matched.end() ? std::string() : projection->second->dataHash},
      {"current_dsr_usage_count", count("delegated_spend_usage")},
      {"current_zk_payments_count", count("zk_payments")},
      {"financial_state_hash", ledgerBootstrapStateHash(domains)},
      {"relay_financial_hashes", ledgerBootstrapRelayHashes(domains)},
      {"domains", ledgerBootstrapDomainsJSON(domains)},
      {"missing_domains", missing},
      {"can_bootstrap", can},
      {"operator_approved", false},
      {"recommended_next_command", "meshctl ledger bootstrap-apply --approved-packet <file>"},
      {"production_writes_enabled", false},
  });
}

// Copies the packet's claimed hash into both hash fields without checking it, so
// checkLedgerBootstrapPacket has to pass first. Absent votes or domains become null, and an absent
// epoch becomes 0.
json::Json ledgerBootstrapCertificate(const json::Json& packet) {
  const std::string hash = bootstrapString(packet.find("financial_state_hash"));
  const json::Json* votes = packet.find("approved_votes");
  const json::Json* domains = packet.find("domains");
  return json::Json::obj({{"schema", "orvek.relay.ledger.certificate.v1"},
                          {"membership_epoch", bootstrapInt64FromAny(packet.find("membership_epoch"))},
                          {"ledger_height", 0},
                          {"prev_ledger_hash", "genesis"},
                          {"ledger_hash", hash},
                          {"certificate_hash", hash},
                          {"quorum_required", 2},
                          {"votes", votes ? *votes : json::Json()},
                          {"bootstrap_domains", domains ? *domains : json::Json()}});
}

// Returns the reason for refusal, or an empty string if the packet may be used.
std::string checkLedgerBootstrapPacket(const json::Json& packet) {
  // Accepts a JSON boolean true and nothing else: the text "true", the number 1 and a missing
  // member all count as false.
  auto isTrue = [&](std::string_view key) {
    const json::Json* v = packet.find(key);
    return v && v->is_bool() && v->as_bool();
  };
  if (!isTrue("can_bootstrap")) return "approved packet says can_bootstrap=false";
  if (!isTrue("operator_approved")) return "approved packet must contain operator_approved=true";
  // The hash the certificate carries must be the one of the domains the
  // operator approved, not any text an edited file holds.
  const json::Json* domains = packet.find("domains");
  // The domains are parsed and serialized again before hashing, so whitespace or member order in
  // the file does not matter, while a changed count, hash, name or status does.
  const std::string claimed = bootstrapString(packet.find("financial_state_hash"));
  const std::string actual =
      ledgerBootstrapStateHash(ledgerBootstrapDomainsFromJSON(domains ? *domains : json::Json()));
  if (claimed != actual)
    return "approved packet financial_state_hash " + claimed + " does not match its domains (" + actual + ")";
  return "";
}

namespace {

int runLedgerBootstrapPlan(const Args& args) {
  std::string url = defaultRelayURL();
  FlagSet flags("ledger bootstrap-plan", &std::cerr);
  flags.Text("url", &url, "relay base URL");
  parseFlagsOrExit(flags, args);
  json::Json doc = decodeJSONObject(httpGet(trimTrailingSlashes(url) + "/network/relay/sync/status"));
  printJSON(buildLedgerBootstrapPlan(url, doc));
  return 0;
}

// Surrounding space and letter case are ignored, so " YES " counts as true; an unset variable, "0"
// or "2" does not.
bool truthyEnv(const std::string& key) {
  std::string v = meshd::frame::asciiLower(trimSpace(meshd::frame::lookupEnv(key).value_or("")));
  return v == "1" || v == "y" || v == "on" || v == "yes" || v == "true";
}

// The order of steps matters: the packet is checked first, a dry run stops after showing the
// certificate, the environment switch is tested next, and the node key is loaded and used only
// once that has passed.
int runLedgerBootstrapApply(const Args& args) {
  std::string url = defaultRelayURL(), packetPath;
  std::string peerID = envDefault("RELAY_PEER_ID", "");
  bool dryRun = false;
  FlagSet flags("ledger bootstrap-apply", &std::cerr);
  flags.Text("url", &url, "relay base URL");
  flags.Text("approved-packet", &packetPath, "approved bootstrap packet JSON");
  flags.Text("peer-id", &peerID, "peer id header");
  flags.Switch("dry-run", &dryRun, "validate packet without posting it");
  parseFlagsOrExit(flags, args);
  if (trimSpace(packetPath).empty())
    fatalUsage("--approved-packet is required",
               "usage: meshctl ledger bootstrap-apply --approved-packet FILE [--url URL] [--peer-id ID] "
               "[--dry-run]");
  std::ifstream in(packetPath, std::ios::binary);
  if (!in) fatal("read approved packet: open " + packetPath + ": no such file or directory");
  std::stringstream ss;
  ss << in.rdbuf();
  auto packet = parseJSONObject(ss.str());
  if (!packet) fatal("decode approved packet: " + packet.error().message());
  if (std::string refused = checkLedgerBootstrapPacket(*packet); !refused.empty()) fatal(refused);
  json::Json certificate = ledgerBootstrapCertificate(*packet);
  // Returns before the environment switch and the key are looked at, so a packet can be validated
  // on a machine that has neither.
  if (dryRun) {
    printJSON(json::Json::obj({{"ok", true}, {"dry_run", true}, {"certificate", certificate}}));
    return 0;
  }
  if (!truthyEnv("RELAY_LEDGER_BOOTSTRAP_APPLY_ENABLED")) {
    printJSON(json::Json::obj(
        {{"ok", false},
         {"status", "blocked"},
         {"reason", "Set RELAY_LEDGER_BOOTSTRAP_APPLY_ENABLED=1 only during a signed operator window."}}));
    std::exit(1);
  }
  // The commit route takes a certificate only from a relay that proves
  // itself: the call is signed with this node's key, as the node itself
  // signs its peer calls, for the base URL being called.
  const std::string target = trimTrailingSlashes(url) + "/network/relay/ledger/commit";
  // The flag, or RELAY_PEER_ID as its default, takes precedence. The id is derived from this
  // relay's public URL when both are blank.
  if (trimSpace(peerID).empty()) {
    std::string own = meshd::frame::configuredRelayBaseURL();
    if (own.empty()) fatal("ledger bootstrap-apply: RELAY_PUBLIC_URL is required to name this relay");
    peerID = meshd::frame::stableRelayPeerID(own);
  }
  auto key = meshd::traffic::loadNodeKeyFromEnv();
  if (!key) fatal("ledger bootstrap-apply: node key: " + key.error().message());
  // Taken from the same target string that is posted to below, so the signed path and the
  // requested one cannot drift apart.
  auto pathAndQuery = platform::http::request_target(target);
  if (!pathAndQuery) fatal("ledger bootstrap-apply: " + pathAndQuery.error().message());
  auto nonce = meshd::traffic::newPeerRequestNonce();
  if (!nonce) fatal("ledger bootstrap-apply: " + nonce.error().message());
  const std::string receiver = meshd::frame::stableRelayPeerID(url);
  // The signature is made over this text, while httpPostJSON is handed the certificate itself. The
  // bytes it sends must equal this compact form, or the signature would not fit the body.
  const std::string body = compactJSON(certificate);
  const std::string peer(trimSpace(peerID));
  meshd::traffic::PeerRequestClaim claim{
      .peerID = peer,
      .receiverID = receiver,
      .method = "POST",
      .pathAndQuery = *pathAndQuery,
      .timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count(),
      .nonce = *nonce,
  };
  auto headers = meshd::traffic::signPeerRequest(key->secretKey, claim, body);
  if (!headers) fatal("ledger bootstrap-apply: sign: " + headers.error().message());
  // The timestamp and nonce sent are the ones returned with the signature; replacing either here
  // would break the match with what was signed.
  printBody(httpPostJSON(target, certificate, peer,
                         {{std::string(meshd::traffic::kPeerTimestampHeader), headers->timestamp},
                          {std::string(meshd::traffic::kPeerNonceHeader), headers->nonce},
                          {std::string(meshd::traffic::kPeerSignatureHeader), headers->signature}}));
  return 0;
}

}  // namespace

// The first word picks the command and the rest goes to that command's own flag parser. An empty
// list must be turned away first, since args[0] is read right after.
int runLedger(const Args& args) {
  if (args.empty()) usageExit(kLedgerUsage);
  const std::string& word = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (word == "status") return runRelayGet("ledger status", rest, "/network/relay/ledger/status");
  if (word == "batches") return runRelayGet("ledger batches", rest, "/network/relay/ledger/batches");
  if (word == "verify") {
    std::string url = defaultRelayURL(), height;
    FlagSet flags("ledger verify", &std::cerr);
    flags.Text("url", &url, "relay base URL");
    flags.Text("height", &height, "ledger height");
    parseFlagsOrExit(flags, rest);
    if (trimSpace(height).empty())
      fatalUsage("--height is required", "usage: meshctl ledger verify --height HEIGHT [--url URL]");
    // The height is passed on as text and checked here just for being blank; escaping keeps it
    // within one path segment.
    printBody(httpGet(trimTrailingSlashes(url) + "/network/relay/ledger/certificate/" + pathEscape(height)));
    return 0;
  }
  if (word == "replay") {
    bool dryRun = false;
    FlagSet flags("ledger replay", &std::cerr);
    flags.Switch("dry-run", &dryRun, "required dry-run mode");
    parseFlagsOrExit(flags, rest);
    if (!dryRun) fatal("ledger replay requires --dry-run");
    printJSON(json::Json::obj(
        {{"ok", true},
         {"status", "not_implemented"},
         {"dry_run", true},
         {"reason", "Certified replay is blocked until production apply engine is enabled."}}));
    return 0;
  }
  // The genesis words are aliases and run the same code as the bootstrap ones.
  if (word == "bootstrap-plan" || word == "genesis-plan") return runLedgerBootstrapPlan(rest);
  if (word == "bootstrap-apply" || word == "genesis-apply") return runLedgerBootstrapApply(rest);
  // No return follows, so usageExit must not come back to this function.
  usageExit(kLedgerUsage);
}

}  // namespace meshctl
