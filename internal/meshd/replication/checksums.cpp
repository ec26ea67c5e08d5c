#include "meshd/replication/checksums.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/tables.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync_log.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/sha256_stream.h"
#include "platform/db/copy.h"
#include "platform/db/tx.h"

namespace meshd::replication {

relayKeptTexts::Place relayKeptTexts::add(std::string_view text) {
  if (text.size() > kBlockBytes) {
    blocks_.emplace_back(text);
  } else if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size() ||
             blocks_.back().capacity() > kBlockBytes) {
    blocks_.emplace_back().reserve(kBlockBytes);
    blocks_.back().append(text);
  } else {
    blocks_.back().append(text);
  }
  stored_ += text.size();
  const std::string& block = blocks_.back();
  return {static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(block.size() - text.size()),
          static_cast<uint32_t>(text.size())};
}

void relayKeptTexts::clear() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  stored_ = 0;
}

using platform::json::Json;

namespace {

// Every text order below is by bytes ("C"), whatever collation the database
// was created with, so that relays on differently set up databases agree.

// The rows of an ordered hash: each row's text (null texts are counted but
// not hashed, as string_agg skips them), from the source, in the order.
struct OrderedRows {
  std::string rowText;
  std::string source;
  std::string orderBy;
};

OrderedRows orderedRows(std::string_view table, std::string_view rowText, std::string_view orderBy,
                        std::string_view where = "") {
  return {std::string(rowText),
          fmt::format("{} AS t{}", table, where.empty() ? std::string() : " WHERE " + std::string(where)),
          std::string(orderBy)};
}

// Count and MD5 of the row texts sorted by the key, joined with "\n", in one statement.
std::string aggregatedQuery(const OrderedRows& q) {
  return fmt::format("SELECT count(*)::bigint, md5(COALESCE(string_agg({}, E'\\n' ORDER BY {}), '')) FROM {}",
                     q.rowText, q.orderBy, q.source);
}

// The same row texts in the same order, one per row, for hashing in the node.
std::string streamedQuery(const OrderedRows& q) {
  return fmt::format("SELECT {} FROM {} ORDER BY {}", q.rowText, q.source, q.orderBy);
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
    " SET LOCAL extra_float_digits TO 1; SET LOCAL bytea_output TO 'hex';"
    // Streamed texts arrive in the client encoding: the server's own, so that
    // the node hashes the bytes the server's md5() would.
    " SELECT set_config('client_encoding', current_setting('server_encoding'), true)";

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

namespace {

// Rows of the last ten minutes are still settling; the cut-off moves in steps
// of five minutes so that relays asked a moment apart agree.
constexpr std::string_view kTtxCutOff =
    "((floor(extract(epoch FROM statement_timestamp()))::bigint - 600) / 300 * 300) * 1000000";
// The same cut-off as one value for several connections, which read it from
// their transaction's setting.
constexpr std::string_view kTtxCutOffSetting = "meshd.checksum_ttx_cut_off";
constexpr std::string_view kTtxSharedCutOff = "current_setting('meshd.checksum_ttx_cut_off')::bigint";

OrderedRows ttxRows(std::string_view cutOff, std::string_view range = "") {
  return orderedRows(
      "ttx",
      "encode(tx_hash, 'hex') || E'\\t' || sender || E'\\t' || receiver || E'\\t' || amount::text || "
      "E'\\t' ||"
      " md5(encode(signature, 'hex')) || E'\\t' || created_at::text || E'\\t' || COALESCE(memo, '')",
      "encode(tx_hash, 'hex') COLLATE \"C\"",
      fmt::format("created_at < {}{}", cutOff, range.empty() ? std::string() : " AND " + std::string(range)));
}

// ttx in key ranges by the first byte of tx_hash (a hash, so the ranges hold
// about equal shares); the byte order of tx_hash is the order of its hex text.
constexpr std::string_view kTtxRanges[] = {
    "tx_hash < '\\x40'::bytea",
    "tx_hash >= '\\x40'::bytea AND tx_hash < '\\x80'::bytea",
    "tx_hash >= '\\x80'::bytea AND tx_hash < '\\xc0'::bytea",
    "tx_hash >= '\\xc0'::bytea",
};

// The ordered row texts of the tables whose table-specific hash is one.
std::optional<OrderedRows> fastOrderedRows(std::string_view table) {
  if (table == "ttx") return ttxRows(kTtxCutOff);
  if (table == "blocks_pubkey") {
    return orderedRows(
        "blocks_pubkey",
        "id || E'\\t' || md5(pub_key) || E'\\t' || COALESCE(pub_key_algorithm, '') || E'\\t' ||"
        " COALESCE(crypto_profile, '')",
        "id COLLATE \"C\"");
  }
  if (table == "zk_block_coverage") {
    return orderedRows("zk_block_coverage", "zk_id || E'\\t' || block_id::text",
                       "zk_id COLLATE \"C\", block_id::text COLLATE \"C\"", "\"current\" IS TRUE");
  }
  if (table == "ledger_applied_txs") {
    return orderedRows("ledger_applied_txs",
                       "tx_hash || E'\\t' || ledger_height::text || E'\\t' || certificate_hash || E'\\t' ||"
                       " payload_md5",
                       "tx_hash COLLATE \"C\"");
  }
  if (table == "ledger_certificates") {
    // payload_md5 is md5(payload::text), kept with the row.
    return orderedRows("ledger_certificates",
                       "ledger_height::text || E'\\t' || COALESCE(round_id, '') || E'\\t' ||"
                       " certificate_hash || E'\\t' || payload_md5",
                       "ledger_height");
  }
  if (table == "wallet_balance_cache" || table == "wallet_ledger_projection") {
    return orderedRows(table, "wallet_id || E'\\t' || balance::text", "wallet_id COLLATE \"C\"");
  }
  if (table == "delegated_spend_usage") {
    // Only usage that arrived as (or left as) its own sync event: a relay's
    // local rows of another kind are not part of the replicated set.
    constexpr std::string_view row =
        "json_build_object('dsr_id', dsr_id, 'wallet_id', wallet_id, 'delegate_pubkey', delegate_pubkey,"
        " 'operation_type', operation_type, 'amount', amount, 'billing_nonce_id', billing_nonce_id,"
        " 'tx_hash_hex', encode(tx_hash, 'hex'), 'created_at', created_at)::text";
    return orderedRows(
        "delegated_spend_usage", row, std::string(row) + " COLLATE \"C\"",
        "EXISTS (SELECT 1 FROM relay_sync_events e WHERE e.event_type = 'WALLET_DSR_USAGE'"
        " AND e.entity_type = 'delegated_spend_usage'"
        " AND lower(e.payload_canonical_json #>> '{payload,tx_hash_hex}') = encode(t.tx_hash, 'hex'))");
  }
  return std::nullopt;
}

// The generic form: each row of the projection as the text of its JSON object.
OrderedRows genericOrderedRows(std::string_view table) {
  const std::string filter = relayChecksumTableFilter(table);
  return {"r",
          fmt::format("(SELECT row_to_json(p)::text AS r FROM (SELECT {} FROM {}{}) AS p) AS t",
                      relayChecksumTableProjection(table), table,
                      filter.empty() ? std::string() : " WHERE " + filter),
          "r COLLATE \"C\""};
}

}  // namespace

std::optional<std::string> relayFastChecksumQuery(std::string_view table) {
  if (auto rows = fastOrderedRows(table)) return aggregatedQuery(*rows);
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
  // A wallet's key row is written by every relay itself (at signup, on a
  // replayed identity, for a wallet a certified transfer meets first), each
  // with its own clock: the keys are what relays share, the times are not.
  if (table == "wallet_keys") {
    return "wallet_id, public_key, wallet_public_key_ed25519, sign_public_key, sign_public_key_algorithm,"
           " kem_public_key, kem_public_key_algorithm, crypto_profile";
  }
  if (table == "settings") return "key, value";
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
    // An owner's revocation or ban replicates and relays must agree on it;
    // the other states (pending, online, offline, degraded) are each relay's
    // own verifier's word, and the revocation time is the local clock's.
    return "agent_id, service_uid, service_id, operator_wallet_id, agent_pubkey, domain, base_url, "
           "health_url,"
           " version, api_profile, approval_status, official, capabilities, metadata,"
           " CASE WHEN status IN ('revoked', 'banned') THEN status ELSE 'listed' END AS status,"
           " revoked_by_owner, revoked_at IS NOT NULL AS revoked";
  }
  return "*";
}

std::string relayChecksumTableFilter(std::string_view table) {
  // The node's own rows of settings: the console's login secrets and session
  // key, this relay's wallet and public key. They differ between any two
  // relays and, being secrets in part, must not feed a public hash.
  if (table == "settings") return "key NOT LIKE 'admin\\_%' AND key NOT IN ('wallet_id', 'public_key')";
  return "";
}

std::string relayGenericChecksumQuery(std::string_view table) {
  return aggregatedQuery(genericOrderedRows(table));
}

std::optional<std::string> relayStreamedChecksumQuery(std::string_view table) {
  if (relayFastChecksumQuery(table) && !fastOrderedRows(table)) return std::nullopt;
  return streamedQuery(fastOrderedRows(table).value_or(genericOrderedRows(table)));
}

namespace {

namespace db = platform::db;

// Count and MD5 of streamed row texts, joined with "\n": what string_agg and
// md5 give in the server, without building the joined text there.
class RowTextHash {
 public:
  RowTextHash()
      : sink_([this](std::span<const db::CopyField> row) -> platform::Status {
          if (row.size() != 1)
            return platform::fail(platform::ErrorCode::Internal, "checksum row of one text");
          ++count_;
          if (!row[0]) return {};  // string_agg skips a null text; count(*) counts its row
          if (any_) md5_.update("\n");
          md5_.update(*row[0]);
          any_ = true;
          return {};
        }) {}
  const db::CopyRowSink& sink() const { return sink_; }
  relayChecksum result() { return {count_, md5_.finalHex(), count_}; }

 private:
  platform::crypto::Md5Stream md5_;
  int64_t count_ = 0;
  bool any_ = false;
  db::CopyRowSink sink_;
};

platform::Result<relayChecksum> streamedChecksum(const platform::Context& ctx, db::Tx& tx,
                                                 std::string_view select) {
  RowTextHash hash;
  if (auto st = db::copy_out_rows(ctx, tx.conn(), select, hash.sink()); !st)
    return std::unexpected(std::move(st.error()));
  return hash.result();
}

// A snapshot name as pg_export_snapshot gives it (hex digits and dashes).
bool snapshotName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// ttx, the one table of a million rows, read by its key ranges at once on up
// to as many connections, in one snapshot (the first transaction exports it,
// the others import it), and passed to the sink in key range order as they
// arrive. prepare readies each lane's transaction, the first lane's first.
// Making and sorting the row texts is the server's work and what takes the
// time; a connection that is not free at once is not waited for, its ranges
// run after others on the connections there are.
platform::Status ttxRangesCopy(frame::App& app, const platform::Context& ctx,
                               const std::function<platform::Status(db::Tx&, bool first)>& prepare,
                               const std::function<std::string(std::string_view range)>& selectOf,
                               const db::CopyRowSink& sink) {
  constexpr size_t kRanges = std::size(kTtxRanges);
  std::vector<db::Conn> conns;
  std::vector<db::Tx> txs;  // after conns: ended before their connections
  conns.reserve(kRanges);
  txs.reserve(kRanges);
  auto lead = app.hotPool()->acquire(ctx);
  if (!lead) return std::unexpected(std::move(lead.error()));
  conns.push_back(std::move(*lead));
  const db::TxOptions options{.isolation = db::IsolationLevel::RepeatableRead, .read_only = true};
  auto leadTx = db::Tx::begin(ctx, conns[0], options);
  if (!leadTx) return std::unexpected(std::move(leadTx.error()));
  txs.push_back(std::move(*leadTx));
  if (auto st = txs[0].exec_script(ctx, kRowTextSettings); !st) return st;
  auto exported = txs[0].query(ctx, "SELECT pg_export_snapshot()");
  if (!exported) return std::unexpected(std::move(exported.error()));
  const std::string snapshot(exported->empty() ? std::string_view() : (*exported)[0].text(0));
  if (auto st = prepare(txs[0], true); !st) return st;
  if (snapshotName(snapshot)) {
    const auto brief = ctx.with_timeout(std::chrono::milliseconds(50));
    while (conns.size() < kRanges) {
      auto more = app.hotPool()->acquire(brief);
      if (!more) break;
      conns.push_back(std::move(*more));
      bool joined = false;
      {
        auto tx = db::Tx::begin(ctx, conns.back(), options);
        joined = tx && tx->exec_script(ctx, "SET TRANSACTION SNAPSHOT '" + snapshot + "'") &&
                 tx->exec_script(ctx, kRowTextSettings) && prepare(*tx, false);
        if (joined) txs.push_back(std::move(*tx));
      }
      if (!joined) {
        conns.pop_back();
        break;
      }
    }
  }

  const size_t lanes = txs.size();
  std::vector<bool> inFlight(lanes, false);
  auto abandon = [&](platform::Error err) -> platform::Status {
    for (size_t k = 0; k < lanes; ++k)
      if (inFlight[k]) db::copy_out_abandon(conns[k]);
    return std::unexpected(std::move(err));
  };
  auto send = [&](size_t range) {
    const size_t k = range % lanes;
    inFlight[k] = true;
    return db::copy_out_send(ctx, conns[k], selectOf(kTtxRanges[range]));
  };
  for (size_t r = 0; r < std::min(lanes, kRanges); ++r)
    if (auto st = send(r); !st) return abandon(std::move(st.error()));
  for (size_t r = 0; r < kRanges; ++r) {
    const size_t k = r % lanes;
    auto st = db::copy_out_read(ctx, conns[k], sink);
    inFlight[k] = false;
    if (!st) return abandon(std::move(st.error()));
    if (r + lanes < kRanges)
      if (auto sent = send(r + lanes); !sent) return abandon(std::move(sent.error()));
  }
  for (size_t k = lanes; k-- > 0;)
    if (auto st = txs[k].commit(ctx); !st) return st;
  return {};
}

// The ttx hash by the server's row texts in key order, with one cut-off for
// every lane (the first reads it, the others take it from their setting).
platform::Result<relayChecksum> ttxStreamedChecksum(frame::App& app, const platform::Context& ctx) {
  std::string cutOff;
  const std::string setCutOff = "SELECT set_config($1, $2, true)";
  const auto prepare = [&](db::Tx& tx, bool first) -> platform::Status {
    if (first) {
      auto shared = tx.query(ctx, fmt::format("SELECT ({})::text", kTtxCutOff));
      if (!shared) return std::unexpected(std::move(shared.error()));
      if (shared->empty()) return platform::fail(platform::ErrorCode::Internal, "no ttx cut-off");
      cutOff = std::string((*shared)[0].text(0));
    }
    auto st = tx.query(ctx, setCutOff, {std::string(kTtxCutOffSetting), cutOff});
    if (!st) return std::unexpected(std::move(st.error()));
    return {};
  };
  RowTextHash hash;
  if (auto st = ttxRangesCopy(
          app, ctx, prepare,
          [](std::string_view range) { return streamedQuery(ttxRows(kTtxSharedCutOff, range)); },
          hash.sink());
      !st)
    return std::unexpected(std::move(st.error()));
  return hash.result();
}

// ledger_certificates in height order, continued from the hash state kept
// after the highest height hashed before, so that only rows above it are
// read. A row that arrived below it since (a gap filled late) shows in the
// count up to it, a row rewritten or taken away (the reconciler's repair) in
// the table's rewrite count; either has the whole table hashed again.
platform::Result<relayChecksum> certificatesChecksumFromPrefix(frame::App& app, const platform::Context& ctx,
                                                               relayChecksumPrefix& prefix) {
  std::lock_guard lock(prefix.mu);
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto tx = db::Tx::begin(ctx, *conn, {.isolation = db::IsolationLevel::RepeatableRead, .read_only = true});
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto st = tx->exec_script(ctx, kRowTextSettings); !st) return std::unexpected(std::move(st.error()));
  // Statements that changed or removed certificates, as the table's triggers
  // count them; without the count nothing is kept. Rows up to the kept height
  // are counted only outside the range of heights it holds without a gap (a
  // height there is taken, so none can arrive late), from the height index.
  if (!prefix.valid) {
    prefix.height = std::numeric_limits<int64_t>::min();
    prefix.count = 0;
    prefix.lowest = 1;
    prefix.contiguousTo = 0;
  }
  const int64_t held = prefix.contiguousTo >= prefix.lowest ? prefix.contiguousTo - prefix.lowest + 1 : 0;
  auto marks = tx->query(ctx,
                         "SELECT ((SELECT count(*) FROM ledger_certificates WHERE ledger_height < $2)"
                         " + (SELECT count(*) FROM ledger_certificates WHERE ledger_height > $3"
                         " AND ledger_height <= $1))::bigint,"
                         " COALESCE((SELECT rewrites FROM ledger_certificate_rewrites), -1)::bigint",
                         {prefix.height, prefix.lowest, prefix.contiguousTo});
  if (!marks) return std::unexpected(std::move(marks.error()));
  const int64_t below = marks->empty() ? -1 : (*marks)[0].get<int64_t>(0).value_or(-1);
  const int64_t rewrites = marks->empty() ? -1 : (*marks)[0].get<int64_t>(1).value_or(-1);
  if (rewrites < 0 || below < 0 || below + held != prefix.count || rewrites != prefix.rewrites)
    prefix.valid = false;
  if (!prefix.valid) {
    prefix.md5.copyFrom(platform::crypto::Md5Stream());
    prefix.height = std::numeric_limits<int64_t>::min();
    prefix.count = 0;
    prefix.any = false;
    prefix.lowest = 1;
    prefix.contiguousTo = 0;
    prefix.gap = false;
  }
  platform::crypto::Md5Stream md5;
  md5.copyFrom(prefix.md5);
  int64_t height = prefix.height, count = prefix.count, read = 0;
  int64_t lowest = prefix.lowest, contiguousTo = prefix.contiguousTo;
  bool any = prefix.any, gap = prefix.gap;
  const OrderedRows rows = *fastOrderedRows("ledger_certificates");
  const std::string select =
      fmt::format("SELECT t.ledger_height::text AS h, {} FROM {} WHERE t.ledger_height > {} ORDER BY t.ledger_height",
                  rows.rowText, rows.source, height);
  const db::CopyRowSink sink = [&](std::span<const db::CopyField> row) -> platform::Status {
    if (row.size() != 2 || !row[0])
      return platform::fail(platform::ErrorCode::Internal, "certificate checksum row of height and text");
    auto h = frame::parseDecimalInt64(*row[0]);
    if (!h) return platform::fail(platform::ErrorCode::Internal, "certificate checksum height");
    height = *h;
    if (count == 0) {
      lowest = contiguousTo = height;
    } else if (!gap && height == contiguousTo + 1) {
      contiguousTo = height;
    } else {
      gap = true;
    }
    ++count;
    ++read;
    if (!row[1]) return {};
    if (any) md5.update("\n");
    md5.update(*row[1]);
    any = true;
    return {};
  };
  if (auto st = db::copy_out_rows(ctx, tx->conn(), select, sink); !st)
    return std::unexpected(std::move(st.error()));
  if (auto st = tx->commit(ctx); !st) return std::unexpected(std::move(st.error()));
  platform::crypto::Md5Stream final;
  final.copyFrom(md5);
  prefix.md5.copyFrom(md5);
  prefix.height = height;
  prefix.count = count;
  prefix.any = any;
  prefix.lowest = lowest;
  prefix.contiguousTo = contiguousTo;
  prefix.gap = gap;
  prefix.rewrites = rewrites;
  prefix.valid = rewrites >= 0;
  return relayChecksum{count, final.finalHex(), read};
}

// ledger_applied_txs in tx hash order from the row texts kept since the last
// computation: only the rows written since are read again (a repeat rewrites
// its row, so neither height nor key order tells what is new). The oldest
// running transaction's start is read before the rows' snapshot: a row
// numbered before it was written by a transaction that has ended, which the
// snapshot sees; rows numbered later are read again next time as well.
platform::Result<std::optional<relayChecksum>> appliedTxsChecksumFromKept(frame::App& app,
                                                                          const platform::Context& ctx,
                                                                          relayAppliedTxsKept& kept) {
  std::lock_guard lock(kept.mu);
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto oldest = conn->query(ctx,
                            "SELECT coalesce((SELECT min(xact_start) FROM pg_stat_activity"
                            " WHERE datname = current_database() AND backend_type = 'client backend' AND xact_start IS NOT NULL"
                            " AND pid <> pg_backend_pid()), clock_timestamp())::text");
  if (!oldest) return std::unexpected(std::move(oldest.error()));
  if (oldest->empty()) return std::unexpected(platform::Error(platform::ErrorCode::Internal, "no oldest transaction"));
  const std::string settledBefore((*oldest)[0].text(0));
  auto tx = db::Tx::begin(ctx, *conn, {.isolation = db::IsolationLevel::RepeatableRead, .read_only = true});
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto st = tx->exec_script(ctx, kRowTextSettings); !st) return std::unexpected(std::move(st.error()));
  auto marks = tx->query(ctx,
                         "SELECT COALESCE((SELECT removals FROM ledger_applied_tx_removals), -1)::bigint,"
                         " set_config('meshd.checksum_settled_before', $1, true)",
                         {settledBefore});
  if (!marks) return std::unexpected(std::move(marks.error()));
  const int64_t removals = marks->empty() ? -1 : (*marks)[0].get<int64_t>(0).value_or(-1);
  // Too many rows to keep, and none removed since: hashed as they stream.
  if (kept.streamed && removals >= 0 && removals == kept.removals) return std::optional<relayChecksum>();
  kept.streamed = false;
  if (removals < 0 || !kept.valid || removals != kept.removals) {
    kept.valid = false;
    kept.rows.clear();
    kept.settledSeq = std::numeric_limits<int64_t>::min();
  }
  const bool whole = !kept.valid;
  int64_t settled = kept.settledSeq, read = 0;
  bool tooMany = false;
  const OrderedRows rows = *fastOrderedRows("ledger_applied_txs");
  const std::string select = fmt::format(
      "SELECT t.tx_hash, t.change_seq::text,"
      " (t.changed_at IS NULL OR t.changed_at < current_setting('meshd.checksum_settled_before')::timestamptz)::text,"
      " {} FROM {}{}",
      rows.rowText, rows.source, whole ? std::string() : fmt::format(" WHERE t.change_seq > {}", kept.settledSeq));
  const db::CopyRowSink sink = [&](std::span<const db::CopyField> row) -> platform::Status {
    if (row.size() != 4 || !row[0] || !row[2])
      return platform::fail(platform::ErrorCode::Internal, "applied transaction checksum row");
    ++read;
    if (row[1] && *row[2] == "true") {
      auto seq = frame::parseDecimalInt64(*row[1]);
      if (!seq) return platform::fail(platform::ErrorCode::Internal, "applied transaction change number");
      settled = std::max(settled, *seq);
    }
    auto at = kept.rows.find(*row[0]);
    if (at == kept.rows.end()) {
      if (kept.rows.size() >= kept.maxRows) {
        tooMany = true;
        return platform::fail(platform::ErrorCode::Internal, "applied transaction rows not kept");
      }
      at = kept.rows.emplace(std::string(*row[0]), std::nullopt).first;
    }
    at->second = row[3] ? std::optional<std::string>(std::string(*row[3])) : std::nullopt;
    return {};
  };
  if (auto st = db::copy_out_rows(ctx, tx->conn(), select, sink); !st) {
    kept.valid = false;
    kept.rows.clear();
    if (!tooMany) return std::unexpected(std::move(st.error()));
    kept.streamed = removals >= 0;
    kept.removals = removals;
    return std::optional<relayChecksum>();
  }
  if (auto st = tx->commit(ctx); !st) {
    kept.valid = false;
    return std::unexpected(std::move(st.error()));
  }
  platform::crypto::Md5Stream md5;
  bool any = false;
  for (const auto& [key, text] : kept.rows) {
    if (!text) continue;
    if (any) md5.update("\n");
    md5.update(*text);
    any = true;
  }
  relayChecksum out{static_cast<int64_t>(kept.rows.size()), md5.finalHex(), read};
  kept.settledSeq = settled;
  kept.removals = removals;
  kept.valid = removals >= 0;
  if (!kept.valid) kept.rows.clear();
  return std::optional<relayChecksum>(std::move(out));
}

// ttx from the rows kept since the last computation: only the rows written
// since are read again, whatever their age (a movement's created_at is its
// sender's time, so a row can arrive under the cut-off or long above it), as
// for ledger_applied_txs; the rows under the cut-off are then hashed in tx
// hash order in memory, and not at all when no row changed and none crossed
// the cut-off since the last hash. The whole table is read by key ranges on
// several connections. Nothing (the table is hashed by the server) when a
// row has no text or the table outgrows the kept rows.
platform::Result<std::optional<relayChecksum>> ttxChecksumFromKept(frame::App& app,
                                                                   const platform::Context& ctx,
                                                                   relayTtxKept& kept) {
  using Row = relayTtxKept::Row;
  std::lock_guard lock(kept.mu);
  std::string settledBefore;
  {
    auto conn = app.hotPool()->acquire(ctx);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto oldest =
        conn->query(ctx,
                    "SELECT coalesce((SELECT min(xact_start) FROM pg_stat_activity"
                    " WHERE datname = current_database() AND backend_type = 'client backend'"
                    " AND xact_start IS NOT NULL AND pid <> pg_backend_pid()), clock_timestamp())::text");
    if (!oldest) return std::unexpected(std::move(oldest.error()));
    if (oldest->empty())
      return std::unexpected(platform::Error(platform::ErrorCode::Internal, "no oldest transaction"));
    settledBefore = std::string((*oldest)[0].text(0));
  }
  const std::string setSettled = "SELECT set_config('meshd.checksum_settled_before', $1, true)";
  int64_t removals = -1, cutOff = 0;
  // The removal count and the cut-off, in the rows' snapshot.
  const auto readMarks = [&](db::Tx& tx) -> platform::Status {
    auto marks =
        tx.query(ctx,
                 fmt::format("SELECT COALESCE((SELECT removals FROM ttx_removals), -1)::bigint, ({})::bigint,"
                             " set_config('meshd.checksum_settled_before', $1, true)",
                             kTtxCutOff),
                 {settledBefore});
    if (!marks) return std::unexpected(std::move(marks.error()));
    if (marks->empty()) return platform::fail(platform::ErrorCode::Internal, "no ttx checksum marks");
    removals = (*marks)[0].get<int64_t>(0).value_or(-1);
    auto c = (*marks)[0].get<int64_t>(1);
    if (!c) return std::unexpected(std::move(c.error()));
    cutOff = *c;
    return {};
  };
  const auto drop = [&] {
    kept.valid = false;
    kept.hashed = false;
    kept.rows.clear();
    kept.rows.shrink_to_fit();
    kept.texts.clear();
    kept.liveBytes = 0;
  };

  int64_t settled = kept.settledSeq, read = 0;
  bool unkept = false;  // a row without a text, or more rows or bytes than are kept
  // The rows read and their texts: in the kept texts when the whole table is
  // read, else in fresh until merged.
  relayKeptTexts fresh;
  relayKeptTexts* into = &fresh;
  std::vector<Row> changed;
  size_t changedBytes = 0;
  const db::CopyRowSink sink = [&](std::span<const db::CopyField> row) -> platform::Status {
    if (row.size() != 4 || !row[1] || !row[2])
      return platform::fail(platform::ErrorCode::Internal, "movement checksum row");
    ++read;
    if (!row[3] || kept.rows.size() + changed.size() >= kept.maxRows ||
        kept.liveBytes + changedBytes + row[3]->size() > kept.maxBytes) {
      unkept = true;
      return platform::fail(platform::ErrorCode::Internal, "movement rows not kept");
    }
    if (row[0] && *row[1] == "true") {
      auto seq = frame::parseDecimalInt64(*row[0]);
      if (!seq) return platform::fail(platform::ErrorCode::Internal, "movement change number");
      settled = std::max(settled, *seq);
    }
    auto created = frame::parseDecimalInt64(*row[2]);
    if (!created) return platform::fail(platform::ErrorCode::Internal, "movement created_at");
    changed.push_back({into->add(*row[3]), *created});
    changedBytes += row[3]->size();
    return {};
  };
  // The rows of a key range come in key order (the server sorts them at
  // once on its connections); the few rows written since are sorted here.
  const auto select = [&](std::string_view where, bool ordered) {
    return fmt::format(
        "SELECT t.change_seq::text,"
        " (t.changed_at IS NULL OR t.changed_at < "
        "current_setting('meshd.checksum_settled_before')::timestamptz)::text,"
        " t.created_at::text, {} FROM ttx AS t WHERE {}{}",
        ttxRows(kTtxCutOff).rowText, where, ordered ? " ORDER BY t.tx_hash" : "");
  };
  const auto unkeptResult = [&]() -> platform::Result<std::optional<relayChecksum>> {
    drop();
    kept.serverHashed = removals >= 0;
    kept.removals = removals;
    return std::optional<relayChecksum>();
  };

  // Kept rows: the rows numbered since, unless rows were removed.
  bool whole = !kept.valid || kept.serverHashed;
  if (!whole) {
    auto conn = app.hotPool()->acquire(ctx);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto tx = db::Tx::begin(ctx, *conn, {.isolation = db::IsolationLevel::RepeatableRead, .read_only = true});
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto st = tx->exec_script(ctx, kRowTextSettings); !st) return std::unexpected(std::move(st.error()));
    if (auto st = readMarks(*tx); !st) return std::unexpected(std::move(st.error()));
    whole = removals < 0 || removals != kept.removals;
    if (!whole) {
      // Only the index finds the few rows written since, on a table whose
      // statistics are missing or old as well.
      if (auto st = tx->exec_script(ctx, "SET LOCAL enable_seqscan TO off"); !st)
        return std::unexpected(std::move(st.error()));
      if (auto st = db::copy_out_rows(ctx, tx->conn(),
                                      select(fmt::format("t.change_seq > {}", kept.settledSeq), false), sink);
          !st) {
        if (unkept) return unkeptResult();
        drop();
        return std::unexpected(std::move(st.error()));
      }
    }
    if (auto st = tx->commit(ctx); !st) {
      drop();
      return std::unexpected(std::move(st.error()));
    }
  }
  // Nothing kept, or rows removed: the whole table, unless it is known to be
  // the server's to hash (and no row was removed since).
  if (whole) {
    const bool serverHashed = kept.serverHashed;
    const int64_t serverRemovals = kept.removals;
    drop();
    kept.serverHashed = false;
    settled = std::numeric_limits<int64_t>::min();
    read = 0;
    changed.clear();
    changedBytes = 0;
    into = &kept.texts;
    bool known = false;
    const auto prepare = [&](db::Tx& tx, bool first) -> platform::Status {
      if (!first) {
        auto st = tx.query(ctx, setSettled, {settledBefore});
        if (!st) return std::unexpected(std::move(st.error()));
        return {};
      }
      if (auto st = readMarks(tx); !st) return st;
      if (serverHashed && removals >= 0 && removals == serverRemovals) {
        known = true;
        return platform::fail(platform::ErrorCode::Internal, "movements hashed by the server");
      }
      return {};
    };
    if (auto st = ttxRangesCopy(
            app, ctx, prepare, [&](std::string_view range) { return select(range, true); }, sink);
        !st) {
      if (unkept || known) return unkeptResult();
      drop();
      return std::unexpected(std::move(st.error()));
    }
  }

  // The texts sort as their tx hashes: a tab ends the hex, below every digit.
  const auto byText = [&](const Row& a, const Row& b) { return into->text(a.text) < into->text(b.text); };
  if (!std::is_sorted(changed.begin(), changed.end(), byText))
    std::sort(changed.begin(), changed.end(), byText);
  bool dirty = whole;
  if (whole) {
    kept.rows = std::move(changed);
    kept.liveBytes = changedBytes;
  } else if (!changed.empty()) {
    const auto key = [](std::string_view text) { return text.substr(0, text.find('\t')); };
    std::vector<Row> merged;
    merged.reserve(kept.rows.size() + changed.size());
    auto old = kept.rows.begin();
    for (Row row : changed) {
      const std::string_view text = fresh.text(row.text), k = key(text);
      auto at = std::lower_bound(old, kept.rows.end(), k, [&](const Row& r, std::string_view v) {
        return key(kept.texts.text(r.text)) < v;
      });
      merged.insert(merged.end(), old, at);
      old = at;
      bool same = false;
      if (old != kept.rows.end() && key(kept.texts.text(old->text)) == k) {
        same = kept.texts.text(old->text) == text;
        if (same)
          row.text = old->text;
        else
          kept.liveBytes -= old->text.size;
        ++old;
      }
      if (!same) {
        dirty = true;
        row.text = kept.texts.add(text);
        kept.liveBytes += row.text.size;
      }
      merged.push_back(row);
    }
    merged.insert(merged.end(), old, kept.rows.end());
    kept.rows = std::move(merged);
  }
  // The texts of amended rows are left behind until they outweigh half the
  // live ones; then the live texts are stored anew in row order.
  if (kept.texts.storedBytes() - kept.liveBytes > kept.liveBytes / 2 + relayKeptTexts::kBlockBytes) {
    relayKeptTexts texts;
    for (Row& r : kept.rows) r.text = texts.add(kept.texts.text(r.text));
    kept.texts = std::move(texts);
  }
  if (!dirty && kept.hashed && kept.hashedCutOff != cutOff) {
    const int64_t lo = std::min(kept.hashedCutOff, cutOff), hi = std::max(kept.hashedCutOff, cutOff);
    dirty = std::any_of(kept.rows.begin(), kept.rows.end(),
                        [&](const Row& r) { return r.createdAt >= lo && r.createdAt < hi; });
  }
  if (dirty || !kept.hashed) {
    platform::crypto::Md5Stream md5;
    int64_t count = 0;
    for (const auto& r : kept.rows) {
      if (r.createdAt >= cutOff) continue;
      if (count++) md5.update("\n");
      md5.update(kept.texts.text(r.text));
    }
    kept.hashedCount = count;
    kept.hash = md5.finalHex();
  }
  kept.hashed = true;
  kept.hashedCutOff = cutOff;
  kept.settledSeq = settled;
  kept.removals = removals;
  kept.valid = removals >= 0;
  relayChecksum out{kept.hashedCount, kept.hash, read};
  if (!kept.valid) drop();
  return std::optional<relayChecksum>(std::move(out));
}

platform::Result<relayChecksum> aggregatedChecksum(const platform::Context& ctx, platform::db::Tx& tx,
                                                   std::string_view sql) {
  auto rows = tx.query(ctx, sql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty())
    return std::unexpected(platform::Error(platform::ErrorCode::Internal, "checksum query gave no row"));
  auto count = (*rows)[0].get<int64_t>(0);
  if (!count) return std::unexpected(std::move(count.error()));
  return relayChecksum{*count, std::string((*rows)[0].text(1)), *count};
}

}  // namespace

relayChecksum relayTableChecksum(frame::App& app, const platform::Context& ctx, std::string_view table,
                                 relayChecksumForm form) {
  // Only the tables of the domains ever reach the SQL text.
  if (!checksumTableName(table) || !domainTable(table) || !frame::explorerTableExists(app, ctx, table))
    return {0, "missing"};
  auto failed = [&](const platform::Error& err) {
    auto id = frame::stablePayloadID("checksum",
                                     Json::obj({{"table", std::string(table)}, {"error", err.message()}}));
    return relayChecksum{0, "error:" + (id ? *id : std::string("checksum"))};
  };
  if (form == relayChecksumForm::Streamed && table == "ttx" && app.replication) {
    // A failure here (a table without the change columns as well) leaves the
    // hash to the server's ranges, which report a failure of their own.
    auto sum = ttxChecksumFromKept(app, ctx, app.replication->ttxChecksum);
    if (sum && *sum) return **sum;
  }
  if (form == relayChecksumForm::Streamed && table == "ttx") {
    auto sum = ttxStreamedChecksum(app, ctx);
    return sum ? *sum : failed(sum.error());
  }
  if (form == relayChecksumForm::Streamed && table == "ledger_certificates" && app.replication) {
    auto sum = certificatesChecksumFromPrefix(app, ctx, app.replication->certificatesChecksum);
    return sum ? *sum : failed(sum.error());
  }
  if (form == relayChecksumForm::Streamed && table == "ledger_applied_txs" && app.replication) {
    // Past the kept rows the table is hashed as it streams, below.
    auto sum = appliedTxsChecksumFromKept(app, ctx, app.replication->appliedTxsChecksum);
    if (!sum) return failed(sum.error());
    if (*sum) return **sum;
  }
  auto conn = app.hotPool()->acquire(ctx);
  if (!conn) return failed(conn.error());
  auto tx = platform::db::Tx::begin(ctx, *conn, {.read_only = true});
  if (!tx) return failed(tx.error());
  if (auto st = tx->exec_script(ctx, kRowTextSettings); !st) return failed(st.error());
  const auto streamed =
      form == relayChecksumForm::Streamed ? relayStreamedChecksumQuery(table) : std::nullopt;
  auto sum = streamed
                 ? streamedChecksum(ctx, *tx, *streamed)
                 : aggregatedChecksum(
                       ctx, *tx, relayFastChecksumQuery(table).value_or(relayGenericChecksumQuery(table)));
  if (!sum) return failed(sum.error());
  if (auto st = tx->commit(ctx); !st) return failed(st.error());
  return *sum;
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
