// The load of every node this relay expects to see, from the registry's
// verified per-minute resource samples.
#include <algorithm>

#include "meshd/console/routes/metric_views.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/float_text.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/registry/registry.h"
#include "meshd/replication/replication.h"

namespace meshd::console {

namespace {

using std::chrono::seconds;

// Describes one chart. The value function returns nullopt for a bucket that lacks the metric, and
// counter selects how adminFleetCharts reads it: false plots the bucket value itself, true plots
// the growth since the previous reading.
struct fleetMetricDef {
  std::string_view id, title, unit;
  bool counter;
  std::optional<double> (*value)(const adminFleetMetricBucket&);
};

std::optional<double> fleetCPU(const adminFleetMetricBucket& b) {
  return b.CPU;
}
std::optional<double> fleetRAM(const adminFleetMetricBucket& b) {
  return b.RAM;
}
std::optional<double> fleetDisk(const adminFleetMetricBucket& b) {
  return b.Disk;
}
std::optional<double> fleetRX(const adminFleetMetricBucket& b) {
  // The byte counter is widened from integer to double so that gauges and counters share one
  // function signature. A null reading stays nullopt instead of becoming 0, which the delta code
  // would take for a real counter value.
  return b.RX ? std::optional<double>(static_cast<double>(*b.RX)) : std::nullopt;
}
std::optional<double> fleetTX(const adminFleetMetricBucket& b) {
  return b.TX ? std::optional<double>(static_cast<double>(*b.TX)) : std::nullopt;
}

// The order here is the order of the charts in the response. The "%" unit also has an effect in
// adminFleetCharts, where it fixes the scale at 0 to 100, so a new percentage metric must use
// exactly that string.
constexpr fleetMetricDef kFleetMetricDefs[] = {
    {"fleet_cpu", "CPU всех нод", "%", false, fleetCPU},
    {"fleet_ram", "RAM всех нод", "%", false, fleetRAM},
    {"fleet_disk", "Диск всех нод", "%", false, fleetDisk},
    {"fleet_rx", "Входящий трафик всех нод", "bytes", true, fleetRX},
    {"fleet_tx", "Исходящий трафик всех нод", "bytes", true, fleetTX},
};

int64_t fleetUnix(SysTime t) {
  // Hands the raw tick count on as Unix seconds, which is right as long as SysTime counts whole
  // seconds.
  return t.time_since_epoch().count();
}

std::string fleetColumnTS(SysTime t) {
  return frame::unixRFC3339(fleetUnix(t));
}

// The host of a URL without its port; "" when there is none.
std::string fleetURLHost(std::string_view url) {
  auto scheme = url.find("://");
  // Without a scheme the host is reported as empty, and adminFleetNodeTitle then falls back to the
  // node ID.
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  // The path, query and fragment are cut off before the search for "@", so an "@" inside a path
  // cannot be mistaken for the end of the user info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" is used, so a user part that itself contains one is dropped whole:
  // "user@host:8443/path" ends up as "host".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // Bracketed IPv6 hosts must be handled before the cut at the first colon, because their address
  // contains colons: "[a::1]:8443" gives "a::1". An unclosed bracket gives an empty host.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

// Builds the label from the node type and the URL host, or the ID when no host can be extracted. A
// type other than "storage" is labelled as a relay.
std::string adminFleetNodeTitle(std::string_view id, std::string_view type, std::string_view url) {
  std::string title = type == "storage" ? "Storage" : "Relay";
  title += " · ";
  const std::string host = fleetURLHost(url);
  title += host.empty() ? std::string(id) : host;
  return title;
}

// Collects the nodes that ought to report, whether or not they have sent samples: relays from the
// sync peers, then active storage nodes from the registry. The caller compares the size of this
// list with the number of fresh nodes.
std::vector<adminFleetNode> adminFleetExpectedNodes(frame::App& app, const platform::Context& ctx) {
  std::map<std::string, adminFleetNode> byKey;
  auto add = [&](std::string id, std::string type, std::string_view baseURL) {
    adminFleetNode n;
    n.ID = std::move(id);
    n.Type = std::move(type);
    n.URL = frame::normalizeRelayBaseURL(baseURL);
    n.Title = adminFleetNodeTitle(n.ID, n.Type, n.URL);
    // The type is part of the key, so a relay and a storage node with the same ID both stay in the
    // list. A repeated type and ID pair replaces the earlier entry.
    byKey[n.Type + ":" + n.ID] = std::move(n);
  };
  for (const auto& peer : replication::relaySyncPeers(app, ctx, nullptr)) {
    // Peers with a blank ID or URL are skipped. Trimming serves the test alone; the untrimmed
    // values are passed on.
    if (frame::trimSpace(peer.PeerID).empty() || frame::trimSpace(peer.BaseURL).empty()) continue;
    add(peer.PeerID, "relay", peer.BaseURL);
  }
  if (app.hotPool()) {
    registry::SQLNetworkRegistryStore store(*app.hotPool());
    registry::RegistryListFilter filter;
    filter.NodeType = "storage";
    filter.Status = "active";
    filter.Limit = 500;
    // A failed listing adds no storage nodes but leaves the relays already gathered in place.
    if (auto listed = store.ListNodes(ctx, filter))
      for (const auto& node : *listed) add(node.NodeID, "storage", node.BaseURL);
  }
  std::vector<adminFleetNode> out;
  for (auto& [key, n] : byKey) out.push_back(std::move(n));
  // "relay" sorts before "storage", so relays come first, and nodes of one type are ordered by
  // title.
  std::sort(out.begin(), out.end(), [](const adminFleetNode& a, const adminFleetNode& b) {
    return a.Type != b.Type ? a.Type < b.Type : a.Title < b.Title;
  });
  return out;
}

// Reads the verified minute samples grouped by node and by period column. The result maps a node
// ID to its buckets, keyed by the same time grid that adminFleetCharts steps through.
platform::Result<adminFleetBuckets> adminFleetMetricBuckets(frame::App& app, const platform::Context& ctx,
                                                            const adminLoadPeriod& period, SysTime now) {
  const seconds width = period.bucketWidth;
  const SysTime end = metrics::adminLoadBucketEnd(now, width);
  // Reaches one column further back than the charts draw. With 24 buckets of an hour the charts
  // start at end minus 23 hours and this bound is end minus 24 hours, which gives the traffic
  // counters a reading to subtract from.
  const SysTime lower = end - period.buckets * width;
  // The query excludes its upper bound, so one more width is added to take in the column that
  // begins at end.
  const SysTime upper = end + width;
  auto* pool = app.hotPool();
  if (!pool) return std::unexpected(platform::Error("database is not configured"));
  auto conn = pool->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Samples are folded into columns by rounding their time down to a multiple of the width: with
  // 3600 seconds, epoch 7300 falls into column 7200. Percentages are averaged, while the traffic
  // counters take their maximum because averaging a running total would distort the later
  // differences. The observation time travels as whole microseconds.
  auto rows = conn->query(
      ctx,
      "SELECT node_id, (floor(extract(epoch FROM bucket_ts) / $1::bigint) * $1::bigint)::bigint,"
      " avg(cpu_usage_percent)::float8, avg(ram_used_percent)::float8, avg(disk_used_percent)::float8,"
      " max(network_rx_bytes), max(network_tx_bytes),"
      " floor(extract(epoch FROM max(observed_at)) * 1000000)::bigint, max(sample_source)"
      " FROM network_resource_metrics_1m"
      " WHERE verified AND bucket_ts >= to_timestamp($2) AND bucket_ts < to_timestamp($3)"
      " GROUP BY 1, 2 ORDER BY 1, 2",
      {static_cast<int64_t>(width.count()), fleetUnix(lower), fleetUnix(upper)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  adminFleetBuckets out;
  for (auto row : *rows) {
    auto node = row.get<std::string>(0);
    auto column = row.get<int64_t>(1);
    auto cpu = row.get<std::optional<double>>(2);
    auto ram = row.get<std::optional<double>>(3);
    auto disk = row.get<std::optional<double>>(4);
    auto rx = row.get<std::optional<int64_t>>(5);
    auto tx = row.get<std::optional<int64_t>>(6);
    auto observed = row.get<int64_t>(7);
    auto source = row.get<std::optional<std::string>>(8);
    // This tests whether each column could be read, not whether it holds a value. A null
    // percentage or counter passes and is stored as an empty optional; a row with an unreadable
    // column is left out.
    if (!node || !column || !cpu || !ram || !disk || !rx || !tx || !observed || !source) continue;
    adminFleetMetricBucket b;
    b.ObservedAt = MicroTime(std::chrono::microseconds(*observed));
    b.Source = source->value_or("");
    b.CPU = *cpu;
    b.RAM = *ram;
    b.Disk = *disk;
    b.RX = *rx;
    b.TX = *tx;
    // The column start goes through the same bucket function the charts use for their grid.
    // Lookups there need an exact time match, so the two must keep using the same function and
    // width.
    out[*node][metrics::adminLoadBucketEnd(SysTime(seconds(*column)), width)] = std::move(b);
  }
  return out;
}

// Builds one chart per metric definition with one series per expected node. A node without samples
// still gets a full-length series of missing points, so the series stay aligned by index.
Json adminFleetCharts(const std::vector<adminFleetNode>& nodes, const adminFleetBuckets& buckets,
                      const adminLoadPeriod& period, SysTime now) {
  const seconds width = period.bucketWidth;
  const SysTime start = metrics::adminLoadBucketEnd(now, width) - (period.buckets - 1) * width;
  // A shared empty map lets the reference below bind to something lasting when a node has no
  // buckets, without copying the map of a node that has some.
  static const std::map<SysTime, adminFleetMetricBucket> kNoBuckets;
  Json charts = Json::array();
  for (const auto& def : kFleetMetricDefs) {
    Json series = Json::array();
    double max = 0, sum = 0;
    int64_t present = 0;
    for (const auto& node : nodes) {
      auto found = buckets.find(node.ID);
      const auto& mine = found == buckets.end() ? kNoBuckets : found->second;
      auto valueAt = [&](SysTime t) -> std::optional<double> {
        auto it = mine.find(t);
        return it == mine.end() ? std::nullopt : def.value(it->second);
      };
      // Seeds the counter baseline from the extra column before the first drawn one. If that
      // column is empty, the first reading found serves as the baseline and its own point is
      // marked missing.
      std::optional<double> previous = valueAt(start - width);
      Json points = Json::array();
      for (int64_t j = 0; j < period.buckets; ++j) {
        const SysTime at = start + j * width;
        const std::optional<double> v = valueAt(at);
        bool shown = false;
        double value = 0;
        if (def.counter) {
          if (v && previous) {
            shown = true;
            // A counter that went down, for instance after a restart, counts as no traffic:
            // readings 900, 100, 250 give 0 and then 150.
            value = std::max(0.0, *v - *previous);
          }
          // The baseline moves only on a real reading, so growth across a gap lands on the next
          // present column. Readings 100, none, 400 plot as a missing point followed by 300.
          if (v) previous = v;
        } else if (v) {
          shown = true;
          value = *v;
        }
        // Rounding comes before the totals are updated, so the summary is computed from the same
        // numbers the points show. A missing point carries 0 and is told apart from a real zero by
        // its missing flag.
        value = shown ? frame::roundFloat(3, value) : 0;
        if (shown) {
          // Counts pairs of node and column across the chart, not columns. Two nodes at 20 and 40
          // plus one missing point give 2 present and an average of 30.
          ++present;
          sum += value;
          max = std::max(max, value);
        }
        points.push_back(Json::obj({{"ts", fleetColumnTS(at)},
                                    {"label", metrics::adminLoadBucketLabel(at, period)},
                                    {"value", value},
                                    {"missing", !shown}}));
      }
      series.push_back(Json::obj(
          {{"id", node.ID}, {"title", node.Title}, {"node_type", node.Type}, {"points", std::move(points)}}));
    }
    Json summary =
        Json::obj({{"max", frame::roundFloat(3, max)},
                   {"average", present ? frame::roundFloat(3, sum / static_cast<double>(present)) : 0.0},
                   {"present_buckets", present}});
    // Adding up makes sense for traffic differences but not for percentages, so gauges do not get
    // this member.
    if (def.counter) summary["interval_total"] = frame::roundFloat(3, sum);
    Json chart = Json::obj({{"id", def.id},
                            {"title", def.title},
                            {"unit", def.unit},
                            {"kind", "multi_line"},
                            {"source", "network_resource_metrics_1m"},
                            {"period", period.id},
                            {"step", period.step},
                            {"series", std::move(series)},
                            {"summary", std::move(summary)}});
    if (def.unit == "%") {
      chart["scale_max"] = int64_t{100};
      chart["scale_mid"] = int64_t{50};
    }
    charts.push_back(std::move(chart));
  }
  return charts;
}

// Builds one status row per expected node and counts the fresh ones. It searches the buckets
// already loaded for the charts, so a sample older than that range leaves the node as unknown.
std::pair<Json, int64_t> adminFleetNodeRows(const std::vector<adminFleetNode>& nodes,
                                            const adminFleetBuckets& buckets, SysTime now) {
  Json rows = Json::array();
  int64_t fresh = 0;
  for (const auto& node : nodes) {
    const adminFleetMetricBucket* newest = nullptr;
    // The newest bucket is chosen by observation time, not by its column key. The pointer refers
    // into the caller's buckets, which outlive this loop.
    if (auto found = buckets.find(node.ID); found != buckets.end())
      for (const auto& [at, b] : found->second)
        if (!newest || b.ObservedAt > newest->ObservedAt) newest = &b;
    Json row = Json::obj({{"node_type", node.Type}, {"title", node.Title}});
    if (!newest) {
      row["metrics_status"] = "unknown";
      // The time and age are null here so that a node without samples cannot be read as one with
      // an age of 0 seconds.
      row["last_metric_at"] = Json();
      row["age_seconds"] = Json();
      row["source"] = "";
    } else {
      // The age is rounded down to whole seconds and held at 0 when the sample is later than now.
      // That can happen within a single second: a difference of -0.4 seconds floors to -1 and
      // becomes 0.
      const int64_t age =
          std::max<int64_t>(0, std::chrono::floor<seconds>(MicroTime(now) - newest->ObservedAt).count());
      const bool ok = age <= kFleetFreshSeconds;
      if (ok) ++fresh;
      row["metrics_status"] = ok ? "ok" : "stale";
      row["last_metric_at"] = frame::rfc3339NanoUTC(frame::UtcTime(newest->ObservedAt));
      row["age_seconds"] = age;
      row["source"] = newest->Source;
    }
    rows.push_back(std::move(row));
  }
  return {std::move(rows), fresh};
}

// Takes the node list as an argument, so a caller that already has one need not collect it again.
Json adminFleetLoadViewOf(frame::App& app, const platform::Context& ctx,
                          const std::vector<adminFleetNode>& nodes, const adminLoadPeriod& period,
                          SysTime now) {
  // The view starts out complete but unavailable, so both early returns below deliver the same
  // members as a successful answer, plus a reason.
  Json view = Json::obj({{"available", false},
                         {"status", "WARNING"},
                         {"expected_nodes", static_cast<int64_t>(nodes.size())},
                         {"fresh_nodes", int64_t{0}},
                         {"nodes", Json::array()},
                         {"charts", Json::array()}});
  // The table is checked before querying, which lets the reason separate an absent database or
  // table from a query that failed.
  if (!app.hotPool() || !frame::explorerTableExists(app, ctx, "network_resource_metrics_1m")) {
    view["reason"] = "resource_metrics_schema_unavailable";
    return view;
  }
  auto buckets = adminFleetMetricBuckets(app, ctx, period, now);
  if (!buckets) {
    view["reason"] = "resource_metrics_query_failed";
    return view;
  }
  auto [rows, fresh] = adminFleetNodeRows(nodes, *buckets, now);
  view["available"] = true;
  view["charts"] = adminFleetCharts(nodes, *buckets, period, now);
  view["nodes"] = std::move(rows);
  view["fresh_nodes"] = fresh;
  // OK requires a fresh sample from every expected node. An empty node list would satisfy the
  // comparison with 0 equal to 0, so it is excluded and stays at WARNING.
  if (!nodes.empty() && fresh == static_cast<int64_t>(nodes.size())) view["status"] = "OK";
  return view;
}

Json adminFleetLoadView(frame::App& app, const platform::Context& ctx, const adminLoadPeriod& period,
                        SysTime now) {
  return adminFleetLoadViewOf(app, ctx, adminFleetExpectedNodes(app, ctx), period, now);
}

}  // namespace meshd::console
