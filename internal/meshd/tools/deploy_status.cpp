/*
 * Builds the blue/green deployment report from three sources: small files in the state directory,
 * the presence of two nginx files, and a live probe of each slot. The options come first from
 * environment variables with fixed fallbacks, and deployStatus then turns them into a single JSON
 * object. The file reads happen before the probes, which run one after the other under a shared
 * deadline.
 */
#include "meshd/tools/deploy_status.h"

#include "meshd/console/blue_green_status.h"
#include "meshd/frame/env.h"
#include "platform/context.h"

namespace meshd::tools {

namespace json = platform::json;

DeployStatusOptions defaultDeployStatusOptions() {
  DeployStatusOptions o;
  o.StateDir = frame::envString("ORVEK_RELAY_STATE_DIR", "/var/lib/orvek-relay");
  o.BlueURL = frame::envString("ORVEK_RELAY_BLUE_URL", "http://127.0.0.1:9101");
  o.GreenURL = frame::envString("ORVEK_RELAY_GREEN_URL", "http://127.0.0.1:9102");
  o.NginxUpstreamsConf =
      frame::envString("ORVEK_RELAY_NGINX_UPSTREAMS_CONF", "/etc/nginx/conf.d/orvek-relay-upstreams.conf");
  o.NginxActiveConf =
      frame::envString("ORVEK_RELAY_NGINX_UPSTREAM_CONF", "/etc/nginx/conf.d/orvek-relay-upstream.conf");
  return o;
}

json::Json deployStatus(const DeployStatusOptions& o) {
  // A zero or negative timeout counts as unset and becomes two seconds, so the deadline below
  // stays positive.
  const auto limit = o.Timeout <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(2) : o.Timeout;
  const std::string dir = o.StateDir;
  // With an empty state directory the bare name is used, relative to the working directory, rather
  // than "/active-slot" at the root.
  auto inDir = [&](std::string_view name) {
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
  };
  const std::string active = console::deployReadTrimmed(inDir("active-slot"));
  const std::string previous = console::deployReadTrimmed(inDir("previous-slot"));
  const json::Json lastSwitch = console::deployReadJSON(inDir("last-switch.json"));
  const bool upstreamsExists = console::deployFileExists(o.NginxUpstreamsConf);
  const bool activeExists = console::deployFileExists(o.NginxActiveConf);
  // Needs both a known active slot and the active nginx file: "blue" with no such file still gives
  // "fallback".
  const std::string zeroDowntime =
      (active == "blue" || active == "green") && activeExists ? "enabled" : "fallback";
  // The active file decides first; an upstreams file on its own still reads as "fallback".
  const std::string nginxMode = !activeExists     ? "fallback"
                                : upstreamsExists ? "active_upstream"
                                                  : "active_only";

  // One deadline for both slots: a slow blue slot leaves less time for green.
  const auto probes = platform::Context().with_timeout(limit + std::chrono::milliseconds(500));
  // With the default limit of 2 s both probes share 2.5 s, so a blue probe that takes 2 s leaves
  // green about 0.5 s.
  json::Json blue =
      console::deploySlotProbe(probes, "blue", o.BlueURL, limit, console::EmptySlotURL::Reported);
  json::Json green =
      console::deploySlotProbe(probes, "green", o.GreenURL, limit, console::EmptySlotURL::Reported);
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
