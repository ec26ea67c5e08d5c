/*
 * Turns the sub-path of a console GET into a section name and hands the request to the view that
 * answers it. consoleNameSection normalises the path, and consoleCacheOf then tells whether that
 * name is kept in the response cache, under which key and for how long. Both adminReadAPICachedHit
 * and adminReadAPI start with these two steps, so a lookup ahead of the answer and the answer
 * itself use the same key. A new cached section needs its name in consoleCacheOf as well as a
 * branch in adminReadAPI.
 */
#include "meshd/console/routes/section_router.h"

#include "meshd/console/routes/metric_views.h"
#include "meshd/console/routes/operations_views.h"
#include "meshd/console/routes/raw_deploy_sections.h"
#include "meshd/console/routes/raw_sections.h"
#include "meshd/console/routes/status_views.h"
#include "meshd/frame/payload.h"
#include "meshd/frame/text.h"
#include "meshd/metrics/metrics.h"
#include "meshd/observability/sync/admin_sync_views.h"

namespace meshd::console {

// Example: "//Relays/x/" loses its outer slashes, splits into "Relays" and "x", and gets the name
// "nodes", while the segments keep the spelling of the path.
consoleSectionPath consoleNameSection(std::string_view sub) {
  consoleSectionPath out;
  if (sub.starts_with('/')) sub.remove_prefix(1);
  while (sub.starts_with('/')) sub.remove_prefix(1);
  while (sub.ends_with('/')) sub.remove_suffix(1);
  // An empty path or one of slashes alone becomes the dashboard. The copy owns the characters that
  // rest walks over below.
  std::string text = sub.empty() ? std::string("dashboard") : std::string(sub);
  std::string_view rest = text;
  while (true) {
    auto slash = rest.find('/');
    // Without a slash the count is npos and takes the whole remainder. Inner double slashes stay
    // visible: "a//b" gives three segments with an empty one in the middle.
    out.segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  out.name = frame::asciiLower(frame::trimSpace(out.segments.front()));
  // Aliases are settled before the cache is asked, so "overview" and "dashboard" share one entry.
  if (out.name == "overview") out.name = "dashboard";
  if (out.name == "relays") out.name = "nodes";
  if (out.name == "stats" || out.name == "statistics") out.name = "load";
  return out;
}

// For most names the result borrows the caller's characters, so it must not outlive the string
// behind name.
std::optional<consoleCachedSection> consoleCacheOf(std::string_view name) {
  if (name == "dashboard" || name == "nodes" || name == "network" || name == "money" || name == "load" ||
      name == "latency" || name == "sync" || name == "relay-sync" || name == "wallets" || name == "dsr" ||
      name == "zk" || name == "services" || name == "diagnostics")
    return consoleCachedSection{name, name};
  // Both spellings map to one key and therefore share an entry.
  if (name == "stats-raw" || name == "statistics-raw") return consoleCachedSection{"stats-raw", "stats-raw"};
  // The two spellings share a lifetime but are keyed apart, each under its own name.
  if (name == "transactions" || name == "tx") return consoleCachedSection{name, "transactions"};
  return std::nullopt;
}

std::optional<adminCachedHit> adminReadAPICachedHit(frame::App& app, const platform::http::Request& req,
                                                    std::string_view subPath) {
  // The section's views point into the name: it has to outlive them.
  const consoleSectionPath p = consoleNameSection(subPath);
  const auto c = consoleCacheOf(p.name);
  if (!c) return std::nullopt;
  return adminCachedSectionHit(app, req, c->section, adminViewCacheTTL(c->lifetime));
}

SectionAnswer adminReadAPI(frame::App& app, const platform::http::Request& req, std::string_view subPath) {
  const consoleSectionPath p = consoleNameSection(subPath);
  const std::string& name = p.name;
  const Json query = frame::queryPayload(req);
  // Only for the names consoleCacheOf lists.
  auto cached = [&](const std::function<SectionAnswer()>& fn) {
    // The optional is dereferenced unchecked: a branch may call cached() only when consoleCacheOf
    // has a row for its name.
    const consoleCachedSection c = *consoleCacheOf(name);
    return adminCachedRead(app, req, c.section, adminViewCacheTTL(c.lifetime), fn);
  };
  if (name == "dashboard")
    return cached([&] { return SectionAnswer{adminDashboardView(app, req, query), 200}; });
  if (name == "nodes" || name == "network")
    return cached([&] { return SectionAnswer{adminNodesView(app, req, query), 200}; });
  // The same view as "network", built anew for each request.
  if (name == "network-raw") return {adminNodesView(app, req, query), 200};
  if (name == "money") return cached([&] { return SectionAnswer{adminMoneyView(app, req, query), 200}; });
  if (name == "stats-raw" || name == "statistics-raw")
    return cached([&] { return SectionAnswer{metrics::adminStats(app, req.header("Host")), 200}; });
  if (name == "load") return cached([&] { return SectionAnswer{adminLoadView(app, req, query), 200}; });
  if (name == "latency") return cached([&] { return SectionAnswer{adminLatencyView(app, req, query), 200}; });
  if (name == "hosts" || name == "servers") return adminStorage(app, req, query);
  if (name == "services-raw") return adminServices(app, req, p.segments, query);
  if (name == "sync") return cached([&] { return SectionAnswer{adminSync(app, req, query), 200}; });
  if (name == "relay-sync")
    return cached([&] { return SectionAnswer{observability::adminRelaySync(app, req, query), 200}; });
  // Unlike the views wrapped with a fixed 200, this handler returns a whole SectionAnswer and so
  // chooses its own status.
  if (name == "wallets") return cached([&] { return adminWallets(app, req, p.segments, query); });
  if (name == "transactions" || name == "tx")
    return cached([&] { return adminTransactions(app, req, p.segments, query); });
  if (name == "dsr") return cached([&] { return adminDSR(app, req, p.segments, query); });
  if (name == "zk") return cached([&] { return adminZK(app, req, p.segments, query); });
  if (name == "rewards") return adminRewards(app, req, query);
  if (name == "billing") return adminBilling(app, req, query);
  if (name == "payouts") return adminPayouts(app, req, query);
  if (name == "markets") return adminMarkets(app, req, p.segments, query);
  if (name == "settings" || name == "system-chain") return adminSystemChain(app, req);
  // Deployment, diagnostics and the operations views.
  if (name == "storage") return {adminStorageView(app, req, query), 200};
  if (name == "services")
    return cached([&] { return SectionAnswer{adminServicesView(app, req, query), 200}; });
  if (name == "governance") return {adminGovernanceView(app, req, query), 200};
  if (name == "diagnostics")
    return cached([&] { return SectionAnswer{adminDiagnosticsView(app, req, query), 200}; });
  // One handler serves both names and is told by name which was asked for.
  if (name == "logs" || name == "audit") return adminDiagnostics(app, req, name, query);
  if (name == "deploy" || name == "runtime" || name == "package") return {adminDeploy(app, req), 200};
  // Any name the console does not know.
  return adminSectionError(name, 404, "ADMIN_SECTION_NOT_FOUND", "operator console section is not available");
}

}  // namespace meshd::console
