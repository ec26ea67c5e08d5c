/*
 * Lists network nodes: a filter becomes a SELECT with bound parameters, and each row becomes a
 * record. Columns are read by position, so the order in kNetworkNodeColumns and the indexes here
 * must change together. Capabilities arrive as JSON text and pass through decodeStringSlice.
 */
#include "meshd/registry/nodes.h"

#include <fmt/format.h>

#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "platform/json/reader.h"

namespace meshd::registry {

namespace db = platform::db;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kOperatorBootstrapPrefix = "operator_bootstrap:";

}  // namespace

std::string registryExcludedStorageHost() {
  return frame::asciiLower(frame::getenvClean("RELAY_REGISTRY_EXCLUDED_STORAGE_HOST"));
}

std::vector<std::string> decodeStringSlice(std::string_view text) {
  std::vector<std::string> out;
  text = frame::trimSpace(text);
  if (text.empty()) return out;
  auto v = platform::json::parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    // One element that is not text voids the whole list: ["a", 1] gives nothing, while ["a", " "]
    // gives just "a".
    if (!item.is_string()) return {};
    std::string_view s = frame::trimSpace(item.as_string());
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

Result<NetworkNodeRecord> scanNetworkNode(const db::Row& row) {
  NetworkNodeRecord n;
  // Reading through an optional turns NULL into an empty string; a column that cannot be read
  // still fails the row.
  auto text = [&](int col, std::string& out) -> Status {
    auto v = row.get<std::optional<std::string>>(col);
    if (!v) return platform::fail(std::move(v.error()));
    out = v->value_or("");
    return {};
  };
  std::string capabilities;
  // These are columns 0 to 17 in select order, with the times following at 18 to 20. Capabilities
  // go to a local string first because they need decoding.
  std::string* texts[] = {&n.NodeID,          &n.NodeType,           &n.OwnerWalletID, &n.NodeWalletID,
                          &n.SignPubkey,      &n.TLSCertFingerprint, &n.BaseURL,       &n.WSSURL,
                          &n.ProtocolVersion, &n.CryptoProfile,      &capabilities,    &n.Status,
                          &n.JoinFeeUnits,    &n.JoinFeeStatus,      &n.JoinFeeTxHash, &n.ChallengeStatus,
                          &n.ApprovedVoteID,  &n.SystemEntryHash};
  for (int col = 0; col < static_cast<int>(std::size(texts)); ++col) {
    // The schema keeps every one of them NOT NULL except the optional ones.
    if (auto st = text(col, *texts[col]); !st) return platform::fail(std::move(st.error()));
  }
  n.Capabilities = decodeStringSlice(capabilities);
  auto created = row.get<int64_t>(18);
  if (!created) return platform::fail(std::move(created.error()));
  n.CreatedAt = *created;
  auto updated = row.get<int64_t>(19);
  if (!updated) return platform::fail(std::move(updated.error()));
  n.UpdatedAt = *updated;
  auto approved = row.get<std::optional<int64_t>>(20);
  if (!approved) return platform::fail(std::move(approved.error()));
  n.ApprovedAt = *approved;

  // "operator_bootstrap:initial_storage_bootstrap" gives the reason "initial_storage_bootstrap"; a
  // waived fee alone gives the source but leaves Reason empty.
  if (n.ApprovedVoteID.starts_with(kOperatorBootstrapPrefix)) {
    n.Source = "operator_bootstrap";
    n.Reason = n.ApprovedVoteID.substr(kOperatorBootstrapPrefix.size());
  } else if (n.JoinFeeStatus == "operator_bootstrap_waived") {
    n.Source = "operator_bootstrap";
  }
  return n;
}

Result<std::vector<NetworkNodeRecord>> SQLNetworkRegistryStore::ListNodes(const platform::Context& ctx,
                                                                          const RegistryListFilter& filter) {
  std::vector<db::Param> args;
  // Always true, so that each condition can be added with a leading AND.
  std::string where = "1=1";
  if (!filter.NodeType.empty()) {
    // The value is added first, so args.size() is its placeholder number: with type and status
    // both set they are $1 and $2.
    args.emplace_back(filter.NodeType);
    where += fmt::format(" AND node_type = ${}", args.size());
  }
  if (!filter.Status.empty()) {
    args.emplace_back(filter.Status);
    where += fmt::format(" AND status = ${}", args.size());
  }
  if (std::string host = registryExcludedStorageHost(); !host.empty()) {
    args.emplace_back(host);
    where += fmt::format(
        " AND NOT (node_type = 'storage' AND status = 'active'"
        " AND COALESCE(approved_vote_id, '') = 'operator_bootstrap:initial_storage_bootstrap'"
        " AND regexp_replace(rtrim(lower(base_url), '/'), '^https?://', '') = ${})",
        args.size());
  }
  int64_t limit = filter.Limit <= 0 ? 100 : std::min<int64_t>(filter.Limit, 500);
  args.emplace_back(limit);
  // The limit is bound last, so args.size() is its number; node_id settles the order of nodes
  // created at the same time.
  std::string sql =
      fmt::format("SELECT {} FROM network_nodes WHERE {} ORDER BY created_at DESC, node_id ASC LIMIT ${}",
                  kNetworkNodeColumns, where, args.size());
  auto conn = pool_->acquire(ctx);
  if (!conn) return platform::fail(std::move(conn.error()));
  auto rows = conn->query(ctx, sql, args);
  if (!rows) return platform::fail(std::move(rows.error()));
  std::vector<NetworkNodeRecord> out;
  out.reserve(rows->size());
  for (auto row : *rows) {
    auto n = scanNetworkNode(row);
    if (!n) return platform::fail(n.error().wrap("read network node"));
    out.push_back(std::move(*n));
  }
  return out;
}

}  // namespace meshd::registry
