/*
 * Turns the updater's text and JSON files into plain structs and maps, and resolves single
 * settings against the process environment. An EnvMap from readUpdateEnv is the input of the
 * lookup functions; updateBool and updateDuration go through updateValue and so share its
 * precedence. readUpdatePolicy layers three sources: struct defaults, then the policy file, then
 * the updater settings. An absent file counts as an empty configuration, while one that can't be
 * opened or decoded gives an error wrapped with the name of the step. Nothing is cached here, so a
 * changed file or variable shows at the next call.
 */
#include "meshd/release/update_settings.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "meshd/frame/durations.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/release/json_fields.h"
#include "platform/json/reader.h"

namespace meshd::release {

namespace json = platform::json;
using platform::ErrorCode;
using platform::fail;

namespace {

std::string settingsTrim(std::string_view s) { return std::string(frame::trimSpace(s)); }

// nullopt when the file does not exist.
platform::Result<std::optional<std::string>> readOptionalFile(const std::string& path) {
  std::error_code ec;
  // Only a definite "does not exist" counts as absent. If the check itself fails, ec is set and
  // the open below is tried, so that an unreachable path isn't mistaken for a missing file.
  if (!std::filesystem::exists(path, ec) && !ec) return std::optional<std::string>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorCode::Io, "open " + path + ": " + std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail(ErrorCode::Io, "read " + path + ": " + std::strerror(errno));
  // An empty file yields an engaged optional holding an empty text, which callers can tell from
  // nullopt.
  return std::optional<std::string>(buf.str());
}

}  // namespace

// Reads KEY=VALUE lines leniently: blank lines, # comments, lines without '=' and lines with an
// empty key are skipped without an error. For example, export A = "x y" stores x y under A.
EnvMap parseUpdateEnv(std::string_view text) {
  EnvMap out;
  std::size_t start = 0;
  // With <= the text "a=1\n" gets a last pass at start 4, its size, which sees an empty line;
  // start then becomes 5 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = frame::trimSpace(text.substr(start, end - start));
    // Advanced before the checks below, since each continue would otherwise read the same line
    // again.
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    // The first '=' splits the line, so a value may itself contain '='.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = settingsTrim(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view value = frame::trimSpace(line.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // A key given twice keeps its last value.
    out[key] = std::string(value);
    if (end == text.size()) break;
  }
  return out;
}

platform::Result<EnvMap> readUpdateEnv(const std::string& path) {
  auto bytes = readOptionalFile(path);
  if (!bytes) return std::unexpected(bytes.error().wrap("read updater env"));
  if (!*bytes) return EnvMap{};
  return parseUpdateEnv(**bytes);
}

// A blank value counts as unset at both levels: an environment variable holding only spaces falls
// through to the file's value, so it can't be used to blank out a setting.
std::string updateValue(const EnvMap& dict, const std::string& key, std::string_view def) {
  if (auto env = frame::lookupEnv(key)) {
    std::string v = settingsTrim(*env);
    if (!v.empty()) return v;
  }
  if (auto it = dict.find(key); it != dict.end()) {
    std::string v = settingsTrim(it->second);
    if (!v.empty()) return v;
  }
  return std::string(def);
}

std::string fileValue(const EnvMap& dict, const std::string& key) {
  auto it = dict.find(key);
  return it == dict.end() ? std::string() : settingsTrim(it->second);
}

// def applies only when the setting is unset or blank. Any other word than the four accepted ones,
// in whatever case, gives false even if def is true.
bool updateBool(const EnvMap& dict, const std::string& key, bool def) {
  const std::string v = frame::asciiLower(updateValue(dict, key, ""));
  if (v.empty()) return def;
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Unlike updateBool, text that doesn't parse falls back to def, as a blank one does.
Duration updateDuration(const EnvMap& dict, const std::string& key, Duration def) {
  const std::string v = updateValue(dict, key, "");
  if (v.empty()) return def;
  auto d = frame::parseDuration(v);
  return d ? *d : def;
}

platform::Result<updatePolicy> readUpdatePolicy(const std::string& path, const EnvMap& updater) {
  updatePolicy p;
  auto bytes = readOptionalFile(path);
  if (!bytes) return std::unexpected(bytes.error().wrap("read release policy"));
  if (*bytes) {
    auto doc = json::parse(**bytes);
    if (!doc) return std::unexpected(doc.error().wrap("decode release policy"));
    // A document that is just null keeps the defaults, like a missing file.
    if (!doc->is_null()) {
      if (!doc->is_object())
        return fail(platform::Error(ErrorCode::Parse, "json: release policy must be an object").wrap("decode release policy"));
      // Each read runs only if those before it succeeded, so the error returned is that of the
      // first bad field.
      platform::Status st = readJSONTextField(*doc, "schema", &p.Schema);
      if (st) st = readJSONBoolField(*doc, "auto_update", &p.AutoUpdate);
      if (st) st = readJSONBoolField(*doc, "require_signature", &p.RequireSignature);
      if (st) st = readJSONBoolField(*doc, "require_peer_manifest_agreement", &p.RequirePeerManifestAgreement);
      if (st) st = readJSONBoolField(*doc, "allow_partial_rollout", &p.AllowPartialRollout);
      if (st)
        st = readJSONBoolField(*doc, "security_hotfix_allows_partial_rollout", &p.SecurityHotfixAllowsPartialRollout);
      if (st) st = readJSONIntField(*doc, "min_ready_peers", &p.MinReadyPeers);
      if (st) st = readJSONTextField(*doc, "healthcheck_url", &p.HealthcheckURL);
      if (!st) return std::unexpected(st.error().wrap("decode release policy"));
    }
  }
  // The value reached so far is passed as the default, so the policy file's choice stands unless
  // the environment or the updater file sets the key. This has to follow the file's decoding,
  // which would otherwise overwrite the override.
  p.RequireSignature = updateBool(updater, "ORVEK_RELAY_UPDATE_REQUIRE_SIGNATURE", p.RequireSignature);
  p.RequirePeerManifestAgreement =
      updateBool(updater, "ORVEK_RELAY_UPDATE_REQUIRE_PEER_AGREEMENT", p.RequirePeerManifestAgreement);
  if (std::string h = updateValue(updater, "ORVEK_RELAY_UPDATE_LOCAL_HEALTH_URL", ""); !h.empty())
    p.HealthcheckURL = h;
  return p;
}

// Decodes strictly once the file holds an object: one wrongly typed entry fails the whole read,
// and no partial peer list is returned. Peer URLs are kept as written, in file order and with
// duplicates.
platform::Result<updatePeers> readUpdatePeers(const std::string& path) {
  updatePeers p;
  auto bytes = readOptionalFile(path);
  if (!bytes) return std::unexpected(bytes.error().wrap("read peers"));
  if (!*bytes) return p;
  auto doc = json::parse(**bytes);
  if (!doc) return std::unexpected(doc.error().wrap("decode peers"));
  if (doc->is_null()) return p;
  auto bad = [](const char* what) {
    return fail(platform::Error(ErrorCode::Parse, std::string("json: ") + what).wrap("decode peers"));
  };
  if (!doc->is_object()) return bad("peers file must be an object");
  platform::Status st = readJSONTextField(*doc, "schema", &p.Schema);
  if (st) st = readJSONTextField(*doc, "self", &p.Self);
  if (!st) return std::unexpected(st.error().wrap("decode peers"));
  if (const json::Json* list = doc->find("peers"); list && !list->is_null()) {
    if (!list->is_array()) return bad("peers must be a list of texts");
    for (const auto& item : list->as_array()) {
      if (!item.is_string()) return bad("peers must be a list of texts");
      p.Peers.push_back(item.as_string());
    }
  }
  if (const json::Json* q = doc->find("quorum"); q && !q->is_null()) {
    if (!q->is_object()) return bad("quorum must be an object");
    st = readJSONTextField(*q, "mode", &p.QuorumMode);
    if (st) st = readJSONIntField(*q, "min_ready", &p.QuorumMinReady);
    if (!st) return std::unexpected(st.error().wrap("decode peers"));
  }
  return p;
}

// Uses the same keys and nesting that readUpdatePeers looks up, so a field renamed in one must be
// renamed in the other.
json::Json updatePeersJSON(const updatePeers& p) {
  json::Json peers = json::Json::array();
  for (const auto& u : p.Peers) peers.push_back(u);
  return json::Json::rec({{"schema", p.Schema},
                          {"self", p.Self},
                          {"peers", std::move(peers)},
                          {"quorum", json::Json::rec({{"mode", p.QuorumMode}, {"min_ready", p.QuorumMinReady}})}});
}

std::string trimTrailingSlashes(std::string_view url) {
  std::string s = settingsTrim(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The whole URL is lower-cased, path included, so two URLs that differ only in case come out
// equal.
std::string normalizedBaseURL(std::string_view url) { return frame::asciiLower(trimTrailingSlashes(url)); }

// Returns an empty text for "no root", the form underRoot expects. A relative root is resolved
// against the working directory, and "." and ".." are folded by text alone, without following
// symbolic links.
std::string updateHostRoot() {
  std::string root = settingsTrim(frame::lookupEnv("ORVEK_RELAY_HOST_ROOT").value_or(""));
  if (root.empty() || root == "/") return {};
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  // If the working directory can't be determined, the root is used as given.
  return ec ? root : abs.lexically_normal().string();
}

platform::http::ClientOptions releaseClientOptions() {
  platform::http::ClientOptions o;
  o.ca_file = settingsTrim(frame::lookupEnv("ORVEK_RELAY_TEST_CA_FILE").value_or(""));
  return o;
}

std::string underRoot(const std::string& root, const std::string& hostPath) {
  if (root.empty()) return hostPath;
  // Joining an absolute path with the / operator would discard the root, so leading slashes are
  // removed first: "/etc/x" under "/mnt/host" gives "/mnt/host/etc/x".
  std::string rel = hostPath;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return (std::filesystem::path(root) / rel).string();
}

}  // namespace meshd::release
