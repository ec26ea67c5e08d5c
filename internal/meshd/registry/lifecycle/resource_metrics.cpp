#include "meshd/registry/lifecycle/resource_metrics.h"

#include <charconv>
#include <cmath>
#include <map>

#include "meshd/availability/reward_store.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/float_text.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/registry/lifecycle/node_join.h"

namespace meshd::registry {

using platform::json::Json;

namespace {

constexpr double kResourceMaxSafeInteger = 9007199254740991.0;  // 2^53 - 1

std::optional<double> resourceDoubleOfText(std::string_view text) {
  const std::string_view t = frame::trimSpace(text);
  if (t.empty()) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

bool resourceMetricAvailable(const nodeResourceMetrics& m) {
  return m.CPUUsagePercent || m.CPUQueuePercent || m.RAMUsedPercent || m.DiskUsedPercent ||
         m.NetworkRXBytes || m.NetworkTXBytes;
}

// A present, readable percentage of at least 0 (and at most max, when given).
std::optional<double> resourcePercentOf(const Json& dict, std::string_view key,
                                        std::optional<double> max = std::nullopt) {
  const Json& v = frame::member(dict, key);
  if (v.is_null() || frame::trimSpace(frame::relayString(v)).empty()) return std::nullopt;
  auto x = parseResourceFloat(v);
  if (!x || *x < 0 || (max && *x > *max)) return std::nullopt;
  return frame::roundFloat(3, *x);
}

std::optional<int64_t> resourceCounterOf(const Json& dict, std::string_view key) {
  const Json& v = frame::member(dict, key);
  if (v.is_null() || frame::trimSpace(frame::relayString(v)).empty()) return std::nullopt;
  auto n = parseResourceInt64(v);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

}  // namespace

Json nodeResourceMetricsJSON(const nodeResourceMetrics& m) {
  Json out = Json::rec({{"schema", m.Schema},
                        {"observed_at", m.ObservedAt},
                        {"available", m.Available},
                        {"source", m.Source}});
  if (m.CPUUsagePercent) out.set("cpu_usage_percent", *m.CPUUsagePercent);
  if (m.CPUQueuePercent) out.set("cpu_queue_percent", *m.CPUQueuePercent);
  if (m.RAMUsedPercent) out.set("ram_used_percent", *m.RAMUsedPercent);
  if (m.DiskUsedPercent) out.set("disk_used_percent", *m.DiskUsedPercent);
  if (m.NetworkRXBytes) out.set("network_rx_bytes", *m.NetworkRXBytes);
  if (m.NetworkTXBytes) out.set("network_tx_bytes", *m.NetworkTXBytes);
  return out;
}

std::optional<double> parseResourceFloat(const Json& v) {
  switch (v.kind()) {
    case platform::json::Kind::String:
      return resourceDoubleOfText(v.as_string());
    case platform::json::Kind::NumberText:
      return resourceDoubleOfText(v.as_number_text());
    case platform::json::Kind::Int:
      return static_cast<double>(v.as_int());
    case platform::json::Kind::Uint:
      return static_cast<double>(v.as_uint());
    case platform::json::Kind::Double:
      return std::isfinite(v.as_double()) ? std::optional(v.as_double()) : std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> parseResourceInt64(const Json& v) {
  switch (v.kind()) {
    case platform::json::Kind::String:
      return frame::parseDecimalInt64(frame::trimSpace(v.as_string()));
    case platform::json::Kind::Int:
      return v.as_int();
    case platform::json::Kind::Uint:
      return v.as_uint() <= static_cast<uint64_t>(INT64_MAX)
                 ? std::optional(static_cast<int64_t>(v.as_uint()))
                 : std::nullopt;
    case platform::json::Kind::NumberText:
    case platform::json::Kind::Double: {
      // A JSON number arrives as a float: only a whole one that a float holds exactly.
      auto x = v.is_double() ? std::optional(v.as_double()) : resourceDoubleOfText(v.as_number_text());
      if (!x || !std::isfinite(*x) || std::trunc(*x) != *x || std::fabs(*x) > kResourceMaxSafeInteger)
        return std::nullopt;
      return static_cast<int64_t>(*x);
    }
    default:
      return std::nullopt;
  }
}

nodeResourceMetrics nodeResourceMetricsFromStatsAt(const Json& stats, int64_t at) {
  nodeResourceMetrics m;
  m.ObservedAt = at - ((at % 60) + 60) % 60;
  m.Source = "relay_runtime";
  const Json& cpu = frame::member(stats, "cpu");
  const Json& cores = frame::member(cpu, "cores");
  if (cores.is_array()) {
    double sum = 0;
    int64_t n = 0;
    for (const Json& core : cores.as_array()) {
      if (!(core.is_object() || core.is_record()) ||
          !frame::relayBoolFromAny(frame::member(core, "sample_ready")))
        continue;
      const double usage = frame::relayFloat(frame::member(core, "usage_percent"));
      if (usage < 0 || usage > 100) continue;
      sum += usage;
      ++n;
    }
    if (n > 0) m.CPUUsagePercent = frame::roundFloat(3, sum / static_cast<double>(n));
  }
  m.CPUQueuePercent = resourcePercentOf(cpu, "cpu_queue_percent");
  m.RAMUsedPercent = resourcePercentOf(frame::member(stats, "ram"), "used_percent");
  m.DiskUsedPercent = resourcePercentOf(frame::member(stats, "disk"), "used_percent");
  const Json& traffic = frame::member(stats, "traffic");
  const Json& interfaces = frame::member(traffic, "interfaces");
  bool anyInterface = false;
  if (interfaces.is_array())
    for (const Json& i : interfaces.as_array()) anyInterface = anyInterface || i.is_object() || i.is_record();
  if (anyInterface) {
    m.NetworkRXBytes = std::max<int64_t>(0, frame::relayInt(frame::member(traffic, "rx_bytes")));
    m.NetworkTXBytes = std::max<int64_t>(0, frame::relayInt(frame::member(traffic, "tx_bytes")));
  }
  m.Available = resourceMetricAvailable(m);
  return m;
}

nodeResourceMetrics nodeResourceMetricsFromStats(const Json& stats) {
  return nodeResourceMetricsFromStatsAt(stats, frame::unixNow());
}

nodeResourceMetrics nodeResourceMetricsFromAny(const Json& v) {
  const Json dict = v.is_object() || v.is_record() ? v : Json::object();
  nodeResourceMetrics m;
  m.Schema = frame::relayString(frame::member(dict, "schema"));
  m.Source = frame::relayString(frame::member(dict, "source"));
  m.ObservedAt = frame::relayInt(frame::member(dict, "observed_at"));
  const bool available = frame::relayBoolFromAny(frame::member(dict, "available"));
  if (m.Schema != kNodeResourceMetricsSchema || m.ObservedAt < 1 || !available) return m;
  m.CPUUsagePercent = resourcePercentOf(dict, "cpu_usage_percent", 100.0);
  m.CPUQueuePercent = resourcePercentOf(dict, "cpu_queue_percent", 10000.0);
  m.RAMUsedPercent = resourcePercentOf(dict, "ram_used_percent", 100.0);
  m.DiskUsedPercent = resourcePercentOf(dict, "disk_used_percent", 100.0);
  m.NetworkRXBytes = resourceCounterOf(dict, "network_rx_bytes");
  m.NetworkTXBytes = resourceCounterOf(dict, "network_tx_bytes");
  m.Available = resourceMetricAvailable(m);
  return m;
}

platform::Status persistNodeResourceMetrics(frame::App& app, const platform::Context& ctx,
                                            std::string_view nodeID, std::string_view nodeType,
                                            std::string_view nodeURL, const nodeResourceMetrics& m,
                                            bool verified) {
  if (!app.hotPool() || !verified || !m.Available ||
      !frame::explorerTableExists(app, ctx, "network_resource_metrics_1m"))
    return {};
  const std::string id(frame::trimSpace(nodeID));
  const std::string type = frame::asciiLower(frame::trimSpace(nodeType));
  if (id.empty() || (type != "relay" && type != "storage")) return {};
  const int64_t now = frame::unixNow();
  if (m.ObservedAt < now - 24 * 3600 || m.ObservedAt > now + 5 * 60) return {};
  const int64_t bucket = m.ObservedAt - ((m.ObservedAt % 60) + 60) % 60;
  const std::string source =
      frame::trimSpace(m.Source).empty() ? std::string("unknown") : std::string(frame::trimSpace(m.Source));
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(conn.error().wrap("resource sample"));
  auto st = conn->exec(
      ctx,
      "INSERT INTO network_resource_metrics_1m (bucket_ts, node_id, node_type, node_url, observed_at,"
      " cpu_usage_percent, cpu_queue_percent, ram_used_percent, disk_used_percent, network_rx_bytes,"
      " network_tx_bytes, sample_source, verified)"
      " VALUES (to_timestamp($1), $2, $3, $4, to_timestamp($5), $6, $7, $8, $9, $10, $11, $12, TRUE)"
      " ON CONFLICT (node_id, bucket_ts) DO UPDATE SET node_type = EXCLUDED.node_type,"
      " node_url = EXCLUDED.node_url, observed_at = EXCLUDED.observed_at,"
      " cpu_usage_percent = EXCLUDED.cpu_usage_percent, cpu_queue_percent = EXCLUDED.cpu_queue_percent,"
      " ram_used_percent = EXCLUDED.ram_used_percent, disk_used_percent = EXCLUDED.disk_used_percent,"
      " network_rx_bytes = EXCLUDED.network_rx_bytes, network_tx_bytes = EXCLUDED.network_tx_bytes,"
      " sample_source = EXCLUDED.sample_source, verified = TRUE, created_at = now()"
      " WHERE network_resource_metrics_1m.observed_at < EXCLUDED.observed_at",
      {bucket, id, type, frame::normalizeRelayBaseURL(nodeURL), m.ObservedAt, m.CPUUsagePercent,
       m.CPUQueuePercent, m.RAMUsedPercent, m.DiskUsedPercent, m.NetworkRXBytes, m.NetworkTXBytes, source});
  if (!st) return std::unexpected(st.error().wrap("resource sample"));
  return {};
}

void persistStorageResourceMetrics(frame::App& app, const platform::Context& ctx) {
  auto registry = networkRegistryStore(app);
  auto availability = availability::availabilityStore(app);
  if (!registry || !availability) return;
  RegistryListFilter nodesFilter;
  nodesFilter.NodeType = "storage";
  nodesFilter.Status = "active";
  nodesFilter.Limit = 500;
  auto nodes = registry->ListNodes(ctx, nodesFilter);
  if (!nodes || nodes->empty()) return;
  availability::AvailabilityListFilter beats;
  beats.NodeType = "storage";
  beats.Limit = 1000;
  auto heartbeats = availability->ListHeartbeats(ctx, beats);
  if (!heartbeats) return;
  std::map<std::string, const availability::NodeHeartbeat*> newest;
  for (const auto& h : *heartbeats) {
    if (h.SignatureStatus != "verified" || h.Status != "ok") continue;
    auto [it, fresh] = newest.emplace(h.NodeID, &h);
    if (!fresh && h.ObservedAt > it->second->ObservedAt) it->second = &h;
  }
  const int64_t now = frame::unixNow();
  for (const auto& node : *nodes) {
    auto it = newest.find(node.NodeID);
    if (it == newest.end() || now - it->second->ObservedAt > 900) continue;
    const nodeResourceMetrics m =
        nodeResourceMetricsFromAny(frame::member(it->second->Metadata, "resource_metrics"));
    if (!m.Available || now - m.ObservedAt > 900) continue;
    (void)persistNodeResourceMetrics(app, ctx, node.NodeID, "storage", node.BaseURL, m, true);
  }
}

void pruneNodeResourceMetrics(frame::App& app, const platform::Context& ctx) {
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "network_resource_metrics_1m")) return;
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return;
  (void)conn->exec(ctx,
                   "DELETE FROM network_resource_metrics_1m WHERE bucket_ts < now() - interval '31 days'");
}

}  // namespace meshd::registry
