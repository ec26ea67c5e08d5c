/*
 * Drives stage records with chosen instants and compares the resulting header texts and JSON with
 * exact values. Where a figure matters, the test passes offsets from one fixed instant to the
 * methods that take the time as an argument, so the speed of the machine cannot change it. The
 * calls that read the real clock are checked for results that do not depend on elapsed time.
 * Rounding and grouping are tested first, since the expected texts of the header and payload tests
 * rest on them.
 */
#include "meshd/frame/stage_timings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>

#include "meshd/frame/fake_writer_test_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::frame {
namespace {

using platform::http::Headers;
using platform::json::Json;
using test_support::FakeWriter;
using us = std::chrono::microseconds;

// A fixed point on the steady clock's scale; the figures depend on differences from it, not on the
// point itself.
const Instant t0 = Instant{} + std::chrono::hours(1);

std::string compactText(const Json& v) {
  auto s = platform::json::dump(v);
  // A non-fatal check, because ASSERT_TRUE cannot be used in a function that returns a value. On
  // failure the empty text is returned instead of reading a missing result.
  EXPECT_TRUE(s);
  return s ? *s : std::string();
}

TEST(RoundTimingMS, TwoDecimalsHalvesAwayFromZero) {
  struct Case {
    double in, want;
  } cases[] = {
      {0, 0},        {0.125, 0.13}, {-0.125, -0.13},      {2.344, 2.34},
      {2.346, 2.35}, {12.3, 12.3},  {1234.5678, 1234.57},
  };
  // 0.125 and -0.125 are exact in binary, so they are true ties: rounding to even would give 0.12.
  // The other cases are compared with a small tolerance because most two-decimal values have no
  // exact binary form.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(roundTimingMS(c.in), c.want) << c.in;
}

TEST(RoundTimingMS, ElapsedIsWholeMicroseconds) {
  // 1999 ns would give 0.002 if the clock difference were rounded instead of cut.
  EXPECT_DOUBLE_EQ(timingMSBetween(t0, t0 + std::chrono::nanoseconds(1999)), 0.001);
  EXPECT_DOUBLE_EQ(timingMSBetween(t0, t0 + us(12345)), 12.345);
}

TEST(TimingStageGroup, RulesInOrder) {
  // Names that fit two rules pin their order, such as "db_wait_pool" and "snapshot_cache_hit".
  // "SYNC_CACHE_LOOKUP" reaches the list of known names after lowering, while
  // "sync_cache_join_hit_late" is not in it and has to go through the rules. The long name has 79
  // characters, more than the 64-byte stack buffer, so it covers the heap path.
  struct Case {
    std::string_view name;
    std::optional<std::string_view> group;
  } cases[] = {
      {"parse", "parse"},
      {"decode_body", "parse"},
      {"  PARSE_items ", "parse"},
      {"client_preflight", "auth"},
      {"auth_check", "auth"},
      {"replay_guard", "auth"},
      {"cache_probe", "cache"},
      {"db_wait_pool", "db_wait"},  // the wait rule comes before the db_ rule
      {"conn_acquire", "db_wait"},
      {"db_lookup", "db_query"},
      {"wallet_tx_apply", "db_query"},
      {"nonce_consume", "db_query"},
      {"network_config", "db_query"},
      {"verify_mldsa", "pq"},
      {"pq", "pq"},
      {"cert_validate", "pq"},
      {"fetch_sync_status", "snapshot"},
      {"readiness", "snapshot"},
      {"build_snapshot", "snapshot"},
      {"serialize", "serialize"},
      {"response", "serialize"},
      {" Response ", "serialize"},
      {"snapshot_cache_hit", "cache"},  // the cache rule comes before the snapshot rule
      {"SYNC_CACHE_LOOKUP", "cache"},
      {"sync_cache_bypass", "cache"},
      {"sync_cache_join_hit_late", "cache"},
      {std::string_view("Decode_Body_Of_A_Stage_Name_Longer_Than_Any_Stage_Mark_Seen_So_Far_In_This_Node"),
       "parse"},
      {"apply", std::nullopt},
      {"forward", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(timingStageGroup(c.name), c.group) << c.name;
}

TEST(StageTimings, FinishedRecordWritesTheHeaderSet) {
  stageTimings t(t0);
  t.markAt("parse", t0 + us(410));
  // The closing stage runs from 410 to 460 µs, hence 0.05. The headers are written 10 µs later,
  // which makes the handler time 0.47 and leaves 0.01 missing.
  t.finishAt("response", t0 + us(460));
  Headers h;
  // Set beforehand to show that the record does not overwrite a header it has no value for.
  h.set("X-Meshd-Route-State", "active");
  h.set("X-Meshd-Queue-Ms", "3.21");
  t.writeHeaderAt(h, t0 + us(470));

  // "parse" appears twice: first as the marked stage, then as the group sum. The total stands
  // between the stages and the groups because finishing appends it to the stage texts.
  EXPECT_EQ(h.get("X-Meshd-Stages"),
            "parse=0.41,response=0.05,total=0.46,parse=0.41,auth=0.00,cache=0.00,db_wait=0.00,db_query=0.00,"
            "pq=0.00,snapshot=0.00,serialize=0.05,handler=0.47,sql_count=0,pq_count=0");
  EXPECT_EQ(h.get("X-Meshd-Handler-Ms"), "0.47");
  EXPECT_EQ(h.get("X-Meshd-Stage-Sum-Ms"), "0.46");
  EXPECT_EQ(h.get("X-Meshd-Missing-Ms"), "0.01");
  EXPECT_EQ(h.get("X-Meshd-Queue-Ms"), "3.21");  // a value already there stays
  EXPECT_EQ(h.get("X-Meshd-DB-Pool-Wait-Ms"), "0.00");
  EXPECT_EQ(h.get("X-Meshd-Response-Write-Ms"), "0.00");
  EXPECT_EQ(h.get("X-Meshd-Route-State"), "active");  // the record has no route state
  for (auto name : {"X-Meshd-Fast-Path", "X-Meshd-Materializer-Lag-Ms", "X-Meshd-Fast-Path-Reason",
                    "X-Meshd-DB-Ms", "X-Meshd-DB-Issue-Fast-Ms", "X-Meshd-Pool-Class", "X-Meshd-SQL-Count",
                    "X-Meshd-PQ-Count", "X-Meshd-SQL-Rows", "X-Meshd-PQ-Cache", "X-Relay-Cache"}) {
    // Empty texts and zero counts must leave the header out altogether, not write it as empty or
    // "0".
    EXPECT_FALSE(h.has(name)) << name;
  }
  EXPECT_DOUBLE_EQ(t.totalMS(), 0.46);
  // Two entries, since the total is a text and not a stage.
  ASSERT_EQ(t.entries().size(), 2u);
  EXPECT_DOUBLE_EQ(t.entries()[1].DurationMS, 0.05);
  EXPECT_DOUBLE_EQ(t.entries()[1].SinceStartMS, 0.46);
}

TEST(StageTimings, NoMarksWritesNothing) {
  stageTimings t(t0);
  // Fills the fast-path fields and counters without marking a stage. Even then nothing is written,
  // not even the "0.00" defaults.
  t.markNamedFastPath("x", 1, 1, 1);
  Headers h;
  t.writeHeaderAt(h, t0 + us(100));
  EXPECT_TRUE(h.empty());

  FakeWriter w;
  // The same through the call that reads the real clock; the early return makes the time
  // irrelevant.
  t.writeHeader(w);
  EXPECT_TRUE(w.headers().empty());
}

TEST(StageTimings, FinishOnceMarksAfterStillRecord) {
  stageTimings t(t0);
  t.finishAt("response", t0 + us(1000));
  // Must be ignored completely: no text, no entry, no new total.
  t.finishAt("response", t0 + us(2000));
  EXPECT_EQ(t.stageTexts(), (std::vector<std::string>{"response=1.00", "total=1.00"}));
  EXPECT_EQ(t.entries().size(), 1u);
  EXPECT_TRUE(t.finished());
  t.markAt("late", t0 + us(2500));
  // Runs from 1000 to 2500 µs. Had the ignored finish moved the last mark to 2000, this would be
  // 0.50.
  EXPECT_EQ(t.stageTexts().back(), "late=1.50");
  EXPECT_DOUBLE_EQ(t.totalMS(), 1.0);
}

TEST(StageTimings, GroupSumsAndCountersInTheStagesHeader) {
  stageTimings t(t0);
  t.markAt("db_wait_pool", t0 + us(1000));
  t.markAt("db_lookup", t0 + us(3000));
  t.markAt("verify_mldsa", t0 + us(3500));
  t.markAt("cache_probe", t0 + us(3750));
  // A stage without a group: the group sums add up to 3.75 while the stage sum is 4.00. With the
  // handler at 5.00, 1.00 is missing.
  t.markAt("apply", t0 + us(4000));
  t.addSQL(2, 3);
  // Calls add up: 2 + 1 statements and 3 + 4 rows.
  t.addSQL(1, 4);
  t.PQCount = 2;
  t.PQCache = "hit";
  t.setCacheStatus("  miss ");
  t.setPoolClass(" sync ");
  t.RouteState = "long-poll";
  Headers h;
  h.set("X-Meshd-Route-State", "active");
  t.writeHeaderAt(h, t0 + us(5000));
  // The record was never finished, so there is no "total" item between the stages and the groups.
  EXPECT_EQ(
      h.get("X-Meshd-Stages"),
      "db_wait_pool=1.00,db_lookup=2.00,verify_mldsa=0.50,cache_probe=0.25,apply=0.25,parse=0.00,auth=0.00,"
      "cache=0.25,db_wait=1.00,db_query=2.00,pq=0.50,snapshot=0.00,serialize=0.00,handler=5.00,sql_count=3,"
      "pq_count=2,cache_status=miss");
  EXPECT_EQ(h.get("X-Meshd-SQL-Count"), "3");
  EXPECT_EQ(h.get("X-Meshd-SQL-Rows"), "7");
  EXPECT_EQ(h.get("X-Meshd-PQ-Count"), "2");
  EXPECT_EQ(h.get("X-Meshd-PQ-Cache"), "hit");
  EXPECT_EQ(h.get("X-Relay-Cache"), "miss");
  EXPECT_EQ(h.get("X-Meshd-Pool-Class"), "sync");
  // A route state set on the record replaces the "active" put there before.
  EXPECT_EQ(h.get("X-Meshd-Route-State"), "long-poll");
  EXPECT_EQ(h.get("X-Meshd-Stage-Sum-Ms"), "4.00");
  EXPECT_EQ(h.get("X-Meshd-Missing-Ms"), "1.00");
  // Header names are case-insensitive; the items are written in this order.
  std::vector<std::string> order;
  for (const auto& f : h) order.push_back(f.name);
  // A name that is not found gets the position past the end, so the comparisons below mean
  // something only because the checks above have shown the three headers to be present.
  auto pos = [&](std::string_view n) {
    return std::find_if(order.begin(), order.end(),
                        [&](const std::string& s) { return platform::http::iequals(s, n); }) -
           order.begin();
  };
  EXPECT_LT(pos("X-Meshd-SQL-Count"), pos("X-Meshd-PQ-Count"));
  EXPECT_LT(pos("X-Meshd-PQ-Count"), pos("X-Meshd-SQL-Rows"));
}

TEST(StageTimings, FastPathHeaders) {
  // Declared before the cases because their functions hold references to these, and the records
  // read them when the headers are written.
  std::atomic<int64_t> lag{2500};
  std::atomic<int64_t> negativeLag{-40};
  struct Case {
    std::string label;
    std::function<void(stageTimings&)> set;
    std::map<std::string, std::string> want;  // "" means absent
  } cases[] = {
      {"named blank, no db time",
       [](stageTimings& t) { t.markNamedFastPath("  ", 1, 2, 0); },
       {{"X-Meshd-Fast-Path", "read_nonce_fast"},
        {"X-Meshd-Route-State", "fast-read-nonce-v1"},
        {"X-Meshd-Materializer-Lag-Ms", "0.00"},
        {"X-Meshd-DB-Ms", ""},
        {"X-Meshd-DB-Issue-Fast-Ms", ""},
        {"X-Meshd-SQL-Count", "1"},
        {"X-Meshd-SQL-Rows", "2"}}},
      {"named replaces sql figures, db time rounded",
       [&](stageTimings& t) {
         // Counted first so that the replacement is visible: the header shows 1 statement, not 11,
         // and the row header disappears because the new count is 0.
         t.addSQL(10, 10);
         t.setMaterializerLagSource(&lag);
         t.markNamedFastPath(" read_nonce_hot ", 1, 0, 1.234);
       },
       {{"X-Meshd-Fast-Path", "read_nonce_hot"},
        {"X-Meshd-Materializer-Lag-Ms", "2.50"},
        {"X-Meshd-DB-Ms", "1.23"},
        {"X-Meshd-DB-Issue-Fast-Ms", "1.23"},
        {"X-Meshd-SQL-Count", "1"},
        {"X-Meshd-SQL-Rows", ""}}},
      {"fallback",
       [&](stageTimings& t) {
         // A lag of -40 µs has to appear as "0.00", not as a negative figure.
         t.setMaterializerLagSource(&negativeLag);
         t.markFastPathFallback("  no_row \n");
       },
       {{"X-Meshd-Fast-Path", "fallback"},
        {"X-Meshd-Fast-Path-Reason", "no_row"},
        {"X-Meshd-Materializer-Lag-Ms", "0.00"}}},
      {"disabled",
       [](stageTimings& t) { t.markFastPathDisabled(); },
       {{"X-Meshd-Fast-Path", "disabled"}, {"X-Meshd-Fast-Path-Reason", "feature_flag_disabled"}}},
      {"flag only",
       [](stageTimings& t) { t.FastPath = true; },
       {{"X-Meshd-Fast-Path", "1"},
        {"X-Meshd-Fast-Path-Reason", ""},
        {"X-Meshd-Materializer-Lag-Ms", "0.00"}}},
      {"none",
       [](stageTimings&) {},
       {{"X-Meshd-Fast-Path", ""}, {"X-Meshd-Materializer-Lag-Ms", ""}, {"X-Meshd-Route-State", ""}}},
  };
  for (const auto& c : cases) {
    stageTimings t(t0);
    // Without a mark the writer would return early and no case would see a header.
    t.markAt("parse", t0 + us(100));
    // Runs after the mark; the order does not matter, as the fields are read when the headers are
    // written.
    c.set(t);
    Headers h;
    t.writeHeaderAt(h, t0 + us(200));
    for (const auto& [name, value] : c.want) {
      // Checked by presence, so a header written with an empty value would fail here too.
      if (value.empty()) {
        EXPECT_FALSE(h.has(name)) << c.label << ": " << name;
      } else {
        EXPECT_EQ(h.get(name), value) << c.label << ": " << name;
      }
    }
  }
}

TEST(StageTimings, MissingNeverBelowZero) {
  // Each 5 µs stage rounds up to 0.01 while the 15 µs handler rounds to 0.02.
  stageTimings t(t0);
  t.markAt("a", t0 + us(5));
  t.markAt("b", t0 + us(10));
  t.markAt("c", t0 + us(15));
  Headers h;
  t.writeHeaderAt(h, t0 + us(15));
  // The three stages give 0.01 each and the handler 0.015, rounded to 0.02, so the plain
  // difference would be -0.01.
  EXPECT_EQ(h.get("X-Meshd-Stage-Sum-Ms"), "0.03");
  EXPECT_EQ(h.get("X-Meshd-Handler-Ms"), "0.02");
  EXPECT_EQ(h.get("X-Meshd-Missing-Ms"), "0.00");
  // A minimum of 0 asks for no fillers. The payload cuts its own difference at zero, separately
  // from the header.
  Json p = t.responsePayloadAt(0, t0 + us(15));
  EXPECT_EQ(compactText(*p.find("missing_ms")), "0");
}

TEST(StageTimings, ResponsePayloadPadsWithFillers) {
  stageTimings t(t0);
  t.markAt("parse", t0 + us(1250));
  t.finishAt("response", t0 + us(2000));
  // The instant of 9000 µs has no effect because the finished total of 2 is used. The fillers
  // carry that total as their time since the start. The outer object comes out with sorted keys,
  // while each stage is a record and keeps its field order.
  EXPECT_EQ(compactText(t.responsePayloadAt(5, t0 + us(9000))),
            R"({"actual_stage_count":2,"missing_ms":0,"schema":"orvek.relay.timings.v1","stage_count":5,)"
            R"("stage_sum_ms":2,"stages":[{"name":"parse","duration_ms":1.25,"since_start_ms":1.25},)"
            R"({"name":"response","duration_ms":0.75,"since_start_ms":2},)"
            R"({"name":"not_reached_1","duration_ms":0,"since_start_ms":2,"status":"not_reached"},)"
            R"({"name":"not_reached_2","duration_ms":0,"since_start_ms":2,"status":"not_reached"},)"
            R"({"name":"not_reached_3","duration_ms":0,"since_start_ms":2,"status":"not_reached"}],)"
            R"("total_ms":2})");

  // Unfinished: the total is the time so far; more marks than the minimum are all listed.
  stageTimings open(t0);
  // Six stages of 1 ms each: the sum is 6, the time so far is 7.5, and 1.5 is missing.
  for (int i = 1; i <= 6; ++i) open.markAt("s" + std::to_string(i), t0 + us(1000 * i));
  Json p = open.responsePayloadAt(5, t0 + us(7500));
  EXPECT_EQ(compactText(*p.find("total_ms")), "7.5");
  EXPECT_EQ(compactText(*p.find("missing_ms")), "1.5");
  EXPECT_EQ(compactText(*p.find("stage_count")), "6");
  EXPECT_EQ(compactText(*p.find("actual_stage_count")), "6");
}

TEST(StageTimings, WithStageTimings) {
  stageTimings t(t0);
  t.finishAt("response", t0 + us(1000));
  // Can be compared with later payloads because the record is finished, so its total no longer
  // depends on the clock.
  const std::string own = compactText(t.responsePayload(5));

  Json fromNull = withStageTimings(Json(), &t);
  ASSERT_TRUE(fromNull.is_object());
  EXPECT_EQ(compactText(*fromNull.find("timings")), own);
  EXPECT_EQ(fromNull.size(), 1u);

  Json forwarded = Json::obj({{"ok", true}, {"timings", Json::obj({{"peer", 1}})}});
  Json out = withStageTimings(forwarded, &t);
  EXPECT_EQ(compactText(*out.find("upstream_timings")), R"({"peer":1})");
  EXPECT_EQ(compactText(*out.find("timings")), own);
  // A second pass keeps the latest forwarded figures only.
  Json again = withStageTimings(out, &t);
  // The payload of the first pass moves to "upstream_timings" and replaces the peer's figures
  // there, so repeated passes do not nest.
  EXPECT_EQ(compactText(*again.find("upstream_timings")), own);

  Json unchanged = withStageTimings(forwarded, nullptr);
  // Without a record even the existing "timings" stays where it is.
  EXPECT_EQ(unchanged, forwarded);

  Json record = withStageTimings(Json::rec({{"z", 1}, {"a", 2}}), &t);
  ASSERT_TRUE(record.is_record());
  ASSERT_EQ(record.size(), 3u);
  // "z" before "a" shows that a record keeps its insertion order, with "timings" added at the end.
  EXPECT_EQ(record.as_record().fields[0].first, "z");
  EXPECT_EQ(record.as_record().fields[2].first, "timings");
}

TEST(StageTimings, WriteJSONWithTimingsAddsTheBodyOnly) {
  const Instant start = std::chrono::steady_clock::now();
  stageTimings t(start);
  t.mark("parse");
  FakeWriter w;
  writeJSONWithTimings(w, 201, Json::obj({{"ok", true}}), start, &t);
  EXPECT_EQ(w.status(), 201);
  // writeHeader() was not called, and the body writer must not add timing headers by itself.
  EXPECT_FALSE(w.sent.has("X-Meshd-Stages"));
  auto body = platform::json::parse(w.body);
  ASSERT_TRUE(body) << w.body;
  const Json* timings = body->find("timings");
  ASSERT_TRUE(timings && timings->is_object()) << w.body;
  EXPECT_EQ(timings->find("schema")->as_string(), "orvek.relay.timings.v1");
  // One marked stage and four fillers make up the minimum of 5, while the actual count below stays
  // 1.
  EXPECT_EQ(timings->find("stages")->size(), 5u);
  EXPECT_EQ(timings->find("actual_stage_count")->as_number_text(), "1");
}

}  // namespace
}  // namespace meshd::frame
