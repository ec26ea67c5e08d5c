// The version handshake the sync observer of every peer calls: this node's
// build and public URL, and which of the caller's expectations it does not meet.
#include <string>

#include "meshd/frame/answers.h"
#include "meshd/frame/build_info.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/rounds/peer_records.h"
#include "meshd/rounds/rounds.h"

namespace meshd::rounds {

namespace {

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

void handlePeerVerify(frame::App& app, platform::http::ResponseWriter& w, const platform::http::Request& req,
                      const Json& payload, Instant start) {
  std::string publicURL = frame::configuredRelayBaseURL();
  // Without a configured URL the address is derived from the request, so the answer can then
  // depend on how the caller reached this node.
  if (publicURL.empty()) publicURL = frame::requestRelayBaseURL(req);
  const frame::BuildInfo build = app.buildInfo();
  Json body = Json::obj({{"ok", true},
                         {"verified", true},
                         {"version", build.Version},
                         {"build", frame::buildInfoPublicMap(build)},
                         {"public_url", publicURL}});
  // Expectations are compared for POST alone; other methods get the plain identity with 200.
  if (req.method != "POST") return frame::writeJSON(w, 200, body, start);

  Json mismatches = Json::array();
  // The expected_ name takes precedence over the short one, and an expectation left out or empty
  // is not checked.
  const std::string version = firstNonBlank(
      {frame::payloadString(payload, "expected_version"), frame::payloadString(payload, "version")});
  // Mismatches are named after the expected_ field even when the caller used the short name: a
  // wrong package_version is reported as expected_build_version.
  if (!version.empty() && version != build.Version) mismatches.push_back("expected_version");
  const std::string buildVersion = firstNonBlank({frame::payloadString(payload, "expected_build_version"),
                                                  frame::payloadString(payload, "package_version")});
  if (!buildVersion.empty() && buildVersion != build.BuildVersion)
    mismatches.push_back("expected_build_version");
  const std::string url = firstNonBlank(
      {frame::payloadString(payload, "expected_public_url"), frame::payloadString(payload, "public_url")});
  if (!url.empty() && withoutTrailingSlashes(url) != withoutTrailingSlashes(publicURL))
    mismatches.push_back("expected_public_url");
  if (mismatches.size() == 0) return frame::writeJSON(w, 200, body, start);
  // The body already holds this node's real values, so flipping the two flags and adding the list
  // tells the caller both what differs and what is true here.
  body["ok"] = false;
  body["verified"] = false;
  body["mismatches"] = std::move(mismatches);
  frame::writeJSON(w, 409, body, start);
}

}  // namespace meshd::rounds
