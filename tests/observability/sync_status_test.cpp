// Two relays whose tables fill as they observe each other: the sync status
// document and its snapshot, the peer-state view, the operator endpoints with
// their callers, and the retention cycle with sync log compaction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "meshd/frame/canonical_decimal.h"
#include "platform/json/writer.h"
#include "support/two_relays.h"

namespace meshd_test {
namespace {

using platform::json::Json;
using namespace std::chrono_literals;

// These calls come from the test's own host just like kLocal's. The forwarding header alone makes
// the relay treat the caller as an outsider, which the 403 checks rely on.
const std::vector<std::pair<std::string, std::string>> kForeign = {{"Content-Type", "application/json"},
                                                                     {"X-Forwarded-For", "203.0.113.7"}};
const std::vector<std::pair<std::string, std::string>> kLocal = {{"Content-Type", "application/json"}};

// Strings come back bare and other values as their JSON text, so a number or a boolean can be
// compared with "2" or "true" without looking at its type.
std::string text(const Json& doc, std::string_view key) {
  const Json* v = doc.find(key);
  return v && v->is_string() ? v->as_string() : platform::json::dump(v ? *v : Json()).value_or("");
}

class SyncStatusRelays : public TwoRelayNodes {
 protected:
  SyncStatusRelays() : TwoRelayNodes("syncstatus_") {}
  // Entries in extra are written last and so replace a default of the same name. The one-second
  // intervals let many cycles fit into one wait. The return type must stay void because
  // ASSERT_TRUE leaves the function without a value.
  void start(Relay& r, const Relay& other, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"KNOWN_PEERS", other.url},
                                              {"RELAY_SYNC_OBSERVABILITY_INTERVAL", "1s"},
                                              {"RELAY_SYNC_CHECKSUM_INTERVAL", "1s"},
                                              {"RELAY_SYNC_WAKEUP_ENABLED", "0"},
                                              {"RELAY_UPDATE_STATUS_FETCH_MANIFEST", "0"},
                                              {"RELAY_SYNC_STATUS_SNAPSHOT_TTL", "1s"}};
    for (auto& [k, v] : extra) env[k] = v;
    ASSERT_TRUE(r.start(env));
  }
  // On A: an old applied event whose payload hash is "b", and an old marker
  // event with a true payload hash, which B takes over on its pull.
  void seedEvents() {
    // Both events are equally old, so age alone can't explain why the end of the test finds "a"
    // compacted and "m" still there.
    const std::string markerHash = *meshd::frame::canonicalDecimalHash(Json::object());
    a_->exec(
        "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
        " payload_hash, origin_node_id, origin_signature, applied_at) VALUES"
        " ('a', 'TEST_EVENT', 't', 'a', now() - interval '3 days', 'b', 'o', 's', now() - interval '3 days'),"
        " ('m', 'ZK_BACKFILL_COMPLETE', 't', 'm', now() - interval '3 days', '" + markerHash + "', 'o', 's',"
        " now() - interval '3 days')");
  }
  Answer post(const std::string& path, const std::string& payload,
              const std::vector<std::pair<std::string, std::string>>& headers = kLocal) {
    return a_->node->request("POST", path, payload, headers);
  }
  // Gives an empty string when the answer holds no error code, so an unexpected success shows up
  // as a failed comparison instead of a null dereference.
  std::string errorCode(const Answer& a) {
    const Json doc = body(a);
    const Json* e = doc.find("error");
    return e && e->find("code") ? e->find("code")->as_string() : "";
  }
};

// The steps build on each other. Old rows go in before the relays start, the relays must agree
// before the status checks, and the conflict opened midway has to be settled before compaction can
// be expected. Retention runs in the background all the while.
TEST_F(SyncStatusRelays, StatusOperatorEndpointsAndRetention) {
  a_->exec("CREATE TABLE query_log (id bigserial PRIMARY KEY, occurred_at timestamptz NOT NULL)");
  // Row g is 31 days and g seconds old, so all 12000 are past the retention age from the first
  // cycle on and the count can fall to zero.
  a_->exec("INSERT INTO query_log (occurred_at) SELECT now() - interval '31 days' - g * interval '1 second'"
           " FROM generate_series(1, 12000) g");
  // This row is old as well but was never processed. It is looked up again after the retention
  // cycles to show that age alone doesn't remove it.
  a_->exec("INSERT INTO relay_outbox (stream, payload_hash, created_at) VALUES"
           " ('retention-test', 'unprocessed', now() - interval '30 days')");
  seedEvents();
  // Ten seconds between retention cycles is long against the watcher's 200 ms poll, so each
  // intermediate count can be caught. The limit of 3 is what the reconcile calls further down run
  // into.
  start(*a_, *b_,
        {{"RELAY_OPERATIONAL_RETENTION_INTERVAL", "10s"}, {"RELAY_SYNC_RECONCILE_RATE_LIMIT", "3"}});
  start(*b_, *a_);
  const std::string a = a_->peerID(), b = b_->peerID();
  // The query_log counts between retention cycles, watched from the start.
  std::mutex seenMu;
  // The watcher adds to this set while the test reads it, so both sides take seenMu. It holds the
  // distinct counts, not their order.
  std::set<std::string> seen;
  std::atomic<bool> watching{true};
  // Ends by itself once the table is empty, or at the next pass after watching turns false. The
  // query runs before the lock is taken, so a slow database doesn't hold up the test's own reads.
  std::thread watcher([&] {
    while (watching) {
      std::string n = a_->q("SELECT count(*) FROM query_log");
      {
        std::lock_guard lock(seenMu);
        seen.insert(n);
        if (n == "0") return;
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  // A failed ASSERT returns early, and destroying a thread that is still joinable ends the
  // process. The flag is cleared before the join, which could otherwise wait for the table to
  // empty. Being declared after the thread, the set and the mutex, this object is destroyed before
  // them.
  struct joinAtEnd {
    std::atomic<bool>& flag;
    std::thread& t;
    ~joinAtEnd() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } joinWatcher{watching, watcher};

  // The document from the snapshot, then a fresh build without the cache key.
  Answer snap;
  // Early requests may be answered before a snapshot exists, so the loop waits for the header that
  // names the snapshot as the source.
  ASSERT_TRUE(eventually([&] {
    snap = a_->node->request("GET", "/network/relay/sync/status");
    return snap.headers.get("X-Relay-Cache") == "snapshot-hit";
  })) << snap.headers.get("X-Relay-Cache") << " " << snap.body.substr(0, 400);
  EXPECT_EQ(snap.status, 200);
  Json doc = body(snap);
  EXPECT_EQ(text(doc, "schema"), "orvek.relay.sync.status.v1");
  EXPECT_EQ(text(doc, "schema_version"), "2026072202");
  EXPECT_EQ(text(doc, "runtime"), "meshd");
  EXPECT_EQ(text(*doc.find("cache"), "status"), "snapshot");
  // The snapshot has one key more than the fresh build checked below, 52 against 51, and the extra
  // one is "cache". A new top-level field changes both numbers.
  EXPECT_EQ(doc.as_object().size(), 52u);
  for (const char* key : {"peers", "matrix", "checksums", "bootstrap", "ledger", "update", "checkpoint", "sync",
                          "conflicts", "legacy_sql_waves", "fast_finance", "resource_metrics", "network",
                          "versions", "overall_network", "data_sync"})
    EXPECT_TRUE(doc.contains(key)) << key;
  EXPECT_EQ(text(*doc.find("ledger"), "ledger_status"), "foundation_only");
  EXPECT_FALSE(snap.headers.get("X-Relay-Snapshot-Age-Ms").empty());
  EXPECT_EQ(snap.headers.get("Content-Length"), std::to_string(snap.body.size()));
  Answer fresh = a_->node->request("GET", "/sync/status?fresh=1");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.headers.get("X-Relay-Cache"), "bypass");
  EXPECT_FALSE(body(fresh).contains("cache"));
  EXPECT_EQ(body(fresh).as_object().size(), 51u);

  // Once the relays have observed each other and agree: data in sync, the
  // network still waiting for production finality.
  ASSERT_TRUE(eventually([&] {
    // Asking for a fresh build keeps the loop from judging a snapshot that was taken before the
    // relays agreed.
    doc = body(a_->node->request("GET", "/network/relay/sync/status?fresh=1"));
    return text(doc, "data_sync_status") == "OK";
  })) << text(doc, "reasons") << " " << text(doc, "matrix") << " " << text(*doc.find("checksums"), "overall_status");
  EXPECT_EQ(text(doc, "overall_status"), "WARNING");
  EXPECT_EQ(text(doc, "status"), "warning");
  // Agreement of the data is enough for can_relax, while healthy stays false as long as the
  // overall status is a warning.
  EXPECT_EQ(text(doc, "can_relax"), "true");
  EXPECT_EQ(text(doc, "healthy"), "false");
  // The test doesn't fix the release status, so it reads it from the same document and expects the
  // headline that belongs to it.
  const std::string releaseOK = text(*doc.find("release_status"), "status");
  EXPECT_EQ(text(doc, "headline"),
            releaseOK == "OK" ? "Данные синхронизированы, но ledger finality ещё не production."
                              : "Данные синхронизированы, но пакетный канал обновлений требует внимания.");
  EXPECT_EQ(text(doc, "headline"), text(*doc.find("overall_network"), "headline"));
  EXPECT_EQ(text(*doc.find("network"), "visible_relays"), "2");
  EXPECT_EQ(text(doc, "events_count"), text(*doc.find("sync"), "events_count"));

  // Peer state: progress and roles of both relays, this one first.
  Answer ps = a_->node->request("GET", "/network/relay/sync/peer-state");
  ASSERT_EQ(ps.status, 200);
  Json peerState = body(ps);
  EXPECT_EQ(text(peerState, "schema"), "orvek.relay.sync.peer-state.v1");
  // The request carried no peer header, so the document has no caller to name.
  EXPECT_TRUE(peerState.find("request_peer_id")->is_null());
  const auto& rows = peerState.find("peer_state")->as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text(rows[0], "peer_id"), a);
  EXPECT_EQ(text(rows[0], "role_label"), "self / active registry / client entrypoint");
  EXPECT_EQ(text(rows[1], "semantic_role"), "registry_active");
  // A row may pass through several of these states while the relays settle, so any known one is
  // accepted. OFFLINE is ruled out separately because both processes are running.
  const std::set<std::string> states = {"OK", "CATCHING_UP", "STALE", "VERSION_MISMATCH", "PEER_VERIFY_REQUIRED",
                                        "CHECKSUM_MISMATCH", "FAILED_EVENTS", "CONFLICTS", "OFFLINE"};
  for (const Json& r : rows) {
    EXPECT_TRUE(states.count(text(r, "sync_state"))) << text(r, "sync_state");
    EXPECT_NE(text(r, "sync_state"), "OFFLINE") << text(r, "problem");
    EXPECT_FALSE(text(r, "sync_status").empty());
    EXPECT_EQ(text(r, "sync_percent").back(), '%');
    EXPECT_TRUE(r.contains("sync_percent_value") && r.contains("pending_events") && r.contains("entrypoint"));
  }

  // Operator endpoints: the errors of the actions, and callers that are
  // neither this host nor a proven peer change nothing.
  a_->exec("INSERT INTO relay_sync_conflicts (conflict_id, event_id, status) VALUES ('c-1', 'e-1', 'open')");
  // A local caller gets past the access check, so these two calls reach the actions' own errors:
  // an unknown conflict is 404, and the status "OK" in capitals is 400.
  EXPECT_EQ(post("/network/relay/sync/conflicts/resolve", R"({"conflict_id":"nope"})").status, 404);
  Answer badStatus = post("/network/relay/sync/ack", R"({"peer_id":"p1","event_id":"e1","status":"OK"})");
  EXPECT_EQ(badStatus.status, 400);
  EXPECT_EQ(errorCode(badStatus), "RELAY_SYNC_STATUS_INVALID");
  // Checkpoints may already exist by now, so the table is compared with itself before and after
  // rather than expected to be empty. The ORDER BY keeps the two texts comparable.
  const std::string checkpoints = "SELECT peer_id, cursor_event_id, status FROM relay_sync_checkpoints ORDER BY 1";
  const std::string before = a_->q(checkpoints);
  struct Foreign {
    const char* path;
    const char* payload;
  } foreign[] = {{"/network/relay/sync/conflicts/resolve", R"({"conflict_id":"c-1"})"},
                 {"/network/relay/sync/ack", R"({"peer_id":"p1","event_id":"e1"})"},
                 {"/sync/checkpoint/disable", R"({"peer_id":"p1"})"},
                 {"/network/relay/sync/reconcile-request", R"({"run_id":"r-foreign"})"}};
  // The conflict payload is the same one that succeeds with 200 from this host later on, so the
  // refusal is down to the caller and not the content.
  for (const auto& f : foreign) {
    Answer got = post(f.path, f.payload, kForeign);
    EXPECT_EQ(got.status, 403) << f.path << " " << got.body;
  }
  // A 403 alone wouldn't prove that nothing was written, so the tables behind the refused calls
  // are read as well.
  EXPECT_EQ(a_->q(checkpoints), before);
  EXPECT_EQ(a_->q("SELECT status FROM relay_sync_conflicts WHERE conflict_id = 'c-1'"), "open");
  EXPECT_EQ(a_->q("SELECT count(*) FROM relay_reconcile_runs"), "0");

  // B acknowledges for itself, and may not move another peer's checkpoint.
  const std::string own = R"({"peer_id":")" + b + R"(","event_id":"evt-b-1"})";
  // The headers are made from the same path and payload that are then sent. Change one and the
  // other has to follow, or the proof no longer fits the request.
  Answer ack = post("/network/relay/sync/ack", own, signedPeerHeaders(*b_, *a_, "/network/relay/sync/ack", own));
  EXPECT_EQ(ack.status, 200) << ack.body;
  // The body named no status, so the "ok" in the row is the default for an acknowledgement.
  EXPECT_EQ(a_->q("SELECT cursor_event_id, status FROM relay_sync_checkpoints WHERE peer_id = '" + b + "'"),
            "evt-b-1|ok");
  // The signature is B's and valid, but the body names "p1". The proven peer and the named one
  // differ, which has an error code of its own.
  const std::string other = R"({"peer_id":"p1","event_id":"evt-x"})";
  Answer theirs = post("/network/relay/sync/ack", other, signedPeerHeaders(*b_, *a_, "/network/relay/sync/ack", other));
  EXPECT_EQ(theirs.status, 403);
  EXPECT_EQ(errorCode(theirs), "RELAY_SYNC_PEER_MISMATCH");
  // The earlier acknowledgement with the bad status and the outsider's calls named "p1" too, so
  // this count covers them as well.
  EXPECT_EQ(a_->q("SELECT count(*) FROM relay_sync_checkpoints WHERE peer_id = 'p1'"), "0");

  // Reconcile records: under the proven peer, not a body value; this host's
  // tool under its label; a fourth record of one peer within a minute refused.
  // A dry run ("no" is no false) is answered and records nothing.
  const std::string dry = R"({"run_id":"r-0","dry_run":"no"})";
  Answer planned = post("/network/relay/sync/reconcile-request", dry,
                        signedPeerHeaders(*b_, *a_, "/network/relay/sync/reconcile-request", dry));
  EXPECT_EQ(planned.status, 202) << planned.body;
  EXPECT_EQ(text(body(planned), "dry_run"), "true");
  EXPECT_EQ(text(body(planned), "persisted"), "false");
  EXPECT_EQ(a_->q("SELECT count(*) FROM relay_reconcile_runs"), "0");
  const std::string run = R"({"run_id":"r-1","requested_by_peer_id":"someone-else","dry_run":false})";
  Answer rec = post("/network/relay/sync/reconcile-request", run,
                    signedPeerHeaders(*b_, *a_, "/network/relay/sync/reconcile-request", run));
  EXPECT_EQ(rec.status, 202) << rec.body;
  EXPECT_EQ(a_->q("SELECT requested_by_peer_id, dry_run, status FROM relay_reconcile_runs WHERE run_id = 'r-1'"),
            b + "|f|accepted");
  // Being on this host isn't enough here. With no peer header there is no name to record the run
  // under, and the answer is 401 rather than the outsider's 403.
  Answer unnamed = post("/network/relay/sync/reconcile-request", R"({"run_id":"r-2"})");
  EXPECT_EQ(unnamed.status, 401);
  auto tool = kLocal;
  tool.emplace_back("X-Orvek-Peer-Id", "meshctl");
  // Runs are counted per peer. B's "r-1" doesn't count against "meshctl", so all three pass and
  // use up the limit of 3.
  for (const char* id : {"t-1", "t-2", "t-3"})
    EXPECT_EQ(post("/network/relay/sync/reconcile-request",
                   std::string(R"({"dry_run":false,"run_id":")") + id + "\"}", tool)
                  .status,
              202);
  // The fourth record goes to the result endpoint instead of the request one and is still refused,
  // so the two share one limit.
  Answer limited = post("/network/relay/sync/reconcile-result", R"({"run_id":"t-4","status":"done"})", tool);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(errorCode(limited), "RELAY_SYNC_RECONCILE_RATE_LIMITED");
  EXPECT_EQ(a_->q("SELECT count(*) FROM relay_reconcile_runs WHERE requested_by_peer_id = 'meshctl'"), "3");

  // The conflict is settled by this host; compaction may then run.
  EXPECT_EQ(post("/network/relay/sync/conflicts/resolve", R"({"conflict_id":"c-1"})").status, 200);

  // Retention: one batch of 5000 per cycle, the unprocessed outbox row kept.
  EXPECT_TRUE(eventually(
      [&] {
        // The watcher may still be inserting at this point, so even this lookup needs the lock.
        std::lock_guard lock(seenMu);
        return seen.count("0") > 0;
      },
      120s));
  std::string counts;
  {
    std::lock_guard lock(seenMu);
    // With 5000 rows removed per cycle the count goes 12000, 7000, 2000, 0. A cycle that took more
    // than one batch would skip a step and leave that number out of the set.
    for (const auto& c : seen) counts += c + " ";
    EXPECT_TRUE(seen.count("12000") && seen.count("7000") && seen.count("2000")) << counts;
  }
  EXPECT_EQ(a_->q("SELECT count(*) FROM relay_outbox WHERE payload_hash = 'unprocessed'"), "1");

  // Compaction once the relays have converged: the old event in one receipt,
  // the marker kept.
  EXPECT_TRUE(eventually([&] { return a_->q("SELECT count(*) FROM relay_sync_compaction_receipts") == "1"; },
                         120s))
      << a_->node->log();
  // The receipt covers a single event, so its first and last ids are both "a" and its count is 1.
  EXPECT_EQ(a_->q("SELECT first_event_id, last_event_id, event_count, batch_hash FROM relay_sync_compaction_receipts"),
            "a|a|1|3a100994c4e38751871e6e8eef9adad2b20177fdeaf650daacdcd74f4c9421e3");
  EXPECT_EQ(a_->q("SELECT event_id FROM relay_sync_events WHERE event_id IN ('a', 'm')"), "m");
  // A fresh build is needed because a snapshot could date from before the compaction and still
  // show the old count.
  Json after = body(a_->node->request("GET", "/network/relay/sync/status?fresh=1"));
  EXPECT_EQ(text(after, "events_compacted_count"), "1");
}

}  // namespace
}  // namespace meshd_test
