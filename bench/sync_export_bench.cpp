// The CPU a relay spends per sync export page: the stored payloads of a page
// of certificate-sized events (about 15 kB each) read as documents and written
// again, beside the same texts copied into the page's form, and the whole
// export of a page with its reply text. Thread CPU time of this process (the
// relay's side; PostgreSQL's own time is not in it). On a fresh database of
// the server named by MESHD_TEST_DATABASE_URL.
//
//   sync_export_bench [events] [page]      2000 and 100 by default
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_db.h"
#include "meshd/frame/app.h"
#include "meshd/replication/replication.h"
#include "meshd/replication/stored_payload_text.h"
#include "meshd/replication/sync_log.h"
#include "platform/db/pool.h"
#include "platform/json/writer.h"

namespace {

using namespace std::chrono_literals;
using bench::die;
using platform::json::Json;

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Keeps the optimiser from dropping the work.
size_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
  const long events = argc > 1 ? std::atol(argv[1]) : 2000;
  const long pageSize = argc > 2 ? std::atol(argv[2]) : 100;
  auto pool = bench::freshPool("sync_export_bench");
  const auto ctx = platform::Context().with_timeout(600s);
  {
    auto conn = pool.acquire(ctx);
    if (!conn) die(conn.error().message());
    auto done = conn->exec(
        ctx,
        "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
        " payload_canonical_json, payload_hash, origin_node_id, origin_signature, applied_at)"
        " SELECT 'ev-' || lpad(g::text, 8, '0'), 'LEDGER_CERTIFICATE', 'ledger_certificate', g::text,"
        " timestamptz '2026-01-01' + g * interval '1 ms', jsonb_build_object("
        " 'certificate_hash', md5(g::text) || md5(g::text), 'ledger_height', g, 'round_id', 'round-' || g,"
        " 'amount', 123456789012345678901234567890::numeric + g, 'fee', 0.0001, 'memo', 'перевод № ' || g,"
        " 'votes', (SELECT jsonb_agg(jsonb_build_object('relay_id', 'relay-' || v, 'signature',"
        " repeat(md5((g * 10 + v)::text), 100), 'weight', 1.5, 'signed_at', '2026-01-01T00:00:00Z'))"
        " FROM generate_series(1, 4) v),"
        " 'tx', jsonb_build_object('sender', 'w-' || (g % 97), 'receiver', 'w-' || (g % 89), 'nonce', g,"
        " 'public_key', repeat(md5(g::text), 60), 'memo', E'line\\n\\t\"quoted\"'))"
        ", 'h' || g, 'origin', 's' || g, now() FROM generate_series(1, $1) g",
        {static_cast<int64_t>(events)});
    if (!done) die(done.error().message());
  }
  meshd::frame::App app;
  app.pool = std::move(pool);

  // The stored texts of each page, as the export reads them.
  std::vector<std::vector<std::string>> pages;
  {
    auto conn = app.hotPool()->acquire(ctx);
    if (!conn) die(conn.error().message());
    auto rows = conn->query(ctx,
                            "SELECT payload_canonical_json::text FROM relay_sync_events"
                            " ORDER BY occurred_at, event_id");
    if (!rows) die(rows.error().message());
    for (auto row : *rows) {
      if (pages.empty() || static_cast<long>(pages.back().size()) == pageSize) pages.emplace_back();
      pages.back().emplace_back(row.text(0));
    }
  }
  size_t bytes = 0;
  for (const auto& p : pages)
    for (const auto& t : p) bytes += t.size();
  std::printf("%ld events, %zu pages of %ld, mean stored payload %.0f bytes\n", events, pages.size(),
              pageSize, static_cast<double>(bytes) / static_cast<double>(events));

  meshd::replication::relaySyncEvent shape;
  shape.EventID = "ev-00000001";
  shape.EventType = "LEDGER_CERTIFICATE";
  shape.EntityType = "ledger_certificate";
  shape.EntityID = "1";
  shape.OccurredAt = "2026-01-01 00:00:00.001+00";
  shape.PayloadHash = "h1";
  shape.OriginNodeID = "origin";
  shape.OriginSignature = "s1";
  shape.SchemaVersion = 1;
  shape.AppliedAt = "2026-01-01 00:00:00+00";

  // Each payload read and written: the size count, the copy into the reply
  // document and the reply's writing, as a page was built before.
  const double readStart = cpuSeconds();
  for (const auto& p : pages) {
    Json list = Json::array();
    for (const auto& t : p) {
      meshd::replication::relaySyncEvent e = shape;
      auto v = meshd::replication::decodeRelaySyncPayloadObject(t);
      if (!v) die(v.error().message());
      e.Payload = std::move(*v);
      sink += static_cast<size_t>(meshd::replication::relaySyncEventWireBytes(e));
      list.push_back(meshd::replication::relaySyncEventJSON(e));
    }
    auto text = platform::json::dump(Json::obj({{"events", std::move(list)}}));
    if (!text) die(text.error().message());
    sink += text->size();
  }
  const double readCPU = cpuSeconds() - readStart;

  // The same texts copied: the size count and the reply's text.
  const double copyStart = cpuSeconds();
  size_t copied = 0;
  for (const auto& p : pages) {
    std::string list = "[";
    for (const auto& t : p) {
      meshd::replication::relaySyncEvent e = shape;
      auto c = meshd::replication::compactStoredPayloadText(t);
      if (!c) die("a payload was not copied");
      ++copied;
      e.PayloadText = std::move(*c);
      sink += static_cast<size_t>(meshd::replication::relaySyncEventWireBytes(e));
      if (list.size() > 1) list.push_back(',');
      if (!meshd::replication::appendRelaySyncEventText(list, e)) die("event text");
    }
    list.push_back(']');
    std::string body;
    if (!meshd::replication::appendRelaySyncRecordText(body, Json::obj({{"events", Json()}}), "events", list))
      die("page text");
    sink += body.size();
  }
  const double copyCPU = cpuSeconds() - copyStart;

  // The whole export of every page (its reads included) and its reply text.
  const double exportStart = cpuSeconds();
  std::string cursor;
  size_t exported = 0, pagesRead = 0;
  while (true) {
    Json req = Json::obj({{"limit", static_cast<int64_t>(pageSize)}, {"max_bytes", 100000000}});
    if (!cursor.empty()) req["cursor_event_id"] = cursor;
    auto page = meshd::replication::exportRelaySyncEvents(app, ctx, req);
    if (!page) die(page.error().message());
    if (page->events.empty()) break;
    std::string list = "[";
    for (const auto& e : page->events) {
      if (list.size() > 1) list.push_back(',');
      if (!meshd::replication::appendRelaySyncEventText(list, e)) die("event text");
    }
    sink += list.size();
    exported += page->events.size();
    ++pagesRead;
    cursor = page->nextCursor;
    if (!page->hasMore) break;
  }
  const double exportCPU = cpuSeconds() - exportStart;

  const double n = static_cast<double>(pages.size());
  std::printf("payloads read and written: %.2f ms CPU per page\n", readCPU * 1000 / n);
  std::printf("payloads copied (%zu of %ld): %.2f ms CPU per page (%.1fx less)\n", copied, events,
              copyCPU * 1000 / n, readCPU / copyCPU);
  std::printf("whole export with its text (%zu events, %zu pages): %.2f ms CPU per page\n", exported,
              pagesRead, exportCPU * 1000 / static_cast<double>(pagesRead));
  return sink == 0 ? 1 : 0;
}
