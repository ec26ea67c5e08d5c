// Two relays whose data fork: one registry row changed under one of them. The
// fork is dated from its start, calls the operator once it has lasted the
// attention window, shows in the status document and in meshctl, and clears
// when the row is repaired. And a dry-run reconcile through meshctl, which
// writes no row.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "platform/json/writer.h"
#include "support/tool_process.h"
#include "support/two_relays.h"

namespace meshd_test {
namespace {

using platform::json::Json;
using namespace std::chrono_literals;

std::string dumped(const Json* v) {
  return v ? platform::json::dump(*v).value_or("") : "";
}

bool listHas(const Json& doc, std::string_view key, std::string_view text) {
  const Json* list = doc.find(key);
  if (!list || !list->is_array()) return false;
  for (const Json& e : list->as_array())
    if (e.is_string() && e.as_string() == text) return true;
  return false;
}

class ChecksumFork : public TwoRelayNodes {
 protected:
  ChecksumFork() : TwoRelayNodes("ckfork_") {}
  void start(Relay& r, const Relay& other) {
    ASSERT_TRUE(r.start({{"KNOWN_PEERS", other.url},
                         {"RELAY_SYNC_OBSERVABILITY_INTERVAL", "1s"},
                         {"RELAY_SYNC_CHECKSUM_INTERVAL", "1s"},
                         {"RELAY_SYNC_WAKEUP_ENABLED", "0"},
                         {"RELAY_UPDATE_STATUS_FETCH_MANIFEST", "0"},
                         {"RELAY_SYNC_STATUS_SNAPSHOT_TTL", "1s"}}));
  }
  Json status() { return body(a_->node->request("GET", "/network/relay/sync/status")); }
  // The host_registry entry of a status document's checksums.
  static Json hostRegistry(const Json& doc) {
    const Json* checksums = doc.find("checksums");
    const Json* domains = checksums ? checksums->find("domains") : nullptr;
    if (domains && domains->is_array())
      for (const Json& d : domains->as_array())
        if (const Json* name = d.find("domain");
            name && name->is_string() && name->as_string() == "host_registry")
          return d;
    return Json::object();
  }
  static std::string field(const Json& d, std::string_view key) {
    const Json* v = d.find(key);
    return v && v->is_string() ? v->as_string() : dumped(v);
  }
};

constexpr const char* kCatchingUp = "Relay догоняет checksum";

TEST_F(ChecksumFork, AForkCallsTheOperatorAfterTheWindowAndClearsWhenRepaired) {
  start(*a_, *b_);
  start(*b_, *a_);
  // Equal data: every domain agrees, the console's and the nodes' own
  // settings rows and the relays' own wallet rows included.
  ASSERT_TRUE(eventually([&] {
    Json doc = body(a_->node->request("GET", "/network/relay/sync/checksums"));
    const Json* d = doc.find("domains");
    if (!d || d->as_array().size() != 18) return false;
    for (const Json& e : d->as_array())
      if (field(e, "status") != "match") return false;
    return true;
  })) << a_->node->request("GET", "/network/relay/sync/checksums").body;

  // The fork: B's copy of its own registry row differs.
  b_->exec("UPDATE network_nodes SET tls_cert_fingerprint = 'forked' WHERE node_id = '" + b_->name + "'");
  Json doc;
  ASSERT_TRUE(eventually([&] {
    doc = status();
    return field(hostRegistry(doc), "status") == "mismatch" && hostRegistry(doc).contains("mismatch_since");
  })) << dumped(doc.find("checksums"));
  EXPECT_EQ(dumped(doc.find("checksums")->find("mismatched_domains")).substr(0, 36),
            R"([{"domain":"host_registry","mismatch)");
  // Young: replication may still be on its way, nobody is called.
  EXPECT_FALSE(listHas(doc, "blocking_reasons", kCatchingUp)) << dumped(doc.find("blocking_reasons"));
  EXPECT_EQ(a_->q("SELECT domain FROM relay_sync_checksum_mismatches"), "host_registry");

  // As if the fork had lasted 31 minutes. The rows are recomputed every cycle
  // (at the checksum interval of 1 s) and the start stays.
  a_->exec("UPDATE relay_sync_checksum_mismatches SET first_mismatch_at = now() - interval '31 minutes'");
  const std::string setBack = a_->q("SELECT now()");
  ASSERT_TRUE(eventually([&] {
    return a_->q(
               "SELECT count(*) FROM relay_sync_checksums WHERE domain = 'host_registry'"
               " AND calculated_at > '" +
               setBack + "'") == "2";
  })) << a_->q("SELECT peer_id, calculated_at FROM relay_sync_checksums WHERE domain = 'host_registry'");
  EXPECT_EQ(
      a_->q("SELECT now() - first_mismatch_at > interval '30 minutes' FROM relay_sync_checksum_mismatches"),
      "t");
  ASSERT_TRUE(eventually([&] {
    doc = status();
    return listHas(doc, "blocking_reasons", kCatchingUp);
  })) << dumped(doc.find("blocking_reasons"))
      << " " << dumped(doc.find("reasons"));
  EXPECT_TRUE(listHas(doc, "next_actions",
                      "Подождать ближайший sync tick и повторить /network/relay/sync/checksums"));
  EXPECT_EQ(field(hostRegistry(doc), "mismatch_since").substr(0, 2), "20");

  // meshctl sync status shows the same to the operator.
  ToolRun shown = ToolProcess(MESHCTL_BINARY_PATH, {"sync", "status", "--url", a_->url}, {}).finish();
  ASSERT_EQ(shown.status, 0) << shown.err;
  const Json printed = shown.json();
  EXPECT_TRUE(listHas(printed, "blocking_reasons", kCatchingUp)) << shown.out.substr(0, 400);
  EXPECT_EQ(field(hostRegistry(printed), "status"), "mismatch");

  // Repaired: the rows agree again, the start is forgotten, the call ends.
  b_->exec("UPDATE network_nodes SET tls_cert_fingerprint = NULL WHERE node_id = '" + b_->name + "'");
  ASSERT_TRUE(eventually([&] {
    doc = status();
    return field(hostRegistry(doc), "status") == "match" && !listHas(doc, "blocking_reasons", kCatchingUp);
  })) << dumped(doc.find("checksums"))
      << " " << dumped(doc.find("blocking_reasons"));
  EXPECT_FALSE(hostRegistry(doc).contains("mismatch_since"));
  EXPECT_EQ(dumped(doc.find("checksums")->find("mismatched_domains")), "[]");
  EXPECT_EQ(a_->q("SELECT count(*) FROM relay_sync_checksum_mismatches"), "0");
}

// Every write to every table of the relay's database, with its statement.
constexpr const char* kWriteLog =
    "CREATE TABLE zz_write_log (tbl text NOT NULL, query text, at timestamptz NOT NULL DEFAULT "
    "clock_timestamp());"
    " CREATE FUNCTION zz_note_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " INSERT INTO zz_write_log (tbl, query) VALUES (TG_TABLE_NAME, current_query()); RETURN NULL; END $$;"
    " DO $$ DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = 'public'"
    " AND tablename <> 'zz_write_log' LOOP EXECUTE format('CREATE TRIGGER zz_write AFTER INSERT OR UPDATE OR"
    " DELETE OR TRUNCATE ON %I FOR EACH STATEMENT EXECUTE FUNCTION zz_note_write()', t.tablename); END LOOP; "
    "END $$";

TEST_F(ChecksumFork, ADryRunReconcileWritesNothing) {
  // One relay, its background tasks that write on their own switched off.
  a_->exec(kWriteLog);
  ASSERT_TRUE(a_->start({{"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"},
                         {"RELAY_OPERATIONAL_RETENTION_ENABLED", "0"},
                         {"RELAY_SERVICE_REGISTRY_VERIFIER_ENABLED", "0"},
                         {"RELAY_SYNC_EVENT_WORKER_ENABLED", "0"},
                         {"RELAY_SYNC_WAKEUP_ENABLED", "0"},
                         {"RELAY_ADMIN_METRICS_WORKER_ENABLED", "0"},
                         {"RELAY_WALLET_CACHE_RECONCILE_ENABLED", "0"},
                         {"RELAY_READ_SETTLEMENT_MATERIALIZER_ENABLED", "0"},
                         {"RELAY_OUTBOX_WORKER_ENABLED", "0"},
                         {"GOVERNANCE_AUTO_FINALIZE_ENABLED", "0"},
                         // Anti-entropy has no switch: its cycle (and lease write) an hour apart.
                         {"RELAY_SYNC_PULL_IDLE_INTERVAL", "1h"},
                         {"RELAY_PEER_CAPABILITY_PREWARM_ENABLED", "off"}}));
  // Quiet: nothing written for a few seconds after the start settled.
  std::string since;
  ASSERT_TRUE(eventually([&] {
    since = a_->q("SELECT clock_timestamp()");
    std::this_thread::sleep_for(3s);
    return a_->q("SELECT count(*) FROM zz_write_log WHERE at > '" + since + "'") == "0";
  })) << a_->q("SELECT tbl, left(query, 120) FROM zz_write_log ORDER BY at DESC LIMIT 10");

  since = a_->q("SELECT clock_timestamp()");
  for (int i = 0; i < 2; ++i) {
    ToolRun dry =
        ToolProcess(MESHCTL_BINARY_PATH, {"sync", "reconcile", "--dry-run", "--url", a_->url}, {}).finish();
    ASSERT_EQ(dry.status, 0) << dry.err;
    const Json answer = dry.json();
    EXPECT_EQ(dumped(answer.find("dry_run")), "true") << dry.out;
    EXPECT_EQ(dumped(answer.find("persisted")), "false") << dry.out;
    EXPECT_EQ(dumped(answer.find("mismatched_domains")), "[]") << dry.out;
  }
  EXPECT_EQ(a_->q("SELECT count(*) FROM zz_write_log WHERE at > '" + since + "'"), "0")
      << a_->q("SELECT tbl, left(query, 160) FROM zz_write_log WHERE at > '" + since + "'");
  EXPECT_EQ(a_->q("SELECT count(*) FROM relay_reconcile_runs"), "0");
  EXPECT_FALSE(a_->node->wait_log("relay reconcile request recorded", 1s));

  // A run asked for in earnest is still recorded.
  Answer real = a_->node->request("POST", "/network/relay/sync/reconcile-request", R"({"dry_run":false})",
                                  {{"Content-Type", "application/json"}, {"X-Orvek-Peer-Id", "meshctl"}});
  EXPECT_EQ(real.status, 202) << real.body;
  EXPECT_EQ(a_->q("SELECT dry_run, status FROM relay_reconcile_runs"), "f|accepted");
}

}  // namespace
}  // namespace meshd_test
