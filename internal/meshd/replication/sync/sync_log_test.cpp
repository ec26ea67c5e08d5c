// The sync log on a real database: reading received events, the export page and
// its cursors, the pull cursor, and the apply with its conflicts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "meshd/chain/chain_test_support.h"
#include "meshd/chain/entry.h"
#include "meshd/chain/state.h"
#include "meshd/chain/store.h"
#include "meshd/chain/sync.h"
#include "meshd/frame/app_test_support.h"
#include "meshd/frame/canonical.h"
#include "meshd/frame/canonical_decimal.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync/transfers_in_place.h"
#include "meshd/replication/sync_log.h"
#include "meshd/replication/sync_maintenance.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::replication {
namespace {

using frame::test_support::execSQL;
using platform::json::Json;

using frame::test_support::dbTestContext;

Json parsedJSON(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

std::string dumped(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

// A member of a document written in field order.
Json field(const Json& doc, std::string_view key) {
  Json plain = parsedJSON(dumped(doc));
  const Json* v = plain.find(key);
  return v ? *v : Json();
}

relaySyncEvent event(std::string id, Json payload) {
  relaySyncEvent e;
  e.EventID = std::move(id);
  e.EventType = "MARKET_UPSERT";
  e.EntityType = "market_registry";
  e.EntityID = "m/1";
  e.Payload = std::move(payload);
  e.OriginNodeID = "origin";
  e.OriginSignature = "sig";
  return e;
}

TEST(SyncEventRead, NormalizationRefusesTheFirstFailedCheck) {
  struct Case {
    const char* name;
    std::function<void(relaySyncEvent&)> change;
    const char* error;
  } cases[] = {
      {"valid with colon dot hyphen underscore", [](relaySyncEvent& e) { e.EventID = "a:b.c-d_e"; }, ""},
      {"event id of 129 bytes", [](relaySyncEvent& e) { e.EventID = std::string(129, 'a'); },
       "event_id is required and must be a safe token"},
      {"event id with a slash", [](relaySyncEvent& e) { e.EventID = "a/b"; },
       "event_id is required and must be a safe token"},
      {"event id with an inner space", [](relaySyncEvent& e) { e.EventID = "a b"; },
       "event_id is required and must be a safe token"},
      {"event id with a non-ASCII letter", [](relaySyncEvent& e) { e.EventID = "\xc3\xa9"; },
       "event_id is required and must be a safe token"},
      {"bad event type", [](relaySyncEvent& e) { e.EventType = "a b"; },
       "event_type is required and must be a safe token"},
      {"bad entity type", [](relaySyncEvent& e) { e.EntityType = ""; },
       "entity_type is required and must be a safe token"},
      {"entity id of any characters", [](relaySyncEvent& e) { e.EntityID = "a/ b \xc3\xa9"; }, ""},
      {"entity id too long", [](relaySyncEvent& e) { e.EntityID = std::string(129, 'x'); },
       "entity_id is required"},
      {"no origin", [](relaySyncEvent& e) { e.OriginNodeID = " "; }, "origin_node_id is required"},
      {"no signature", [](relaySyncEvent& e) { e.OriginSignature = ""; }, "origin_signature is required"},
      {"signature of 32768 bytes", [](relaySyncEvent& e) { e.OriginSignature = std::string(32768, 's'); },
       ""},
      {"signature of 32769 bytes", [](relaySyncEvent& e) { e.OriginSignature = std::string(32769, 's'); },
       "origin_signature is too large"},
      {"upper-case payload hash",
       [](relaySyncEvent& e) {
         std::string h = frame::canonicalHash(e.Payload).value();
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         e.PayloadHash = h;
       },
       "payload_hash mismatch"},
  };
  for (const auto& c : cases) {
    relaySyncEvent e = event(" ev1 ", Json::obj({{"source", "x"}}));
    c.change(e);
    auto [out, why] = normalizeRelaySyncEvent(e);
    EXPECT_EQ(why, c.error) << c.name;
    if (why.empty()) {
      EXPECT_EQ(out.PayloadHash, frame::canonicalHash(out.Payload).value()) << c.name;
      EXPECT_EQ(out.SchemaVersion, 1) << c.name;
    }
  }
  auto [empty, why] = normalizeRelaySyncEvent(event("e", Json()));
  EXPECT_EQ(why, "");
  EXPECT_EQ(empty.PayloadHash, frame::canonicalHash(Json::object()).value());
}

TEST(SyncEventRead, RequestEventsAreReadWholeOrNotAtAll) {
  Json many = Json::array();
  for (int i = 0; i < 501; ++i) many.push_back(Json::obj({{"event_id", "e" + std::to_string(i)}}));
  struct Case {
    const char* name;
    Json body;
    const char* error;
    size_t count;
  } cases[] = {
      {"501 events", Json::obj({{"events", many}}), "events limit exceeded: max 500", 0},
      {"events as an object", parsedJSON(R"({"events": {"event_id": "a"}})"), "events must be an array", 0},
      {"neither key", parsedJSON(R"({"x": 1})"), "events array is required", 0},
      {"one event", parsedJSON(R"({"event": {"event_id": "a"}})"), "", 1},
      {"payload text that is not JSON",
       parsedJSON(R"({"events": [{"event_id": "a", "payload_canonical_json": "{x"}]})"), "*", 0},
      {"wrongly typed key", parsedJSON(R"({"events": [{"event_id": 5}]})"), "*", 0},
  };
  for (const auto& c : cases) {
    auto events = relaySyncEventsFromPayload(c.body);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(events) << c.name << ": " << events.error().message();
      EXPECT_EQ(events->size(), c.count) << c.name;
    } else {
      ASSERT_FALSE(events) << c.name;
      if (std::string(c.error) != "*") {
        EXPECT_EQ(events.error().message(), c.error) << c.name;
      }
    }
  }
  // A payload given only as canonical text is read as that object, numbers kept exact.
  auto read = relaySyncEventsFromPayload(parsedJSON(
      R"({"events": [{"event_id": "a", "payload": null, "payload_canonical_json": "{\"amount\": 1.50}"}]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(dumped((*read)[0].Payload), R"({"amount":1.50})");
}

// The pull takes apart the events of an answer it read from text without
// writing them out again: each event reads as the loose reader reads it.
TEST(SyncEventRead, AnEventReadFromTextDecodesAsALooseValueDoes) {
  const char* texts[] = {
      R"({"event_id": "a", "event_type": "T", "schema_version": 2, "payload": {"amount": 1.50,
          "big": 123456789012345678901234567890, "tiny": 1e-400, "neg": -0, "s": "\u00e9\ud83d\ude00\"",
          "nested": [1, {"x": null, "y": [true, false]}]}, "origin_signature": "sig"})",
      R"({"event_id": "b", "payload": null, "payload_canonical_json": "{\"amount\": 1.50}"})",
      R"({"event_id": "c", "payload_canonical_json": {"k": [1, 2.0]}, "applied_at": null})",
      R"({"event_id": "d", "event_type": 7})",
      R"({"event_id": "e", "schema_version": 1.5})",
      R"({"event_id": "f", "payload": [1]})",
      R"(["not", "an", "object"])",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const Json v = parsedJSON(t);
    auto loose = decodeRelaySyncEvent(v);
    auto parsed = decodeParsedRelaySyncEvent(Json(v));
    ASSERT_EQ(loose.has_value(), parsed.has_value());
    if (!loose) {
      EXPECT_EQ(loose.error().message(), parsed.error().message());
      continue;
    }
    EXPECT_EQ(dumped(relaySyncEventJSON(*loose)), dumped(relaySyncEventJSON(*parsed)));
    EXPECT_EQ(loose->Payload, parsed->Payload);
    EXPECT_EQ(loose->SchemaVersion, parsed->SchemaVersion);
  }
}

TEST(SyncLimits, RequestValuesAreClamped) {
  EXPECT_EQ(relaySyncLimit(parsedJSON(R"({"limit": "0"})")), 100);
  EXPECT_EQ(relaySyncLimit(parsedJSON(R"({"limit": -3})")), 100);
  EXPECT_EQ(relaySyncLimit(parsedJSON(R"({"limit": "abc"})")), 100);
  EXPECT_EQ(relaySyncLimit(parsedJSON(R"({"limit": 900})")), 500);
  EXPECT_EQ(relaySyncLimit(parsedJSON(R"({"max_events": " 7 "})")), 7);
  EXPECT_EQ(relaySyncPageLimit(parsedJSON(R"({"pages": 50})")), 20);
  EXPECT_EQ(relaySyncPageLimit(Json()), 5);
  EXPECT_EQ(relaySyncRequestCursor(parsedJSON(R"({"cursor_event_id": "", "cursor": "x"})")), "");
}

class SyncLogDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("RELAY_PUBLIC_URL", "https://relay-b.example/");
    frame::test_support::connect(app_, "replication_sync_log");
    if (HasFatalFailure()) return;
    app_.replication = newState();
  }
  std::string q(const std::string& sql) { return frame::test_support::rowsText(*app_.hotPool(), sql); }
  // Events with fixed times: e1 and e2 share one occurred_at.
  void seedLog() {
    execSQL(app_,
            "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
            " payload_canonical_json, payload_hash, origin_node_id, origin_signature) VALUES"
            " ('e2', 'T', 't', '2', '2026-01-01 00:00:01+00', '{}', 'h', 'o', 's'),"
            " ('e1', 'T', 't', '1', '2026-01-01 00:00:01+00', '{}', 'h', 'o', 's'),"
            " ('e3', 'T', 't', '3', '2026-01-01 00:00:02+00', '{}', 'h', 'o', 's'),"
            " ('e0', 'T', 't', '0', '2026-01-01 00:00:00+00', '{}', 'h', 'o', 's')");
  }
  std::string ids(const Json& payload) {
    auto page = exportRelaySyncEvents(app_, dbTestContext(), payload);
    EXPECT_TRUE(page) << page.error().message();
    if (!page) return "error";
    std::string out;
    for (const auto& e : page->events) out += e.EventID + ",";
    return out + "next=" + page->nextCursor + (page->hasMore ? ",more" : "");
  }
  relaySyncApplySummary apply(const std::vector<relaySyncEvent>& events) {
    relaySyncApplySummary s;
    auto st = applyRelaySyncEvents(app_, dbTestContext(), events, {"peer", ""}, s);
    EXPECT_TRUE(st) << st.error().message();
    return s;
  }

  frame::test_support::EnvGuard env_;
  frame::App app_;
};

TEST_F(SyncLogDbTest, ExportFollowsTheLogOrderAfterTheCursor) {
  seedLog();
  EXPECT_EQ(ids(Json::object()), "e0,e1,e2,e3,next=e3");
  EXPECT_EQ(ids(parsedJSON(R"({"cursor": "e1"})")), "e2,e3,next=e3");
  EXPECT_EQ(ids(parsedJSON(R"({"cursor": "e2"})")), "e3,next=e3");
  EXPECT_EQ(ids(parsedJSON(R"({"cursor": "unknown"})")), "next=");
  EXPECT_EQ(ids(parsedJSON(R"({"limit": 4})")), "e0,e1,e2,e3,next=e3");
  EXPECT_EQ(ids(parsedJSON(R"({"limit": 3})")), "e0,e1,e2,next=e2,more");
  EXPECT_EQ(ids(parsedJSON(R"({"max_bytes": 1})")), "e0,next=e0,more");
}

// Pages cut by count and by size: the events, their wire text, the cursor and
// "more" are what they were when the page was read in one statement (the
// digests were taken from that code on this fixture).
TEST_F(SyncLogDbTest, ExportPagesCutByCountAndSizeKeepTheirRowsAndBytes) {
  execSQL(app_,
          "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
          " payload_canonical_json, payload_hash, origin_node_id, origin_signature, applied_at)"
          " SELECT 'p' || lpad(g::text, 2, '0'), 'T' || (g % 3), 't', g::text,"
          " timestamptz '2026-01-01' + (g / 2) * interval '1.5 s',"
          " jsonb_build_object('n', g, 'pad', repeat(chr(97 + g % 26), (g * 1379) % 9000), 'nested',"
          " jsonb_build_object('k', g * 1.5, 'ok', g % 2 = 0)), 'h' || g, 'o', 's' || g,"
          " CASE WHEN g % 4 = 0 THEN timestamptz '2026-02-01' + g * interval '1 min' END"
          " FROM generate_series(1, 60) g");
  struct pageCase {
    const char* request;
    const char* want;
  };
  const std::vector<pageCase> cases = {
      {R"({})",
       "p01,p02,p03,p04,p05,p06,p07,p08,p09,p10,p11,p12,p13,p14,p15,p16,p17,p18,p19,p20,p21,p22,p23,p24,p25,"
       "p26,p27,p28,p29,p30,p31,p32,p33,p34,p35,p36,p37,p38,p39,p40,p41,p42,p43,p44,p45,p46,p47,p48,p49,p50,"
       "p51,p52,p53,p54,p55,p56,p57,p58,p59,p60,next=p60 "
       "7e917e13006aec28f37a2eef0e11a177fe1eddd4aefb0321e8fce69c4b06cb80"},
      {R"({"limit": 10})",
       "p01,p02,p03,p04,p05,p06,p07,p08,p09,p10,next=p10,more "
       "b36338924c6c89892f0ab9345a775c2107d5de144f9febf78ab002a9e6c6f559"},
      {R"({"limit": 16})",
       "p01,p02,p03,p04,p05,p06,p07,p08,p09,p10,p11,p12,p13,p14,p15,p16,next=p16,more "
       "77a8ed24f975a44d55a9917afcb10e9d2db84f5d8fd71a77ec56092d090f47a9"},
      {R"({"limit": 17, "max_bytes": 1000000})",
       "p01,p02,p03,p04,p05,p06,p07,p08,p09,p10,p11,p12,p13,p14,p15,p16,p17,next=p17,more "
       "399654e651f0ddbd8b9d93894c92defadfaac4f6255e7d6272835558463d1262"},
      {R"({"cursor": "p03", "limit": 40, "max_bytes": 160000})",
       "p04,p05,p06,p07,p08,p09,p10,p11,p12,p13,p14,p15,p16,p17,p18,p19,p20,p21,p22,p23,p24,p25,p26,p27,p28,"
       "p29,p30,p31,p32,p33,p34,p35,next=p35,more "
       "0790bc9c4422548d508f3e2b45da7b32c15a43a3298af2339a95d5b03bee51cf"},
      {R"({"max_bytes": 1})",
       "p01,next=p01,more fd8b7dcb996d43e8207cd929fe04e559c6a4685eea6a841007eec8ebd250fc7d"},
      {R"({"max_bytes": 20000})",
       "p01,p02,p03,p04,next=p04,more 29315d50263523ad91905ed6beb31334833bfdcf5a06bc0e3f60867fdf2c00db"},
      {R"({"max_bytes": 50000, "limit": 500})",
       "p01,p02,p03,p04,p05,p06,p07,p08,p09,p10,p11,next=p11,more "
       "c96094b3569f26229d80f032a43951b55a61053b6573e581143bfd16072f54a4"},
      {R"({"cursor": "p17", "max_bytes": 30000})",
       "p18,p19,p20,p21,p22,p23,next=p23,more "
       "d13ef173e4722e7b6cd172d902e765c950930db505cfa47d88c6c28fd6adf5c4"},
      {R"({"cursor": "p17", "max_bytes": 30000, "limit": 5})",
       "p18,p19,p20,p21,p22,next=p22,more aa26b79e3eabef47a0ace915506858c469fc2ced49079b35c9d5a2ac0fef67b2"},
      {R"({"cursor": "p41", "max_bytes": 100000})",
       "p42,p43,p44,p45,p46,p47,p48,p49,p50,p51,p52,p53,p54,p55,p56,p57,p58,p59,p60,next=p60 "
       "81936114f90b4e931d9b6913d6ad643c35e0adbd3e292c5de9ef30ecff54c37d"},
      {R"({"cursor": "p59"})",
       "p60,next=p60 a46a1448929471f8c4c6d33677920983287cea6d02c79bdc06f4df236584c53f"},
      {R"({"cursor": "p60"})", "next= e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    auto page = exportRelaySyncEvents(app_, dbTestContext(), parsedJSON(c.request));
    ASSERT_TRUE(page) << c.request << ": " << page.error().message();
    std::string got, wire, spliced;
    for (const auto& e : page->events) {
      got += e.EventID + ",";
      wire += dumped(relaySyncEventJSON(e)) + "\n";
      ASSERT_TRUE(appendRelaySyncEventText(spliced, e));
      spliced += "\n";
    }
    got += "next=" + page->nextCursor + (page->hasMore ? ",more " : " ") + platform::crypto::sha256Hex(wire);
    EXPECT_EQ(got, c.want) << c.request;
    // The text the route writes is the same.
    EXPECT_EQ(platform::crypto::sha256Hex(spliced), platform::crypto::sha256Hex(wire)) << c.request;
  }
}

// Payloads the database gives back in its own form (spacing, keys by length,
// its escapes and numbers) are written into the page as reading and writing
// each document gave them, whether copied or read.
TEST_F(SyncLogDbTest, ExportWritesStoredPayloadsAsReadingAndWritingThemGave) {
  const std::vector<std::string> payloads = {
      R"({"n": 1, "pad": "aaa", "nested": {"k": 1.5, "ok": true, "aa": [1, {"yy": 0, "x": null}]}})",
      R"({"name": "Привет, мир — ☃", "emoji": "😀", "del": "\u007f"})",
      R"({"q": "say \"hi\"", "bs": "a\\b", "ws": "\b\f\n\r\t", "ctl": "\u0001\u000b\u001F"})",
      R"({"big": 123456789012345678901234567890123456789, "neg": -98765432109876543210, "z": -0})",
      R"({"f": 1.50, "g": -0.000001, "e": 1e3, "h": 2.5E-3, "i": 3.14159265358979323846264338327950288})",
      R"({"html": "<b>&amp;</b>", "ls": "a\u2028b", "slash": "\/x/", "u": "\u00e9"})",
      R"({"Z": 1, "a": 2, "_": 3, "é": 4, "e": 5, "": 6})",
      R"({})",
  };
  for (size_t i = 0; i < payloads.size(); ++i) {
    execSQL(app_,
            "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
            " payload_canonical_json, payload_hash, origin_node_id, origin_signature) VALUES ('s" +
                std::to_string(i) + "', 'T', 't', '" + std::to_string(i) + "', timestamptz '2026-01-01' + " +
                std::to_string(i) + " * interval '1 s', $$" + payloads[i] + "$$::jsonb, 'h', 'o', 's')");
  }
  auto page = exportRelaySyncEvents(app_, dbTestContext(), Json::object());
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->events.size(), payloads.size());
  size_t copied = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    const relaySyncEvent& e = page->events[i];
    // The document as the page read it before: the stored text, read.
    relaySyncEvent read = e;
    read.PayloadText.clear();
    read.Payload = parsedJSON(q("SELECT payload_canonical_json::text FROM relay_sync_events WHERE event_id = 's" +
                                std::to_string(i) + "'"));
    std::string text;
    ASSERT_TRUE(appendRelaySyncEventText(text, e));
    EXPECT_EQ(text, dumped(relaySyncEventJSON(read))) << payloads[i];
    EXPECT_EQ(relaySyncEventWireBytes(e), static_cast<int64_t>(text.size()) + 2);
    EXPECT_EQ(dumped(relaySyncEventJSON(e)), text) << payloads[i];
    if (!e.PayloadText.empty()) ++copied;
  }
  // All but the one whose strings the writer spells otherwise are copied.
  EXPECT_EQ(copied, payloads.size() - 1);
}

// The page follows the log's times, not their text: a time whose text sorts
// first (a five-digit year) must not come before the events it follows, nor
// hold them back while it waits for its time.
TEST_F(SyncLogDbTest, ExportOrdersByTimeNotByItsText) {
  seedLog();
  execSQL(app_,
          "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id, occurred_at,"
          " payload_canonical_json, payload_hash, origin_node_id, origin_signature) VALUES"
          " ('e9', 'T', 't', '9', '10000-01-01 00:00:00+00', '{}', 'h', 'o', 's')");
  EXPECT_EQ(ids(parsedJSON(R"({"cursor": "e1"})")), "e2,e3,next=e3,more");
  EXPECT_EQ(ids(parsedJSON(R"({"cursor": "e1", "limit": 1})")), "e2,next=e2,more");
}

// A writer that began first commits last: a reader between the two commits
// must not pass its event, which sorts before the one that committed.
TEST_F(SyncLogDbTest, APageBetweenTwoCommitsNeverSkipsTheEarlierEvent) {
  seedLog();
  auto slowConn = app_.hotPool()->acquire(dbTestContext());
  ASSERT_TRUE(slowConn);
  auto slow = slowConn->begin(dbTestContext());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(appendRelaySyncEventTx(dbTestContext(), *slow, "w_slow", "MARKET_UPSERT",
                                     Json::obj({{"source", "market_registry"}}), "market_registry", "m", ""));
  {
    auto conn = app_.hotPool()->acquire(dbTestContext());
    ASSERT_TRUE(conn);
    auto quick = conn->begin(dbTestContext());
    ASSERT_TRUE(quick);
    ASSERT_TRUE(appendRelaySyncEventTx(dbTestContext(), *quick, "w_quick", "MARKET_UPSERT",
                                       Json::obj({{"source", "market_registry"}}), "market_registry", "m",
                                       ""));
    ASSERT_TRUE(quick->commit(dbTestContext()));
  }
  // The quick event is committed but waits while the slow one may still come.
  EXPECT_EQ(ids(parsedJSON(R"({"cursor": "e3"})")), "next=");
  ASSERT_TRUE(slow->commit(dbTestContext()));
  slowConn->release();
  EXPECT_EQ(ids(parsedJSON(R"({"cursor": "e3"})")), "w_slow,w_quick,next=w_quick");
}

// An event just committed, which only the horizon's margin holds back, is
// read again once the margin has passed it: two reads of the page, not the
// half dozen of growing steps that overshoot the margin.
TEST_F(SyncLogDbTest, AnEventHeldOnlyByTheMarginIsReadAgainWhenTheMarginPasses) {
  seedLog();
  {
    auto conn = app_.hotPool()->acquire(dbTestContext());
    ASSERT_TRUE(conn);
    auto tx = conn->begin(dbTestContext());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(appendRelaySyncEventTx(dbTestContext(), *tx, "w_new", "RELAY_NOTE",
                                       Json::obj({{"source", "relay_note"}}), "relay_note", "n", ""));
    ASSERT_TRUE(tx->commit(dbTestContext()));
  }
  frame::stageTimings timings(std::chrono::steady_clock::now());
  auto page = exportRelaySyncEvents(app_, dbTestContext(), parsedJSON(R"({"cursor": "e3"})"), &timings);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0].EventID, "w_new");
  EXPECT_FALSE(page->hasMore);
  int64_t reads = 0;
  for (const auto& e : timings.entries()) reads += e.Name == "db_export_query";
  EXPECT_GE(reads, 1);
  EXPECT_LE(reads, 2);
}

// The worker's pull of a peer that another pull holds finds nothing to do
// now, but the other may stop short of the peer's head: the worker looks
// again soon instead of sleeping its interval.
TEST_F(SyncLogDbTest, AWorkerWhosePeerIsPulledElsewhereLooksAgainSoon) {
  env_.set("KNOWN_PEERS", "https://relay-a.example/");
  std::vector<std::function<void()>> held;
  for (const auto& p : relaySyncPeersOf(app_, dbTestContext(), nullptr)) {
    if (p.IsSelf) continue;
    std::string key(frame::trimSpace(p.PeerID));
    if (key.empty()) key = std::string(frame::trimSpace(p.BaseURL));
    auto release = beginRelaySyncPeerPull(app_, key);
    ASSERT_TRUE(release);
    held.push_back(std::move(release));
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(runRelaySyncEventPull(app_, dbTestContext()));
  for (auto& release : held) release();
}

TEST_F(SyncLogDbTest, PullCursorLooksBackUnlessTheCheckpointIsSettled) {
  seedLog();
  auto cursor = [&](const char* c, const char* last, int64_t back) {
    auto r = relaySyncPullCursor(app_, dbTestContext(), c, last, back);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : "error";
  };
  EXPECT_EQ(cursor("e3", "e3", 100), "e3");
  EXPECT_EQ(cursor("e3", "", 2), "e1");
  EXPECT_EQ(cursor("e3", "e1", 1), "e2");
  EXPECT_EQ(cursor("e3", "", 100), "e0");
  EXPECT_EQ(cursor("gone", "e2", 0), "e2");
  EXPECT_EQ(cursor("gone", "lost", 5), "");
  EXPECT_EQ(cursor("", "", 5), "");
}

TEST_F(SyncLogDbTest, CheckpointKeepsTheLastEventAndClearsAnEmptyErrorCode) {
  ASSERT_TRUE(
      updateRelaySyncCheckpoint(app_, dbTestContext(), "p", "c1", "l1", "error", "pull_failed", 1, 0));
  ASSERT_TRUE(updateRelaySyncCheckpoint(app_, dbTestContext(), "p", "c2", "", "ok", "", 0, 0));
  EXPECT_EQ(
      q("SELECT cursor_event_id, last_event_id, status, error_code IS NULL FROM relay_sync_checkpoints"),
      "c2|l1|ok|t");
  Json doc = relaySyncCheckpoint(app_, dbTestContext());
  EXPECT_EQ(field(doc, "cursor"), Json("c2"));
  EXPECT_EQ(field(doc, "ready"), Json(true));
  EXPECT_EQ(field(doc, "table_present"), Json(true));
  execSQL(app_, "DELETE FROM relay_sync_checkpoints");
  doc = relaySyncCheckpoint(app_, dbTestContext());
  EXPECT_EQ(field(doc, "ready"), Json(false));
  EXPECT_EQ(field(doc, "error"), Json("checkpoint_lookup_failed"));
  execSQL(app_, "DROP TABLE relay_sync_checkpoints");
  doc = relaySyncCheckpoint(app_, dbTestContext());
  EXPECT_EQ(field(doc, "ready"), Json(true));
  EXPECT_EQ(field(doc, "table_present"), Json(false));
}

TEST_F(SyncLogDbTest, ApplyStoresOnceRecordsConflictsAndRefusesTamperedContent) {
  relaySyncEvent a = event("a1", Json::obj({{"source", "system_chain"}}));
  relaySyncEvent none = event("a2", Json::obj({{"x", 1}}));
  relaySyncEvent tampered = event("a3", Json::obj({{"source", "system_chain"}}));
  tampered.PayloadHash = frame::canonicalHash(Json::obj({{"source", "other"}})).value();
  relaySyncEvent invalid = event("bad/id", Json::obj({}));
  auto s = apply({a, a, none, tampered, invalid});
  EXPECT_EQ(dumped(relaySyncApplySummaryJSON(s)),
            R"({"received":5,"imported":2,"existing":1,"projected":0,"projection_skipped":1,"conflicts":2,)"
            R"("invalid":2,"last_event_id":"a2","last_received_event_id":"a3","errors":[)"
            R"({"error":"payload_hash mismatch","event_id":"a3","index":3},)"
            R"({"error":"event_id is required and must be a safe token","event_id":"bad/id","index":4}]})");
  // a1 holds no chain entry its projection can read: kept, and an open
  // projection conflict.
  EXPECT_EQ(q("SELECT event_id, applied_at IS NOT NULL FROM relay_sync_events ORDER BY event_id"),
            "a1|f;a2|t");
  // The tampered event is not stored; its refusal is an open conflict.
  EXPECT_EQ(q("SELECT event_id, local_hash, split_part(reason, ':', 1), status FROM relay_sync_conflicts"
              " ORDER BY event_id"),
            "a1|projection|system_chain_entry_invalid|open;a3|content|payload_hash_mismatch|open");

  // The same id with another payload: a conflict, the stored event unchanged.
  relaySyncEvent other = event("a1", Json::obj({{"source", "system_chain"}, {"v", 2}}));
  s = apply({other});
  EXPECT_EQ(s.Conflicts, 1);
  EXPECT_EQ(s.Imported, 0);
  EXPECT_EQ(s.LastEventID, "a1");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_conflicts WHERE reason = 'event_id_payload_hash_mismatch'"
              " AND local_hash = '" +
              frame::canonicalHash(a.Payload).value() + "'"),
            "1");
  EXPECT_EQ(q("SELECT payload_canonical_json::text FROM relay_sync_events WHERE event_id = 'a1'"),
            R"({"source": "system_chain"})");
  EXPECT_EQ(dumped(relaySyncConflicts(app_, dbTestContext()))
                    .find("\"reason\":\"event_id_payload_hash_mismatch\"") != std::string::npos,
            true);
}

// A replica's log grows fast after the lookup of a page's stored events was
// first planned (the log nearly empty, and no statistics since): the lookup is
// planned again for the log as it is, not left reading it whole on every page.
TEST_F(SyncLogDbTest, TheStoredEventsLookupIsPlannedAgainAsTheLogGrows) {
  auto rows = [&](int from, int to) {
    execSQL(app_,
            "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id,"
            " payload_canonical_json, payload_hash, origin_node_id, origin_signature)"
            " SELECT 'g' || h, 'T', 't', h::text, '{}', 'h', 'o', 's' FROM generate_series(" +
                std::to_string(from) + ", " + std::to_string(to) + ") AS h");
  };
  execSQL(app_, "ALTER TABLE relay_sync_events SET (autovacuum_enabled = off)");
  rows(1, 200);
  execSQL(app_, "ANALYZE relay_sync_events");
  const relaySyncEvent e = event("p1", Json::obj({{"x", 1}}));
  auto applies = [&](int n) {
    for (int i = 0; i < n; ++i) apply({e});
  };
  applies(6);
  rows(201, 20000);
  applies(40);
  auto conn = app_.hotPool()->acquire(dbTestContext());
  ASSERT_TRUE(conn);
  auto named = conn->query(dbTestContext(),
                           "SELECT name FROM pg_prepared_statements WHERE statement = $1"
                           " ORDER BY prepare_time DESC LIMIT 1",
                           {std::string("SELECT event_id, payload_hash FROM relay_sync_events WHERE event_id = "
                                        "ANY($1::text[])")});
  ASSERT_TRUE(named);
  ASSERT_EQ(named->size(), 1u) << "the lookup is no prepared statement of its connection";
  std::string name;
  for (auto row : *named) name = std::string(row.text(0));
  auto explained = conn->query(dbTestContext(), "EXPLAIN EXECUTE " + name + "('{p1}')");
  ASSERT_TRUE(explained);
  std::string plan;
  for (auto row : *explained) plan += std::string(row.text(0)) + "\n";
  EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
}

TEST_F(SyncLogDbTest, ApplyOfABadTimeStoresNothing) {
  relaySyncEvent fine = event("t1", Json::obj({{"source", "zk"}}));
  relaySyncEvent bad = event("t2", Json::obj({{"source", "zk"}}));
  bad.OccurredAt = "not a time";
  relaySyncApplySummary s;
  EXPECT_FALSE(applyRelaySyncEvents(app_, dbTestContext(), {fine, bad}, {"peer", ""}, s));
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events"), "0");
  EXPECT_TRUE(applyRelaySyncEvents(app_, dbTestContext(), {}, {"peer", ""}, s));
  EXPECT_EQ(s.Received, 0);
}

TEST_F(SyncLogDbTest, SettlementEventWhoseIdIsNotItsContentIsRefused) {
  Json inner = Json::obj({{"event_type", "certified_wallet_transfer_applied"}, {"tx_hash", "ab"}});
  relaySyncEvent e =
      event("settlement_event_forged", Json::obj({{"source", "settlement"},
                                                  {"event_type", "certified_wallet_transfer_applied"},
                                                  {"payload", inner}}));
  e.EntityType = "settlement";
  e.EntityID = "batch-1";
  auto s = apply({e});
  EXPECT_EQ(s.Invalid, 1);
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events"), "0");
  EXPECT_EQ(q("SELECT reason FROM relay_sync_conflicts"), "event_id_settlement_hash_mismatch");
}

TEST_F(SyncLogDbTest, WithoutSignaturesOnlyAClaimOfASyncPeerCounts) {
  env_.set("RELAY_PEER_SIGNATURE_ENFORCE", "0");
  env_.set("KNOWN_PEERS", "https://relay-a.example/");
  const std::string peerA = frame::stableRelayPeerID("https://relay-a.example/");
  struct Case {
    const char* name;
    std::string claim;
    bool accepted;
  } cases[] = {
      {"no claim (the unsigned placeholder)", "", false},
      {"the placeholder named outright", "unsigned-peer", false},
      {"an id that no sync peer has", frame::stableRelayPeerID("https://elsewhere.example/"), false},
      {"this node itself", frame::stableRelayPeerID("https://relay-b.example/"), false},
      {"a sync peer", peerA, true},
  };
  for (const auto& c : cases) {
    platform::http::Request req;
    if (!c.claim.empty()) req.headers.set("X-Orvek-Peer-Id", c.claim);
    auto got = provenRelaySyncPeer(app_, dbTestContext(), req);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
  }
  // With signatures on, a bare claim is never enough.
  env_.set("RELAY_PEER_SIGNATURE_ENFORCE", "1");
  platform::http::Request req;
  req.headers.set("X-Orvek-Peer-Id", peerA);
  EXPECT_FALSE(provenRelaySyncPeer(app_, dbTestContext(), req).has_value());
}

// A gate one thread waits at until another opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A chain entry of a batch commits with its event in a transaction of its
// own: the chain's lock is not kept while the rest of the batch applies, nor
// while a settlement of the batch is tried again after it.
TEST_F(SyncLogDbTest, AChainEntryOfABatchDoesNotHoldTheChainWhileTheBatchGoesOn) {
  frame::App source;
  frame::test_support::connect(source, "replication_sync_log_source");
  ASSERT_FALSE(HasFatalFailure());
  app_.chain = chain::newState(app_);
  struct Case {
    const char* name;
    std::string chainID;
    bool settlementFirst;  // the settlement comes before the entry and is tried again after it
  } cases[] = {
      {"a settlement after the entry", "c1", false},
      {"a settlement before the entry, tried again at the end", "c2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain::SQLSystemChainEntryStore sourceChain(*source.hotPool());
    auto genesis = sourceChain.AppendDrafts(dbTestContext(),
                                            {chain::test_support::draft(c.chainID, "NETWORK_GENESIS", "{}")});
    ASSERT_TRUE(genesis) << genesis.error().message();
    ASSERT_EQ(genesis->size(), 1u);
    auto rows = frame::test_support::rowsText(
        *source.hotPool(),
        "SELECT event_id, event_type, entity_type, entity_id, payload_canonical_json::text, payload_hash,"
        " origin_node_id, origin_signature FROM relay_sync_events WHERE entity_id = '" +
            (*genesis)[0].EntryHash + "'",
        "\t");
    std::vector<std::string> f;
    for (size_t at = 0;;) {
      size_t tab = rows.find('\t', at);
      f.push_back(rows.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    ASSERT_EQ(f.size(), 8u) << rows;
    relaySyncEvent entry;
    entry.EventID = f[0];
    entry.EventType = f[1];
    entry.EntityType = f[2];
    entry.EntityID = f[3];
    entry.Payload = parsedJSON(f[4]);
    entry.PayloadHash = f[5];
    entry.OriginNodeID = f[6];
    entry.OriginSignature = f[7];
    const std::string heldID = "settlement_held_" + c.chainID;
    relaySyncEvent held = event(heldID, Json::obj({{"source", "settlement"}, {"event_type", "held"}}));

    // The settlement holds the batch open until the gate opens; placed first,
    // it waits for a later event at its first try.
    Gate entered, release;
    std::atomic<bool> released{false};
    int calls = 0;
    app_.replication->settlementApply = [&](frame::App&, const platform::Context&, const Json&,
                                            const relaySyncApplyOrigin&) {
      if (c.settlementFirst && ++calls == 1) return false;
      entered.open();
      release.waitFor(std::chrono::seconds(60));
      return true;
    };
    relaySyncApplySummary summary;
    platform::Status applied;
    std::vector<relaySyncEvent> batch =
        c.settlementFirst ? std::vector{held, entry} : std::vector{entry, held};
    std::thread applying([&] {
      applied = applyRelaySyncEvents(app_, dbTestContext(), batch, {"peer", ""}, summary);
    });
    // Should a local append wait for the batch, the batch is let go after 10 s.
    Gate done;
    std::thread watchdog([&] {
      done.waitFor(std::chrono::seconds(10));
      released = true;
      release.open();
    });
    EXPECT_TRUE(entered.waitFor(std::chrono::seconds(30))) << "the batch never reached its settlement";

    // While the batch is held: the entry and its event are committed, applied.
    const std::string chainRows =
        "SELECT count(*) FROM system_chain_entries WHERE chain_id = '" + c.chainID + "'";
    EXPECT_EQ(q(chainRows), "1");
    EXPECT_EQ(q("SELECT count(applied_at) FROM relay_sync_events WHERE event_id = '" + entry.EventID + "'"),
              "1");
    chain::SQLSystemChainEntryStore local(*app_.hotPool());
    auto appended = local.AppendDrafts(dbTestContext(),
                                       {chain::test_support::draft(c.chainID, "TOKEN_MINT", R"({"n":2})")});
    const bool appendedWhileHeld = !released;
    done.open();
    watchdog.join();
    applying.join();

    ASSERT_TRUE(appended) << appended.error().message();
    EXPECT_TRUE(appendedWhileHeld) << "the local append waited for the rest of the batch";
    ASSERT_EQ(appended->size(), 1u);
    EXPECT_EQ((*appended)[0].Revision, 2);
    EXPECT_EQ((*appended)[0].PrevEntryHash.value_or(""), (*genesis)[0].EntryHash);
    EXPECT_EQ(q(chainRows), "2");
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(summary.Imported, 2);
    EXPECT_EQ(summary.Projected, 2);
    EXPECT_EQ(summary.Conflicts, 0);
    EXPECT_EQ(summary.LastEventID, batch.back().EventID);
    EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE applied_at IS NOT NULL AND event_id IN ('" +
                entry.EventID + "', '" + heldID + "')"),
              "2");
  }
}

// The events of a settlement run are stored, marked and their conflicts
// resolved together; every row is as the same events leave it one by one:
// fresh and stored before, an id twice, open projection conflicts, and an
// outcome that fails (tried again after the batch, kept unapplied).
TEST_F(SyncLogDbTest, ARunsEventsLeaveTheRowsTheyLeaveOneByOne) {
  auto settle = [](const Json& payload) { return frame::relayInt(frame::member(payload, "n")) != 3; };
  std::atomic<int> runCalls{0};
  app_.replication->settlementApply = [&](frame::App&, const platform::Context&, const Json& payload,
                                          const relaySyncApplyOrigin&) { return settle(payload); };
  app_.replication->settlementApplyRun =
      [&](frame::App&, const platform::Context&, const std::vector<Json>& payloads,
          const std::vector<std::optional<std::string>>& digests, const relaySyncApplyOrigin&) {
        ++runCalls;
        // The in-place digests the page's check worked out come with the run,
        // each that of its own payload.
        EXPECT_EQ(digests.size(), payloads.size());
        for (size_t i = 0; i < payloads.size() && i < digests.size(); ++i) {
          EXPECT_TRUE(digests[i].has_value());
          EXPECT_EQ(digests[i], certifiedInPlaceDigest(payloads[i])) << i;
        }
        std::vector<bool> out;
        for (const Json& p : payloads) out.push_back(settle(p));
        return out;
      };
  auto settlement = [](int n) {
    relaySyncEvent e = event("run_event_" + std::to_string(n),
                             Json::obj({{"source", "settlement"}, {"event_type", "run_t"}, {"n", n}}));
    e.EventType = "run_t";
    e.EntityType = "settlement";
    e.EntityID = e.EventID;
    e.OccurredAt = "2026-01-01T00:00:0" + std::to_string(n) + "Z";
    return e;
  };
  std::vector<relaySyncEvent> batch;
  for (int n : {0, 1, 2, 3, 4}) batch.push_back(settlement(n));
  batch.push_back(settlement(2));  // the same event again in the run
  batch.push_back(event("run_after", Json::obj({{"source", "zk"}})));
  batch.back().OccurredAt = "2026-01-01T00:00:09Z";
  batch.push_back(settlement(5));
  batch.push_back(settlement(6));

  const std::string eventRows =
      "SELECT event_id, event_type, entity_type, entity_id, occurred_at, payload_canonical_json::text,"
      " payload_hash, origin_node_id, origin_signature, schema_version, applied_at IS NOT NULL,"
      " settlement_event_type FROM relay_sync_events ORDER BY event_id";
  const std::string conflictRows =
      "SELECT conflict_id, event_id, entity_type, entity_id, status, local_hash, remote_hash, reason,"
      " resolution, resolved_at IS NOT NULL FROM relay_sync_conflicts ORDER BY conflict_id";
  struct Outcome {
    std::string summary, events, conflicts;
  };
  auto applyFresh = [&](bool asRuns) {
    execSQL(app_, "DELETE FROM relay_sync_events");
    execSQL(app_, "DELETE FROM relay_sync_conflicts");
    // run_event_0 stored before, unapplied; it and run_event_1 have open projection conflicts.
    relaySyncEvent before = normalizeRelaySyncEvent(batch[0]).first;
    auto canonical = frame::canonicalDecimalJSON(before.Payload);
    EXPECT_TRUE(canonical);
    auto conn = app_.hotPool()->acquire(dbTestContext());
    EXPECT_TRUE(conn);
    auto st = storeReceivedRelaySyncEventStatement(before, *canonical, before.OccurredAt);
    EXPECT_TRUE(conn->exec(dbTestContext(), st.sql, st.params));
    for (int n : {0, 1})
      execSQL(app_, "INSERT INTO relay_sync_conflicts (conflict_id, event_id, entity_type, entity_id, status,"
                    " local_hash, remote_hash, reason) VALUES ('c" + std::to_string(n) + "', 'run_event_" +
                        std::to_string(n) + "', 'settlement', 'x', 'open', 'projection', 'h', 'earlier')");
    if (asRuns) {
      app_.replication->settlementRunType = [](std::string_view type) { return type == "run_t"; };
    } else {
      app_.replication->settlementRunType = nullptr;
    }
    Outcome out;
    out.summary = dumped(relaySyncApplySummaryJSON(apply(batch)));
    out.events = q(eventRows);
    out.conflicts = q(conflictRows);
    return out;
  };
  const Outcome alone = applyFresh(false);
  EXPECT_EQ(runCalls, 0);
  const Outcome together = applyFresh(true);
  EXPECT_EQ(runCalls, 2) << "the events did not go as runs";
  EXPECT_EQ(together.summary, alone.summary);
  EXPECT_EQ(together.events, alone.events);
  EXPECT_EQ(together.conflicts, alone.conflicts);
  // What one by one leaves, written out: only the failed outcome stays unapplied.
  EXPECT_EQ(q("SELECT string_agg(event_id || ':' || (applied_at IS NOT NULL), ',' ORDER BY event_id)"
              " FROM relay_sync_events"),
            "run_after:true,run_event_0:true,run_event_1:true,run_event_2:true,run_event_3:false,"
            "run_event_4:true,run_event_5:true,run_event_6:true");
  EXPECT_EQ(q("SELECT string_agg(event_id || ':' || local_hash || ':' || status, ',' ORDER BY event_id,"
              " local_hash) FROM relay_sync_conflicts"),
            "run_event_0:projection:resolved,run_event_1:projection:resolved,run_event_3:projection:open");
  // A projected event's applied time is its transaction's, as its mark gives it.
  EXPECT_EQ(q("SELECT count(DISTINCT applied_at) FROM relay_sync_events WHERE event_id LIKE 'run_event_%'"),
            "1");
}

// The replication event of a chain entry as its writer appends it.
relaySyncEvent chainEntryEvent(const chain::SystemChainEntry& e) {
  relaySyncEvent ev;
  ev.EventID = "system_chain_" + e.EntryHash;
  ev.EventType = std::string(chain::kSystemChainEventType);
  ev.EntityType = std::string(chain::kSystemChainEntityType);
  ev.EntityID = e.EntryHash;
  ev.Payload = Json::obj({{"source", "system_chain"},
                          {"event_type", std::string(chain::kSystemChainEventType)},
                          {"entry", chain::systemChainSyncEntryJSON(e)}});
  ev.PayloadHash = frame::canonicalDecimalHash(ev.Payload).value();
  ev.OriginNodeID = "origin";
  ev.OriginSignature = e.EntryHash;
  ev.OccurredAt = "2026-01-01T00:00:00Z";
  return ev;
}

// A chain of entries sealed as a writer seals them, revision 1 first.
std::vector<chain::SystemChainEntry> sealedChain(const std::string& chainID, int n, const std::string& tag) {
  std::vector<chain::SystemChainEntry> out;
  for (int r = 1; r <= n; ++r) {
    std::optional<std::string> prev;
    if (!out.empty()) prev = out.back().EntryHash;
    auto e = chain::BuildSystemChainEntry(chainID, r == 1 ? "NETWORK_GENESIS" : "TOKEN_MINT", r,
                                          Json::obj({{"n", r}, {"tag", tag}}), prev, 1000 + r, std::nullopt,
                                          std::nullopt, std::nullopt, "active");
    EXPECT_TRUE(e) << e.error().message();
    if (e) out.push_back(*e);
  }
  return out;
}

class SyncLogChainRunTest : public SyncLogDbTest {
 protected:
  void SetUp() override {
    SyncLogDbTest::SetUp();
    if (HasFatalFailure()) return;
    app_.chain = chain::newState(app_);
  }
  void clearTables() {
    execSQL(app_,
            "DELETE FROM relay_sync_events; DELETE FROM relay_sync_conflicts;"
            " DELETE FROM system_chain_pending_entries; DELETE FROM system_chain_entries");
  }
  std::string rows() {
    return q("SELECT event_id, payload_hash, applied_at IS NOT NULL FROM relay_sync_events ORDER BY "
             "event_id") +
           "\n" +
           q("SELECT conflict_id, event_id, status, local_hash, remote_hash, reason FROM relay_sync_conflicts"
             " ORDER BY conflict_id") +
           "\n" +
           q("SELECT chain_id, revision, entry_hash, prev_entry_hash FROM system_chain_entries"
             " ORDER BY chain_id, revision") +
           "\n" + q("SELECT count(*) FROM system_chain_pending_entries");
  }
  static std::string counts(const relaySyncApplySummary& s) {
    return fmt::format("imported {} existing {} projected {} skipped {} conflicts {} invalid {} last {}",
                       s.Imported, s.Existing, s.Projected, s.ProjectionSkipped, s.Conflicts, s.Invalid,
                       s.LastEventID);
  }
};

// Consecutive chain entries of a batch are applied together; every row is the
// one the same events leave applied one at a time: a fork at a taken
// revision, an entry whose hashes do not recompute, one that waits for its
// predecessor and lands with it, an event twice, a settlement between them and
// a second chain.
TEST_F(SyncLogChainRunTest, ChainEntriesOfABatchLeaveTheRowsTheyLeaveOneByOne) {
  app_.replication->settlementApply = [](frame::App&, const platform::Context&, const Json&,
                                         const relaySyncApplyOrigin&) { return true; };
  const auto a = sealedChain("chain-run-a", 6, "a");
  const auto b = sealedChain("chain-run-b", 3, "b");
  const auto fork = sealedChain("chain-run-a", 2, "fork");
  relaySyncEvent damaged = chainEntryEvent(a[2]);
  {
    // Another entry hash under the entry, the event's hashes made to fit it.
    Json entry = parsedJSON(dumped(chain::systemChainSyncEntryJSON(a[2])));
    entry["entry_hash"] = std::string(64, 'd');
    damaged.Payload = Json::obj({{"source", "system_chain"},
                                 {"event_type", std::string(chain::kSystemChainEventType)},
                                 {"entry", entry}});
    damaged.EventID = "system_chain_" + std::string(64, 'd');
    damaged.EntityID = std::string(64, 'd');
    damaged.PayloadHash = frame::canonicalDecimalHash(damaged.Payload).value();
  }
  relaySyncEvent settlement =
      event("chain_run_settlement", Json::obj({{"source", "settlement"}, {"event_type", "between"}}));
  settlement.EventType = "between";
  settlement.EntityType = "settlement";
  settlement.EntityID = settlement.EventID;
  settlement.OccurredAt = "2026-01-01T00:00:00Z";
  std::vector<relaySyncEvent> batch = {
      chainEntryEvent(a[0]),
      chainEntryEvent(a[1]),
      chainEntryEvent(fork[1]),
      damaged,
      chainEntryEvent(a[3]),  // waits for a[2]
      chainEntryEvent(a[2]),
      chainEntryEvent(a[1]),
      settlement,
      chainEntryEvent(b[0]),
      chainEntryEvent(b[2]),  // waits for b[1], which never comes
      chainEntryEvent(a[4]),
      chainEntryEvent(a[5]),
  };
  clearTables();
  relaySyncApplySummary alone;
  for (const relaySyncEvent& e : batch) alone.add(apply({e}));
  const std::string aloneRows = rows();
  clearTables();
  const relaySyncApplySummary together = apply(batch);
  EXPECT_EQ(rows(), aloneRows);
  EXPECT_EQ(counts(together), counts(alone));
  // The entries before the settlement went in one transaction: one applied time.
  std::string firstPiece;
  for (size_t i : {0, 1, 4, 5}) firstPiece += (firstPiece.empty() ? "'" : ", '") + batch[i].EventID + "'";
  EXPECT_EQ(
      q("SELECT count(DISTINCT applied_at) FROM relay_sync_events WHERE event_id IN (" + firstPiece + ")"),
      "1");
  // What one at a time leaves, written out.
  EXPECT_EQ(
      q("SELECT chain_id || ':' || count(*) FROM system_chain_entries GROUP BY chain_id ORDER BY chain_id"),
      "chain-run-a:6;chain-run-b:1");
  EXPECT_EQ(q("SELECT split_part(reason, ':', 1) FROM relay_sync_conflicts ORDER BY 1"),
            "system_chain_entry_hash_mismatch;system_chain_revision_conflict");
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_pending_entries"), "1");
}

// An entry whose projection fails takes none of the entries before it in its
// piece down: they commit as they do one at a time, the failed one and those
// after it do not, and the batch reports the failure.
TEST_F(SyncLogChainRunTest, AFailedEntryLeavesTheEntriesBeforeItCommitted) {
  const auto a = sealedChain("chain-run-fail", 5, "f");
  const std::string failing = a[3].EntryHash;
  app_.chain->registryProjection = [&](const platform::Context&, platform::db::Tx&,
                                       const chain::SystemChainEntry& e) {
    if (e.EntryHash == failing)
      return platform::Status(platform::fail(platform::ErrorCode::Internal, "projection broke"));
    return platform::Status();
  };
  std::vector<relaySyncEvent> batch;
  for (const auto& e : a) batch.push_back(chainEntryEvent(e));
  clearTables();
  relaySyncApplySummary s;
  auto st = applyRelaySyncEvents(app_, dbTestContext(), batch, {"peer", ""}, s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("projection broke"), std::string::npos) << st.error().message();
  EXPECT_EQ(q("SELECT string_agg(revision::text, ',' ORDER BY revision) FROM system_chain_entries"), "1,2,3");
  EXPECT_EQ(q("SELECT count(*) FROM relay_sync_events WHERE applied_at IS NOT NULL"), "3");
  EXPECT_EQ(s.LastEventID, batch[2].EventID);
  // The next delivery goes on from there once the projection works.
  app_.chain->registryProjection = nullptr;
  s = apply({batch.begin() + 3, batch.end()});
  EXPECT_EQ(s.Projected, 2);
  EXPECT_EQ(q("SELECT count(*) FROM system_chain_entries"), "5");
}

// A transfer is told to be in place by the digest of its certificate's text as
// the database writes the stored document out: the text rendered here is the
// database's own for the documents certificates are made of, and a number the
// database would write otherwise gives no text (the transfer then goes its
// whole way).
TEST_F(SyncLogDbTest, TheDocumentTextIsTheOneTheDatabaseWritesOut) {
  const std::vector<std::string> same = {
      R"({"b":1,"a":[true,false,null,"x\"y\\z\n\t\r\b\f\u0001\u001f é/"],"aa":{"kk":12345678901234567890123,"k":-0.50}})",
      R"({"round_id":"r","votes":[{"peer_id":"p","signature":"s"},{}],"ledger_height":7,"amount_units":"10"})",
      R"({"bb":{},"ab":[],"a":"","b":[[1,2],{"c":0.001}],"ba":-3})", R"([1,"two",{"three":3}])",
      R"("alone")"};
  auto conn = app_.hotPool()->acquire(dbTestContext());
  ASSERT_TRUE(conn) << conn.error().message();
  for (const std::string& doc : same) {
    auto parsed = platform::json::parse(doc);
    ASSERT_TRUE(parsed) << doc;
    auto rows = conn->query(dbTestContext(), "SELECT $1::jsonb::text", {doc});
    ASSERT_TRUE(rows && rows->size() == 1) << doc;
    EXPECT_EQ(jsonbDocumentText(*parsed).value_or("none"), std::string((*rows)[0].text(0))) << doc;
  }
  for (const char* doc : {R"({"a":1e5})", R"({"a":-0})", R"({"a":-0.00})", R"({"a":1.5E-3})"}) {
    auto parsed = platform::json::parse(doc);
    ASSERT_TRUE(parsed) << doc;
    EXPECT_FALSE(jsonbDocumentText(*parsed)) << doc;
  }
}

}  // namespace
}  // namespace meshd::replication
