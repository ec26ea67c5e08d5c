/*
 * Fetches the release manifest with one size-limited GET and turns any answer outside 2xx into an
 * error.
 */
#include <fmt/format.h>

#include "meshd/rounds/updater/updater.h"
#include "meshd/traffic/outbound/outbound.h"

namespace meshd::rounds {

updateManifestFetch fetchUpdateManifestBody(const platform::Context& ctx, std::string_view url) {
  auto r = traffic::doRelayOutbound(nullptr, ctx,
                                    {.Method = "GET",
                                     .URL = std::string(url),
                                     .RequestClass = "P3",
                                     .RouteGroup = "update_manifest",
                                     .MaxResponseBytes = kUpdateManifestMaxBytes});
  updateManifestFetch out{.body = std::move(r.body), .status = r.status, .error = std::move(r.error)};
  // An error from the call itself wins over the status, so a failed call with status 0 keeps its
  // own cause instead of becoming "HTTP 0".
  if (!out.error && (out.status < 200 || out.status > 299))
    out.error = platform::Error(platform::ErrorCode::Unavailable, fmt::format("HTTP {}", out.status));
  return out;
}

}  // namespace meshd::rounds
