/*
 * Builds the JSON report on a host that runs two relay slots, from small state files,
 * file-existence checks and HTTP probes. adminZeroDowntimeSnapshot gathers the whole document; the
 * two card functions work from a finished document alone and do no I/O. Trouble is recorded as
 * data: a missing file becomes an empty string or null, and a failed /version probe becomes an
 * "error" text beside "reachable": false. Nothing is kept between calls, so each snapshot reads
 * files and environment afresh.
 */
#include "meshd/console/blue_green_status.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "meshd/frame/coercion.h"
#include "meshd/frame/config.h"
#include "meshd/frame/env.h"
#include "meshd/frame/private_file.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"

namespace meshd::console {

namespace json = platform::json;
using frame::trimSpace;

namespace {

constexpr std::uint64_t kDeployBodyLimit = 1u << 20;
// Both slots' probes share this one deadline; each request also has its own.
constexpr auto kSnapshotProbeDeadline = std::chrono::milliseconds(450);
// Two requests that use up this limit do not both fit the shared deadline: if blue's /version
// hangs for 300 ms, green's gets the remaining 150 ms.
constexpr auto kSnapshotRequestLimit = std::chrono::milliseconds(300);

// The whole file; nothing when it is missing, a directory or unreadable.
std::optional<std::string> bgReadWholeFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  // The directory test comes before the read, so a directory counts as absent however readFileText
  // would treat one.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  auto text = frame::readFileText(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Accepts a null pointer so that the result of find() can be passed straight in.
bool bgNonEmptyObject(const Json* v) {
  return v && v->is_object() && !v->as_object().empty();
}

std::string bgSlotURL(std::string_view url) {
  std::string_view t = trimSpace(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// The drain record of an answer: its "drain" when that has keys, else the whole answer.
Json bgDrainOf(const Json& answer) {
  const Json* d = answer.find("drain");
  return bgNonEmptyObject(d) ? *d : answer;
}

std::string bgStateFile(const std::string& dir, std::string_view name) {
  // lexically_normal works on the text alone and touches no file, so links in the directory are
  // not resolved here.
  return (std::filesystem::path(dir) / std::string(name)).lexically_normal().string();
}

// The member of a dictionary, or an empty dictionary when it is missing or no dictionary.
Json bgDict(const Json& v, std::string_view key) {
  const Json& m = frame::member(v, key);
  return m.is_object() ? m : Json::object();
}

// The member, or null when absent.
Json bgOrNull(const Json& v, std::string_view key) {
  const Json* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : Json();
}

}  // namespace

// A missing file and a blank one give the same empty string; callers cannot tell them apart.
std::string deployReadTrimmed(const std::string& path) {
  auto text = bgReadWholeFile(path);
  return text ? std::string(trimSpace(*text)) : std::string();
}

// Null stands for no file, while a file that does not parse still yields an object, so its content
// can be shown in the report.
Json deployReadJSON(const std::string& path) {
  auto text = bgReadWholeFile(path);
  if (!text) return Json();
  auto v = json::parse(*text);
  if (!v) return Json::obj({{"raw", std::string(trimSpace(*text))}, {"parse_error", v.error().message()}});
  return std::move(*v);
}

bool deployFileExists(const std::string& path) {
  // Trimming serves the blank test only; stat gets the path as it was given.
  if (trimSpace(path).empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The first key whose text is not empty wins, and an empty one is passed over like a missing one.
// Inside "build" the order differs: package_version comes before version there.
std::string deployVersionString(const Json& answer) {
  for (std::string_view key : {"version", "package_version", "build_version"}) {
    const Json* v = answer.find(key);
    if (std::string s = v ? frame::relayString(*v) : ""; !s.empty()) return s;
  }
  const Json* build = answer.find("build");
  if (bgNonEmptyObject(build)) {
    for (std::string_view key : {"package_version", "build_version", "version", "commit"}) {
      const Json* v = build->find(key);
      if (std::string s = v ? frame::relayString(*v) : ""; !s.empty()) return s;
    }
  }
  return "";
}

platform::Result<Json> deployFetchJSON(const platform::Context& ctx, const std::string& url,
                                       std::chrono::nanoseconds limit) {
  std::chrono::nanoseconds left = limit;
  // The tighter bound applies: with a limit of 300 ms and 120 ms left in ctx, the request gets 120
  // ms. A context without a deadline leaves limit as it is.
  if (auto rem = ctx.remaining()) left = std::min<std::chrono::nanoseconds>(left, *rem);
  // Checked before any connection is made, so later probes under a spent deadline fail at once. A
  // requested stop is reported with the same Timeout error.
  if (left <= std::chrono::nanoseconds::zero() || ctx.stop_requested())
    return platform::fail(platform::ErrorCode::Timeout,
                          fmt::format("Get \"{}\": context deadline exceeded", url));
  platform::http::Client client;
  platform::http::ClientRequest req;
  req.url = url;
  req.timeout = left;
  req.follow_redirects = true;
  req.max_response_bytes = kDeployBodyLimit;
  req.keep_partial_answer = true;  // a longer body is cut at the limit, not refused
  req.stop = ctx.stop_token();
  auto resp = client.do_request(req);
  if (!resp) return std::unexpected(std::move(resp.error()).wrap(fmt::format("Get \"{}\"", url)));
  // TooLarge is let through because the partial body is still there. An object whose closing brace
  // lies beyond the limit then fails in the parser and comes back as invalid JSON.
  if (resp->body_error && resp->body_error->code() != platform::ErrorCode::TooLarge)
    return std::unexpected(std::move(*resp->body_error).wrap(fmt::format("Get \"{}\"", url)));
  if (resp->status < 200 || resp->status > 299)
    return platform::fail(platform::ErrorCode::Unavailable,
                          fmt::format("{} returned HTTP {}", url, resp->status));
  auto v = json::parse(resp->body);
  // A body of null counts as an empty object, so a slot that answers it is still reachable. This
  // has to precede the object check, which would refuse it.
  if (v && v->is_null()) return Json::object();
  if (!v || !v->is_object())
    return platform::fail(platform::ErrorCode::InvalidArgument,
                          fmt::format("{} returned invalid JSON: {}", url,
                                      v ? std::string("not a JSON object") : v.error().message()));
  return std::move(*v);
}

// Only /version decides whether the slot is reachable; a failure of the other two requests just
// leaves keys out. The requests run in sequence, so without a nearer deadline in ctx a call can
// take about three times limit.
Json deploySlotProbe(const platform::Context& ctx, const std::string& slot, const std::string& url,
                     std::chrono::nanoseconds limit, EmptySlotURL empty) {
  const std::string base = bgSlotURL(url);
  Json status = Json::obj({{"slot", slot}, {"url", base}, {"reachable", false}});
  if (base.empty()) {
    if (empty == EmptySlotURL::Reported) status["error"] = "slot URL is empty";
    return status;
  }
  auto version = deployFetchJSON(ctx, base + "/version", limit);
  if (!version) {
    status["error"] = version.error().message();
    return status;
  }
  status["reachable"] = true;
  status["version"] = deployVersionString(*version);
  status["version_payload"] = *version;
  // A failed drain request is not reported. The absent key is what lets the in-flight answer
  // supply the drain record below.
  if (auto drain = deployFetchJSON(ctx, base + "/internal/drain", limit)) status["drain"] = bgDrainOf(*drain);
  auto inflight = deployFetchJSON(ctx, base + "/internal/inflight", limit);
  if (!inflight) return status;
  // Null here means the slot answered without that key; a failed request leaves "inflight" out
  // altogether.
  status["inflight"] = bgOrNull(*inflight, "inflight");
  // The drain endpoint's own answer takes precedence. Otherwise an in-flight answer of
  // {"inflight":2} becomes the drain record as a whole.
  if (!status.find("drain")) status["drain"] = bgDrainOf(*inflight);
  return status;
}

std::string adminDeployEnv(const std::string& key, std::string_view def) {
  return frame::envString(key, def);
}

std::string adminDeploySlotURL(std::string_view port) {
  // listen is a view into raw, so raw has to stay alive and unchanged until the host has been
  // copied out.
  const std::string raw = frame::lookupEnv("MESHD_LISTEN").value_or("");
  std::string_view listen = trimSpace(raw);
  if (listen.starts_with("http://")) listen.remove_prefix(7);
  if (listen.starts_with("https://")) listen.remove_prefix(8);
  std::string host;
  // Text that does not split into host and port, such as "localhost" or "a:b:c", leaves host empty
  // and ends up as loopback below.
  if (auto split = frame::splitHostPort(listen)) host = split->first;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

Json adminZeroDowntimeSnapshot(const platform::Context& ctx) {
  const std::string dir = adminDeployEnv("ORVEK_RELAY_STATE_DIR", "/var/lib/orvek-relay");
  const std::string active = deployReadTrimmed(bgStateFile(dir, "active-slot"));
  const std::string previous = deployReadTrimmed(bgStateFile(dir, "previous-slot"));

  const std::string upstreamsConf =
      adminDeployEnv("ORVEK_RELAY_NGINX_UPSTREAMS_CONF", "/etc/nginx/conf.d/orvek-relay-upstreams.conf");
  const std::string activeConf =
      adminDeployEnv("ORVEK_RELAY_NGINX_UPSTREAM_CONF", "/etc/nginx/conf.d/orvek-relay-upstream.conf");
  const std::string edgeFile =
      adminDeployEnv("ORVEK_RELAY_PROTOCOL_EDGE_ENV", "/etc/orvek/relay/protocol-edge.env");
  const bool edgeExists = deployFileExists(edgeFile);
  const bool upstreamsExists = deployFileExists(upstreamsConf);
  const bool activeExists = deployFileExists(activeConf);

  // The match is exact, so "Blue" in the state file gives fallback. Either file is enough beside a
  // named slot: with "green" active and just the edge file present, this mode is "enabled" while
  // nginxMode is "fallback".
  const bool namedSlot = active == "blue" || active == "green";
  const std::string mode = namedSlot && (activeExists || edgeExists) ? "enabled" : "fallback";
  const std::string nginxMode = !activeExists     ? "fallback"
                                : upstreamsExists ? "active_upstream"
                                                  : "active_only";

  // An override made of slashes alone is not blank, so it replaces the default and then trims to
  // an empty URL, which switches that slot's probe off.
  const std::string blueURL = adminDeployEnv("ORVEK_RELAY_BLUE_URL", adminDeploySlotURL("9101"));
  const std::string greenURL = adminDeployEnv("ORVEK_RELAY_GREEN_URL", adminDeploySlotURL("9102"));
  // One deadline for all probes: a slow blue slot leaves less time for green.
  const platform::Context probes = ctx.with_timeout(kSnapshotProbeDeadline);
  Json blue = deploySlotProbe(probes, "blue", blueURL, kSnapshotRequestLimit, EmptySlotURL::Silent);
  Json green = deploySlotProbe(probes, "green", greenURL, kSnapshotRequestLimit, EmptySlotURL::Silent);

  // "ok" is constant and says that the document was built, not that a slot answered.
  return Json::obj({
      {"ok", true},
      {"schema", "orvek.relay.deploy.status.v1"},
      {"zero_downtime_mode", mode},
      {"active_slot", active},
      {"previous_slot", previous},
      {"state_dir", dir},
      {"nginx", Json::obj({{"mode", nginxMode},
                           {"upstreams_conf_exists", upstreamsExists},
                           {"active_conf_exists", activeExists}})},
      {"protocol_edge", Json::obj({{"enabled", edgeExists}, {"config_file", edgeFile}})},
      {"slots", Json::obj({{"blue", std::move(blue)}, {"green", std::move(green)}})},
      {"last_switch_result", deployReadJSON(bgStateFile(dir, "last-switch.json"))},
  });
}

std::string adminZeroDowntimeCardStatus(const Json& document) {
  const Json& mode = frame::member(document, "zero_downtime_mode");
  // The text is not trimmed, so " enabled" gives WARNING.
  return mode.is_string() && frame::asciiLower(mode.as_string()) == "enabled" ? "OK" : "WARNING";
}

// Tolerates a document of any shape: absent or mistyped parts read as empty dictionaries and end
// up as nulls in the result.
Json adminZeroDowntimeCardDetails(const Json& document) {
  const Json slots = bgDict(document, "slots");
  const Json blue = bgDict(slots, "blue");
  const Json green = bgDict(slots, "green");
  const std::string active = frame::relayString(frame::member(document, "active_slot"));
  Json activeDrain, activeInflight;
  // Other names leave both values null. The in-flight count is read from the slot record itself,
  // the draining flag from its "drain" record.
  if (active == "blue" || active == "green") {
    const Json slot = bgDict(slots, active);
    activeDrain = bgOrNull(bgDict(slot, "drain"), "draining");
    activeInflight = bgOrNull(slot, "inflight");
  }
  return Json::obj({{"mode", bgOrNull(document, "zero_downtime_mode")},
                    {"active_slot", bgOrNull(document, "active_slot")},
                    {"previous_slot", bgOrNull(document, "previous_slot")},
                    {"blue_version", bgOrNull(blue, "version")},
                    {"green_version", bgOrNull(green, "version")},
                    {"active_drain", std::move(activeDrain)},
                    {"active_inflight", std::move(activeInflight)}});
}

}  // namespace meshd::console
