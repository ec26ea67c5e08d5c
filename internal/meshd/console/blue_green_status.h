// The blue/green arrangement of a node host as the console reports it: the
// switch script's state files, the existence of the web server's upstream
// files and of the protocol edge file, and probes of both slots. Read-only:
// the state directory and the web server's files belong to the host's switch
// tooling. The slot probes here are also the ones meshctl's deploy report uses.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::console {

using platform::json::Json;

// --- slot probes, shared with meshctl -----------------------------------------

// GET of a JSON object under ctx, each request also bounded by limit: at most
// 1 MiB of the body is read, "%s returned HTTP %d" for a status outside
// 200-299, "%s returned invalid JSON: ..." for a body that is no JSON object.
platform::Result<Json> deployFetchJSON(const platform::Context& ctx, const std::string& url,
                                       std::chrono::nanoseconds limit);

// The version text of a /version answer: version, package_version,
// build_version, then build.{package_version, build_version, version, commit}.
std::string deployVersionString(const Json& answer);

// What a probe does with an empty slot URL: meshctl reports it, the console
// leaves the slot unprobed and says nothing.
enum class EmptySlotURL { Reported, Silent };

// {"slot", "url", "reachable", and "error" or "version_payload" and "version",
// then "drain" and "inflight" as the slot's drain and in-flight answers allow}.
// The /version, /internal/drain and /internal/inflight probes run one after
// another under ctx.
Json deploySlotProbe(const platform::Context& ctx, const std::string& slot, const std::string& url,
                     std::chrono::nanoseconds limit, EmptySlotURL empty);

// The file trimmed; "" when missing or unreadable.
std::string deployReadTrimmed(const std::string& path);
// The file as JSON: null when missing or unreadable, {raw, parse_error} when not JSON.
Json deployReadJSON(const std::string& path);
// A non-blank path whose status query succeeds (links followed) and that is no directory.
bool deployFileExists(const std::string& path);

// --- the console's report -----------------------------------------------------

// The trimmed environment value, or def when blank; read on every call.
std::string adminDeployEnv(const std::string& key, std::string_view def);
// "http://<host of MESHD_LISTEN>:<port>", 127.0.0.1 for an unusable or wildcard host.
std::string adminDeploySlotURL(std::string_view port);
// deployStatusDocument: computed afresh on every call, never fails; the slot
// probes share one 450 ms deadline derived from ctx.
Json adminZeroDowntimeSnapshot(const platform::Context& ctx);
// "OK" when "zero_downtime_mode" is the text enabled in any case, else "WARNING".
std::string adminZeroDowntimeCardStatus(const Json& document);
// {"mode", "active_slot", "previous_slot", "blue_version", "green_version",
//  "active_drain", "active_inflight"} of a document.
Json adminZeroDowntimeCardDetails(const Json& document);

}  // namespace meshd::console
