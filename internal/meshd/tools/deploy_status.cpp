#include "meshd/tools/deploy_status.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"

namespace meshd::tools {

namespace json = platform::json;
using frame::trimSpace;

namespace {

constexpr std::uint64_t kDeployBodyLimit = 1u << 20;

std::string deployEnvDefault(const std::string& key, std::string_view def) {
  std::string v(trimSpace(frame::lookupEnv(key).value_or("")));
  return v.empty() ? std::string(def) : v;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool nonEmptyObject(const json::Json* v) {
  return v && v->is_object() && !v->as_object().empty();
}

std::string slotURL(std::string_view url) {
  std::string_view t = trimSpace(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

DeployStatusOptions defaultDeployStatusOptions() {
  DeployStatusOptions o;
  o.StateDir = deployEnvDefault("ORVEK_RELAY_STATE_DIR", "/var/lib/orvek-relay");
  o.BlueURL = deployEnvDefault("ORVEK_RELAY_BLUE_URL", "http://127.0.0.1:9101");
  o.GreenURL = deployEnvDefault("ORVEK_RELAY_GREEN_URL", "http://127.0.0.1:9102");
  o.NginxUpstreamsConf =
      deployEnvDefault("ORVEK_RELAY_NGINX_UPSTREAMS_CONF", "/etc/nginx/conf.d/orvek-relay-upstreams.conf");
  o.NginxActiveConf =
      deployEnvDefault("ORVEK_RELAY_NGINX_UPSTREAM_CONF", "/etc/nginx/conf.d/orvek-relay-upstream.conf");
  return o;
}

std::string deployReadTrimmed(const std::string& path) {
  auto text = readWholeFile(path);
  return text ? std::string(trimSpace(*text)) : std::string();
}

json::Json deployReadJSON(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return json::Json();
  auto v = json::parse(*text);
  if (!v)
    return json::Json::obj({{"raw", std::string(trimSpace(*text))}, {"parse_error", v.error().message()}});
  return std::move(*v);
}

bool deployFileExists(const std::string& path) {
  if (trimSpace(path).empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string deployVersionString(const json::Json& answer) {
  for (std::string_view key : {"version", "package_version", "build_version"}) {
    const json::Json* v = answer.find(key);
    if (std::string s = v ? frame::relayString(*v) : ""; !s.empty()) return s;
  }
  const json::Json* build = answer.find("build");
  if (build && build->is_object()) {
    for (std::string_view key : {"package_version", "build_version", "version", "commit"}) {
      const json::Json* v = build->find(key);
      if (std::string s = v ? frame::relayString(*v) : ""; !s.empty()) return s;
    }
  }
  return "";
}

platform::Result<json::Json> deployFetchJSON(std::chrono::steady_clock::time_point deadline,
                                             const std::string& url, std::chrono::nanoseconds limit) {
  auto left = std::min<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(), limit);
  if (left <= std::chrono::nanoseconds::zero())
    return platform::fail(platform::ErrorCode::Timeout,
                          fmt::format("Get \"{}\": context deadline exceeded", url));
  platform::http::Client client;
  platform::http::ClientRequest req;
  req.url = url;
  req.timeout = left;
  req.follow_redirects = true;
  req.max_response_bytes = kDeployBodyLimit;
  req.keep_partial_answer = true;
  auto resp = client.do_request(req);
  if (!resp) return std::unexpected(std::move(resp.error()).wrap(fmt::format("Get \"{}\"", url)));
  if (resp->body_error && resp->body_error->code() != platform::ErrorCode::TooLarge)
    return std::unexpected(std::move(*resp->body_error).wrap(fmt::format("Get \"{}\"", url)));
  if (resp->status < 200 || resp->status > 299)
    return platform::fail(platform::ErrorCode::Unavailable,
                          fmt::format("{} returned HTTP {}", url, resp->status));
  auto v = json::parse(resp->body);
  if (v && v->is_null()) return json::Json::object();
  if (!v || !v->is_object())
    return platform::fail(platform::ErrorCode::InvalidArgument,
                          fmt::format("{} returned invalid JSON: {}", url,
                                      v ? std::string("not a JSON object") : v.error().message()));
  return std::move(*v);
}

json::Json deploySlotStatus(std::chrono::steady_clock::time_point deadline, const std::string& slot,
                            const std::string& url, std::chrono::nanoseconds limit) {
  const std::string base = slotURL(url);
  json::Json status = json::Json::obj({{"slot", slot}, {"url", base}, {"reachable", false}});
  if (base.empty()) {
    status["error"] = "slot URL is empty";
    return status;
  }
  auto version = deployFetchJSON(deadline, base + "/version", limit);
  if (!version) {
    status["error"] = version.error().message();
    return status;
  }
  status["reachable"] = true;
  status["version"] = deployVersionString(*version);
  status["version_payload"] = *version;
  if (auto drain = deployFetchJSON(deadline, base + "/internal/drain", limit)) {
    const json::Json* d = drain->find("drain");
    status["drain"] = nonEmptyObject(d) ? *d : *drain;
  }
  auto inflight = deployFetchJSON(deadline, base + "/internal/inflight", limit);
  if (!inflight) return status;
  const json::Json* n = inflight->find("inflight");
  status["inflight"] = n ? *n : json::Json();
  if (!status.find("drain")) {
    const json::Json* d = inflight->find("drain");
    status["drain"] = nonEmptyObject(d) ? *d : *inflight;
  }
  return status;
}

json::Json deployStatus(const DeployStatusOptions& o) {
  const auto limit = o.Timeout <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(2) : o.Timeout;
  const std::string dir = o.StateDir;
  auto inDir = [&](std::string_view name) {
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
  };
  const std::string active = deployReadTrimmed(inDir("active-slot"));
  const std::string previous = deployReadTrimmed(inDir("previous-slot"));
  const json::Json lastSwitch = deployReadJSON(inDir("last-switch.json"));
  const bool upstreamsExists = deployFileExists(o.NginxUpstreamsConf);
  const bool activeExists = deployFileExists(o.NginxActiveConf);
  const std::string zeroDowntime =
      (active == "blue" || active == "green") && activeExists ? "enabled" : "fallback";
  const std::string nginxMode = !activeExists     ? "fallback"
                                : upstreamsExists ? "active_upstream"
                                                  : "active_only";

  // One deadline for both slots: a slow blue slot leaves less time for green.
  const auto deadline = std::chrono::steady_clock::now() + limit + std::chrono::milliseconds(500);
  json::Json blue = deploySlotStatus(deadline, "blue", o.BlueURL, limit);
  json::Json green = deploySlotStatus(deadline, "green", o.GreenURL, limit);
  return json::Json::obj({
      {"ok", true},
      {"schema", "orvek.relay.deploy.status.v1"},
      {"active_slot", active},
      {"previous_slot", previous},
      {"zero_downtime_mode", zeroDowntime},
      {"state_dir", o.StateDir},
      {"nginx", json::Json::obj({{"mode", nginxMode},
                                 {"upstreams_conf", o.NginxUpstreamsConf},
                                 {"upstreams_conf_exists", upstreamsExists},
                                 {"active_conf", o.NginxActiveConf},
                                 {"active_conf_exists", activeExists}})},
      {"slots", json::Json::obj({{"blue", blue}, {"green", green}})},
      {"last_switch_result", lastSwitch},
  });
}

}  // namespace meshd::tools
