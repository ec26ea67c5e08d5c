#include "meshd/replication/checksums.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/tables.h"
#include "platform/crypto/digest.h"
#include "platform/db/tx.h"

namespace meshd::replication {

using platform::json::Json;

namespace {

// Every text order below is by bytes ("C"), whatever collation the database
// was created with, so that relays on differently set up databases agree.

// Count and MD5 of the row texts sorted by the key, joined with "\n".
std::string orderedHashQuery(std::string_view table, std::string_view rowText, std::string_view orderBy,
                             std::string_view where = "") {
  return fmt::format(
      "SELECT count(*)::bigint, md5(COALESCE(string_agg({}, E'\\n' ORDER BY {}), '')) FROM {} AS t{}",
      rowText, orderBy, table, where.empty() ? std::string() : " WHERE " + std::string(where));
}

// The epoch seconds of a time column as text, empty when null.
std::string epochText(std::string_view column) {
  return fmt::format("COALESCE(floor(extract(epoch FROM {}))::bigint::text, '')", column);
}

// The session settings that shape the text of times, numbers and bytes in a
// rendered row: fixed for the checksum's transaction, so a relay whose server
// or role defaults differ (time zone above all) still renders equal rows alike.
constexpr std::string_view kRowTextSettings =
    "SET LOCAL TimeZone TO 'UTC'; SET LOCAL DateStyle TO 'ISO, YMD'; SET LOCAL IntervalStyle TO 'postgres';"
    " SET LOCAL extra_float_digits TO 1; SET LOCAL bytea_output TO 'hex'";

bool checksumTableName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool domainTable(std::string_view name) {
  for (const auto& [domain, tables] : relayChecksumDomains())
    if (std::find(tables.begin(), tables.end(), name) != tables.end()) return true;
  return false;
}

std::vector<std::string> splitCommas(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    out.emplace_back(frame::trimSpace(text.substr(start, comma - start)));
    start = comma + 1;
  }
  return out;
}

}  // namespace

relayChecksumDomainTable relayChecksumDomains() {
  return {
      {"wallets", {"wallet_keys"}},
      {"wallet_pubkeys", {"blocks_pubkey"}},
      {"wallet_ledger_projection", {"wallet_balance_cache", "wallet_ledger_projection"}},
      {"ttx", {"ttx", "ledger_applied_txs", "ledger_certificates"}},
      {"block_bindings", {"pre_bind", "blocks"}},
      {"delegated_spend_rules", {"delegated_spend_rules"}},
      {"delegated_spend_usage", {"delegated_spend_usage"}},
      {"zk_coupons", {"zk_coupons"}},
      {"zk_blocks", {"zk_blocks", "zk_block_subscriptions", "zk_active_blocks"}},
      {"zk_payments", {"zk_payments"}},
      {"zk_billing_events", {"zk_billing_events"}},
      {"zk_coupon_ledger", {"zk_coupon_ledger"}},
      {"zk_block_coverage", {"zk_block_coverage"}},
      {"host_registry", {"network_nodes"}},
      {"peer_registry", {"peers"}},
      {"market_registry", {"market_registry_markets"}},
      {"service_registry", {"service_registry_services", "service_registry_agents"}},
      {"network_settings", {"settings", "system_chain_entries"}},
  };
}

std::vector<std::string> relayChecksumDomainNames(const relayChecksumDomainTable& domains,
                                                  const std::vector<std::string>& requested) {
  std::set<std::string> names;
  if (requested.empty()) {
    for (const auto& [name, tables] : domains) names.insert(name);
  } else {
    for (const auto& name : requested)
      if (domains.contains(name)) names.insert(name);
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> relayChecksumDomainsFromPayload(const Json& payload) {
  const Json* value = payload.find("domains");
  if (!value) value = payload.find("domain");
  std::vector<std::string> parts;
  if (value && value->is_array()) {
    for (const Json& item : value->as_array()) {
      auto split = splitCommas(frame::relayString(item));
      parts.insert(parts.end(), split.begin(), split.end());
    }
  } else if (value) {
    parts = splitCommas(frame::relayString(*value));
  }
  const auto domains = relayChecksumDomains();
  std::set<std::string> names;
  for (auto& part : parts)
    if (domains.contains(part)) names.insert(std::move(part));
  return {names.begin(), names.end()};
}

std::optional<std::string> relayFastChecksumQuery(std::string_view table) {
  if (table == "ttx") {
    return orderedHashQuery(
        "ttx",
        "encode(tx_hash, 'hex') || E'\\t' || sender || E'\\t' || receiver || E'\\t' || amount::text || "
        "E'\\t' ||"
        " md5(encode(signature, 'hex')) || E'\\t' || created_at::text || E'\\t' || COALESCE(memo, '')",
        "encode(tx_hash, 'hex') COLLATE \"C\"",
        // Rows of the last ten minutes are still settling; the cut-off moves in
        // steps of five minutes so that relays asked a moment apart agree.
        "created_at < ((floor(extract(epoch FROM statement_timestamp()))::bigint - 600) / 300 * 300) * "
        "1000000");
  }
  if (table == "blocks_pubkey") {
    return orderedHashQuery(
        "blocks_pubkey",
        "id || E'\\t' || md5(pub_key) || E'\\t' || COALESCE(pub_key_algorithm, '') || E'\\t' ||"
        " COALESCE(crypto_profile, '')",
        "id COLLATE \"C\"");
  }
  if (table == "zk_block_coverage") {
    return orderedHashQuery("zk_block_coverage", "zk_id || E'\\t' || block_id::text",
                            "zk_id COLLATE \"C\", block_id::text COLLATE \"C\"", "\"current\" IS TRUE");
  }
  if (table == "ledger_applied_txs") {
    return orderedHashQuery(
        "ledger_applied_txs",
        "tx_hash || E'\\t' || ledger_height::text || E'\\t' || certificate_hash || E'\\t' ||"
        " md5(payload::text)",
        "tx_hash COLLATE \"C\"");
  }
  if (table == "ledger_certificates") {
    return orderedHashQuery("ledger_certificates",
                            "ledger_height::text || E'\\t' || COALESCE(round_id, '') || E'\\t' ||"
                            " certificate_hash || E'\\t' || md5(payload::text)",
                            "ledger_height");
  }
  if (table == "wallet_balance_cache" || table == "wallet_ledger_projection") {
    return orderedHashQuery(table, "wallet_id || E'\\t' || balance::text", "wallet_id COLLATE \"C\"");
  }
  if (table == "delegated_spend_usage") {
    // Only usage that arrived as (or left as) its own sync event: a relay's
    // local rows of another kind are not part of the replicated set.
    constexpr std::string_view row =
        "json_build_object('dsr_id', dsr_id, 'wallet_id', wallet_id, 'delegate_pubkey', delegate_pubkey,"
        " 'operation_type', operation_type, 'amount', amount, 'billing_nonce_id', billing_nonce_id,"
        " 'tx_hash_hex', encode(tx_hash, 'hex'), 'created_at', created_at)::text";
    return orderedHashQuery(
        "delegated_spend_usage", row, std::string(row) + " COLLATE \"C\"",
        "EXISTS (SELECT 1 FROM relay_sync_events e WHERE e.event_type = 'WALLET_DSR_USAGE'"
        " AND e.entity_type = 'delegated_spend_usage'"
        " AND lower(e.payload_canonical_json #>> '{payload,tx_hash_hex}') = encode(t.tx_hash, 'hex'))");
  }
  if (table == "zk_coupon_ledger") {
    return relayOrderIndependentChecksumQuery(
        "zk_coupon_ledger",
        "ledger_id, zk_id, kind, amount_min_units, source_event_id, billing_day, block_id");
  }
  if (table == "zk_billing_events") {
    return relayOrderIndependentChecksumQuery(
        "zk_billing_events",
        "billing_event_id, billing_day, zk_id, block_id, rate_id, amount_min_units, status,"
        " selected_by_rule, " +
            epochText("coupon_expires_at") + ", error_code, error_message, payload_hash");
  }
  return std::nullopt;
}

std::string relayOrderIndependentChecksumQuery(std::string_view table, std::string_view columns) {
  constexpr std::string_view half = "COALESCE(bit_xor(('x' || substr(h, {}, 16))::bit(64)::bigint), 0)::text";
  return fmt::format(
      "SELECT count(*)::bigint, md5(count(*)::text || ':' || {} || ':' || {})"
      " FROM (SELECT md5(jsonb_build_array({})::text) AS h FROM {}) AS t",
      fmt::format(fmt::runtime(half), 1), fmt::format(fmt::runtime(half), 17), columns, table);
}

std::string relayChecksumTableProjection(std::string_view table) {
  if (table == "peers") return "peer_id, base_url, pub_key, version, wallet_id";
  if (table == "zk_blocks") return "block_id, zk_id";
  if (table == "zk_coupons") return "id, public_key, public_key_algorithm, crypto_profile, balance";
  if (table == "zk_payments") return "zk_id, tx_hash, amount";
  if (table == "zk_active_blocks") {
    return "block_id, zk_id, " + epochText("signed_at") + " AS signed_at_epoch, " + epochText("expires_at") +
           " AS expires_at_epoch, balance, " + epochText("coupon_expires_at") +
           " AS coupon_expires_at_epoch, " + epochText("coupon_created_at") + " AS coupon_created_at_epoch";
  }
  if (table == "zk_block_subscriptions") {
    return "block_id, zk_id, present_today, present_next, " + epochText("last_signed_at") +
           " AS last_signed_at_epoch, " + epochText("sign_deadline_at") + " AS sign_deadline_at_epoch";
  }
  if (table == "network_nodes") {
    return "node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, tls_cert_fingerprint, base_url,"
           " wss_url, protocol_version, crypto_profile, capabilities_json, status, join_fee_units, "
           "join_fee_status,"
           " challenge_status, approved_vote_id, system_entry_hash";
  }
  if (table == "system_chain_entries") {
    return "entry_id, chain_id, entry_type, revision, payload_json, payload_hash, prev_entry_hash, "
           "entry_hash,"
           " signer_wallet_id, signature, status";
  }
  if (table == "market_registry_markets") {
    return "market_id, owner_wallet_id, owner_pubkey, operator_wallet_ids, title, network, status, version,"
           " market_chain_block_ids, market_meta_block_id, escrow_wallet_id, fee_wallet_id,"
           " relay_storage_wallet_id, official_market_maker_wallet_id, official_bot, payment_adapters, "
           "defaults,"
           " official_strategy, metadata";
  }
  if (table == "service_registry_services") {
    return "service_uid, service_id, owner_wallet_id, owner_pubkey, name, description, current_version,"
           " api_profile, host_mode, status, capabilities, metadata";
  }
  if (table == "service_registry_agents") {
    return "agent_id, service_uid, service_id, operator_wallet_id, agent_pubkey, domain, base_url, "
           "health_url,"
           " version, api_profile, approval_status, official, capabilities, metadata";
  }
  return "*";
}

std::string relayGenericChecksumQuery(std::string_view table) {
  return fmt::format(
      "SELECT count(*)::bigint, md5(COALESCE(string_agg(r, E'\\n' ORDER BY r COLLATE \"C\"), ''))"
      " FROM (SELECT row_to_json(p)::text AS r FROM (SELECT {} FROM {}) AS p) AS t",
      relayChecksumTableProjection(table), table);
}

relayChecksum relayTableChecksum(frame::App& app, const platform::Context& ctx, std::string_view table) {
  // Only the tables of the domains ever reach the SQL text.
  if (!checksumTableName(table) || !domainTable(table) || !frame::explorerTableExists(app, ctx, table))
    return {0, "missing"};
  auto failed = [&](const platform::Error& err) {
    auto id = frame::stablePayloadID("checksum",
                                     Json::obj({{"table", std::string(table)}, {"error", err.message()}}));
    return relayChecksum{0, "error:" + (id ? *id : std::string("checksum"))};
  };
  const std::string sql = relayFastChecksumQuery(table).value_or(relayGenericChecksumQuery(table));
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return failed(conn.error());
  auto tx = platform::db::Tx::begin(ctx, *conn, {.read_only = true});
  if (!tx) return failed(tx.error());
  if (auto st = tx->exec_script(ctx, kRowTextSettings); !st) return failed(st.error());
  auto rows = tx->query(ctx, sql);
  if (!rows) return failed(rows.error());
  if (auto st = tx->commit(ctx); !st) return failed(st.error());
  if (rows->empty())
    return failed(platform::Error(platform::ErrorCode::Internal, "checksum query gave no row"));
  auto count = (*rows)[0].get<int64_t>(0);
  if (!count) return failed(count.error());
  return {*count, std::string((*rows)[0].text(1))};
}

relayChecksum relayDomainChecksum(frame::App& app, const platform::Context& ctx,
                                  const std::vector<std::string>& tables) {
  std::vector<std::string> lines;
  int64_t total = 0;
  for (const auto& table : tables) {
    relayChecksum c = relayTableChecksum(app, ctx, table);
    total += c.rowCount;
    lines.push_back(fmt::format("{}:{}:{}", table, c.rowCount, c.hash));
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return {total, platform::crypto::sha256Hex(joined)};
}

}  // namespace meshd::replication
