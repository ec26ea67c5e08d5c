// Outbound peer calls of an App over a real database, against a scripted fake
// peer: circuits, the queue and circuit tables, the node's identity and peer
// signature, answer limits, retry times and slot waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "lattix/qor_pq_bridge.h"
#include "meshd/chain/state.h"
#include "meshd/frame/app.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/traffic/outbound/outbound.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/traffic/state.h"
#include "meshd/traffic/traffic.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"
#include "platform/http/test_util.h"
#include "support/fake_peer.h"

namespace meshd_test {
namespace {

using namespace std::chrono_literals;
using meshd::traffic::doRelayOutbound;
using meshd::traffic::relayOutboundRequest;
using meshd::traffic::relayOutboundResult;
using platform::http::testing::Gate;
namespace db = platform::db;
namespace traffic = meshd::traffic;
namespace frame = meshd::frame;

// SetUp unsets these before each test, so the limits and delays that the tests expect, such as 60
// s for an open circuit and 500 ms before a retry, don't depend on the shell that runs them. A new
// setting that changes how calls are counted, delayed or recorded belongs in this list too.
const char* const kClearedEnv[] = {
    "RELAY_TRAFFIC_MAX_GLOBAL_INFLIGHT",
    "RELAY_TRAFFIC_MAX_PER_PEER",
    "RELAY_TRAFFIC_MAX_EVENTS_PULL",
    "RELAY_TRAFFIC_MAX_EVENTS_WAKEUP",
    "RELAY_TRAFFIC_MAX_CHECKSUMS",
    "RELAY_TRAFFIC_MAX_TRANSFER_FORWARD",
    "RELAY_TRAFFIC_CIRCUIT_OPEN_AFTER",
    "RELAY_TRAFFIC_CIRCUIT_OPEN_DURATION",
    "RELAY_TRAFFIC_HTTP_TIMEOUT",
    "RELAY_TRAFFIC_RETRY_BASE_DELAY",
    "RELAY_OUTBOUND_QUEUE_TRACE_ALL",
    "APP_URL",
    "LOCAL_URL",
    "RELAY_NODE_NAME",
};
// The identity test derives the origin and node ID it expects from this constant, so it must stay
// the value that SetUp puts in RELAY_PUBLIC_URL.
constexpr const char* kSelfURL = "http://relay-self.test:9000";

// One row of relay_outbound_queue. The optional fields are the columns that may be NULL, and
// several tests check just that. attempt starts at -1, because 0 is a real value here: a call that
// never got its slot has it.
struct QueueRow {
  std::string queueKey, requestClass, routeGroup, method, path, payloadHash, status;
  std::optional<std::string> idempotencyKey, lastError;
  int32_t attempt = -1;
  std::optional<double> nextInSeconds;  // next_attempt_at - now()
  // The absolute time, for comparing with clock readings taken around the call. nextInSeconds
  // shrinks with every moment between the write and the query, so the tests use it only to see
  // whether a time is set.
  std::optional<double> nextEpoch;
  std::optional<int32_t> lastHTTPStatus;
};

// One row of relay_peer_circuit_state, which is looked up by target and route group. The three
// open fields are read from the one column opened_until, so they are either all set or all empty.
struct CircuitRow {
  int32_t failures = -1;
  std::optional<double> openInSeconds;
  std::optional<double> openEpoch;
  std::optional<std::string> openText;  // RFC 3339, whole seconds
  std::optional<int32_t> lastHTTPStatus;
  std::optional<std::string> lastError;
};

// Formats a time as an HTTP date for Retry-After. For example, 784111777 s after the epoch is day
// 9075 plus 31777 s, which gives "Sun, 06 Nov 1994 08:49:37 GMT". The names come from the tables
// below, so the locale has no say. Fractions of a second are dropped, so the date can lie up to a
// second before t.
std::string imfDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  // c_encoding counts weekdays from Sunday as 0, which is the order of kDays. Months count from 1,
  // hence the -1 for kMonths.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday(day).c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// Seconds since the epoch on the clock the calls stamp their times from.
double epochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A time that a call stamped as its own reading of the clock plus a delay lies
// within that delay of the readings taken just before and after the call (to the
// microsecond that the database keeps). Compared with a reading taken later, it
// would be off by however long the test took to look.
void expectStampedWithin(const std::optional<double>& stamped, double before, double after, double delay) {
  // A failed ASSERT returns from this helper only. That keeps the lines below from reading an
  // empty optional, while the calling test goes on.
  ASSERT_TRUE(stamped.has_value());
  // With a delay of 0.5 and a call between 100.000 and 100.020, stamps from 100.499 to 100.521
  // pass.
  EXPECT_GE(*stamped, before + delay - 1e-3);
  EXPECT_LE(*stamped, after + delay + 1e-3);
}

// Fixture for tests that share one database and one node key but get an App and a reading pool of
// their own. Rows are not cleared between tests, so a test picks out its own by the target of its
// fake peer, and often by the body it sent.
class OutboundCalls : public ::testing::Test {
 protected:
  // Runs once, before the first test. If there is no database the message is kept in setupError_
  // for SetUp to report, and the function returns before keyDir_ is set, which is why the teardown
  // checks that pointer.
  static void SetUpTestSuite() {
    auto url = db::testing::freshDatabase("outbound");
    if (!url) {
      setupError_ = new std::string(url.error().message());
      return;
    }
    dbURL_ = new std::string(*url);
    // The process ID in the name keeps test processes that run at the same time out of each
    // other's key directory.
    keyDir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("meshd-outbound-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*keyDir_);
    // A fixed seed (0xa0, 0xa1, 0xa2 and so on) gives the same key in every run. The PEM file that
    // the App loads and publicKey_, which the tests verify with, must come from this one seed, or
    // no signature would match.
    platform::crypto::Bytes seed(QOR_PQ_MLDSA65_SEED_BYTES);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xa0 + i);
    keyPath_ = new std::string((*keyDir_ / "node.pem").string());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any App can read it.
    std::ofstream(*keyPath_) << *traffic::encodeNodeKeyPEM(seed);
    publicKey_ = new platform::crypto::Bytes(traffic::nodeKeyFromSeed(seed)->publicKey);
  }
  static void TearDownTestSuite() {
    if (keyDir_) std::filesystem::remove_all(*keyDir_);
  }

  void SetUp() override {
    // The message after << is evaluated only when the check fails, so a null setupError_ is never
    // dereferenced. A fatal failure in SetUp also makes GoogleTest skip the test body, which would
    // otherwise run without an App.
    ASSERT_EQ(setupError_, nullptr) << *setupError_;
    for (auto k : kClearedEnv) env_.unset(k);
    env_.set("RELAY_PUBLIC_URL", kSelfURL);
    env_.set(std::string(traffic::kNodeKeyFileEnv), *keyPath_);
    // Comes after the environment is prepared, because the App has to find the node key file and
    // the public URL of this test.
    app_ = newApp();
    // The tests read through a pool of their own, so looking at rows never takes a connection from
    // the App under test.
    auto reader = db::Pool::create(*dbURL_);
    ASSERT_TRUE(reader) << reader.error().message();
    reader_ = std::move(*reader);
  }

  // Builds an App with just the parts an outbound call needs: pool, chain state and traffic state.
  // The pool goes in first, since the chain state is made from the App itself. GoogleTest allows
  // ASSERT only in functions that return void, so a failed pool is reported with EXPECT and the
  // App is returned without one.
  static std::unique_ptr<frame::App> newApp() {
    auto app = std::make_unique<frame::App>();
    auto pool = db::Pool::create(*dbURL_);
    EXPECT_TRUE(pool) << pool.error().message();
    if (pool) app->pool = std::move(*pool);
    app->chain = meshd::chain::newState(*app);
    app->traffic = traffic::newState(app->cfg);
    return app;
  }

  // The default context is built anew for each call, so its 20 s start when the call does. The
  // function blocks until the call has ended; tests that need two calls at once run it through
  // std::async.
  relayOutboundResult call(relayOutboundRequest req,
                           platform::Context ctx = platform::Context().with_timeout(20s)) {
    return doRelayOutbound(app_.get(), ctx, req);
  }

  // Uses the same function as the calls to turn a URL into a target, so the tests look rows up
  // under the key they were written with.
  static std::string targetOf(const FakePeer& peer) {
    return traffic::relayOutboundTarget(peer.baseURL()).target;
  }

  // Reads the queue rows of one target, the least recently updated first. extraWhere is pasted
  // into the SQL and its parameters follow the target, so they are numbered from $2. An error also
  // gives an empty list, but it has failed the test by then, so an expected empty list can't hide
  // it.
  std::vector<QueueRow> queueRows(const std::string& target, std::string_view extraWhere = "",
                                  const std::vector<db::Param>& extra = {}) {
    std::vector<QueueRow> out;
    auto conn = reader_.acquire(platform::Context().with_timeout(10s));
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return out;
    std::vector<db::Param> params{target};
    params.insert(params.end(), extra.begin(), extra.end());
    auto rows = conn->query(
        platform::Context().with_timeout(10s),
        "SELECT queue_key, request_class, route_group, method, path, idempotency_key, payload_hash, status,"
        " attempt, EXTRACT(EPOCH FROM (next_attempt_at - now()))::float8,"
        " EXTRACT(EPOCH FROM next_attempt_at)::float8, last_http_status, last_error"
        " FROM relay_outbound_queue WHERE target_base_url = $1 " +
            std::string(extraWhere) + " ORDER BY updated_at, queue_key",
        params);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    for (auto r : *rows) {
      // The indexes follow the SELECT list, from 0 for queue_key to 12 for last_error. A column
      // added in the middle shifts all those after it.
      QueueRow q;
      q.queueKey = *r.get<std::string>(0);
      q.requestClass = *r.get<std::string>(1);
      q.routeGroup = *r.get<std::string>(2);
      q.method = *r.get<std::string>(3);
      q.path = *r.get<std::string>(4);
      q.idempotencyKey = *r.get<std::optional<std::string>>(5);
      q.payloadHash = *r.get<std::string>(6);
      q.status = *r.get<std::string>(7);
      q.attempt = *r.get<int32_t>(8);
      q.nextInSeconds = *r.get<std::optional<double>>(9);
      q.nextEpoch = *r.get<std::optional<double>>(10);
      q.lastHTTPStatus = *r.get<std::optional<int32_t>>(11);
      q.lastError = *r.get<std::optional<std::string>>(12);
      out.push_back(std::move(q));
    }
    return out;
  }

  // Finds a call's row by the hash of its body, which is why the tests give calls bodies such as
  // "hold" and "recorded" to tell them apart. Two rows for one body fail the test, since repeated
  // calls are expected to share a row.
  std::optional<QueueRow> queueRowForBody(const std::string& target, std::string_view body) {
    auto rows = queueRows(target, "AND payload_hash = $2", {traffic::relayBytesHash(body)});
    EXPECT_LE(rows.size(), 1u);
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }

  // Gives nullopt when the group has no row, which is a result some tests expect. A failed query
  // gives nullopt as well, but marks the test as failed.
  std::optional<CircuitRow> circuitRow(const std::string& target, const std::string& group) {
    auto conn = reader_.acquire(platform::Context().with_timeout(10s));
    EXPECT_TRUE(conn);
    if (!conn) return std::nullopt;
    // The to_char pattern has to give the same text as the time in the "outbound circuit open"
    // error, in UTC and whole seconds, because a test compares that message word for word.
    auto rows = conn->query(platform::Context().with_timeout(10s),
                            "SELECT consecutive_failures, EXTRACT(EPOCH FROM (opened_until - now()))::float8,"
                            " EXTRACT(EPOCH FROM opened_until)::float8,"
                            " to_char(opened_until AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'),"
                            " last_http_status, last_error"
                            " FROM relay_peer_circuit_state WHERE target_base_url = $1 AND route_group = $2",
                            {target, group});
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows || rows->empty()) return std::nullopt;
    auto r = (*rows)[0];
    CircuitRow c;
    c.failures = *r.get<int32_t>(0);
    c.openInSeconds = *r.get<std::optional<double>>(1);
    c.openEpoch = *r.get<std::optional<double>>(2);
    c.openText = *r.get<std::optional<std::string>>(3);
    c.lastHTTPStatus = *r.get<std::optional<int32_t>>(4);
    c.lastError = *r.get<std::optional<std::string>>(5);
    return c;
  }

  // Counts the rows of both tables, circuits included, over all targets. Comparing the total
  // before and after a call shows that nothing was written, whatever key it might have been
  // written under.
  int64_t totalQueueRows() {
    auto conn = reader_.acquire(platform::Context().with_timeout(10s));
    auto rows = conn->query(platform::Context().with_timeout(10s),
                            "SELECT (SELECT count(*) FROM relay_outbound_queue)"
                            " + (SELECT count(*) FROM relay_peer_circuit_state)");
    return *(*rows)[0].get<int64_t>(0);
  }

  // Plain pointers, so that null can mean "not set up", and no destructor runs for them when the
  // process exits.
  static std::string* dbURL_;
  static std::string* setupError_;
  static std::filesystem::path* keyDir_;
  static std::string* keyPath_;
  static platform::crypto::Bytes* publicKey_;

  // Members are destroyed in reverse order, so reader_ and app_ are gone before env_ is. Keep env_
  // first, so that the App never outlives the environment it was given.
  frame::test_support::EnvGuard env_;
  std::unique_ptr<frame::App> app_;
  db::Pool reader_;
};

std::string* OutboundCalls::dbURL_ = nullptr;
std::string* OutboundCalls::setupError_ = nullptr;
std::filesystem::path* OutboundCalls::keyDir_ = nullptr;
std::string* OutboundCalls::keyPath_ = nullptr;
platform::crypto::Bytes* OutboundCalls::publicKey_ = nullptr;

// Builds a scripted answer. The given headers are added behind those a default FakeAnswer holds
// and don't replace them.
FakeAnswer answer(int status, std::string body = "{}",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.insert(a.headers.end(), headers.begin(), headers.end());
  return a;
}

// Failures are counted per target and route group. The default threshold of five opens the
// circuit, and from then on calls are refused locally until the open time has passed.
TEST_F(OutboundCalls, FiveFailuresOpenTheCircuitOfOneRouteGroup) {
  FakePeer peer([](const FakeRequest& r, std::size_t) {
    if (r.path.find("/network/relay/sync/checksum") != std::string::npos) return answer(200, "{\"sum\":1}");
    return answer(503, "{\"error\":\"busy\"}");
  });
  ASSERT_TRUE(peer.started()) << peer.error();
  const std::string target = targetOf(peer);
  // The same request is sent every time, so all six calls share one payload hash and therefore one
  // queue row.
  const relayOutboundRequest pull{
      .Method = "POST", .URL = peer.url("/network/relay/events/pull"), .Body = "{\"since\":4}"};

  double callStart = 0, callEnd = 0;  // around the last call
  for (int i = 1; i <= 5; ++i) {
    // Both readings are overwritten in each round. After the loop they enclose the fifth call, the
    // one that sets the open time and the last retry time.
    callStart = epochSeconds();
    auto r = call(pull);
    callEnd = epochSeconds();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.outcome, "retry_wait");
    EXPECT_EQ(r.body, "{\"error\":\"busy\"}");  // the error body reaches the caller
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), "HTTP 503");
    auto c = circuitRow(target, "events_pull");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->failures, i);
    EXPECT_EQ(c->lastHTTPStatus, 503);
    EXPECT_EQ(c->lastError, "HTTP 503");
    // Failures one to four must leave the circuit closed, and the fifth must open it.
    EXPECT_EQ(c->openEpoch.has_value(), i == 5);
  }
  auto c = circuitRow(target, "events_pull");
  ASSERT_TRUE(c && c->openInSeconds);
  expectStampedWithin(c->openEpoch, callStart, callEnd, 60);  // open for the policy's 60 s
  auto q = queueRowForBody(target, pull.Body);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->status, "retry_wait");
  // Five calls have written this row and attempt is still 1, so it must not be read as the number
  // of calls made.
  EXPECT_EQ(q->attempt, 1);
  EXPECT_EQ(q->lastHTTPStatus, 503);
  ASSERT_TRUE(q->nextInSeconds.has_value());
  expectStampedWithin(q->nextEpoch, callStart, callEnd, 0.5);  // the base delay of 500 ms

  // The sixth call is refused before it reaches the peer.
  auto refused = call(pull);
  // Status 0 together with 0 ms is how a result shows that no HTTP exchange took place.
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.elapsedMS, 0);
  EXPECT_EQ(refused.outcome, "retry_wait");
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->message(),
            fmt::format("outbound circuit open for {}/{} until {}", target, "events_pull", *c->openText));
  EXPECT_EQ(peer.count(), 5u);
  q = queueRowForBody(target, pull.Body);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->status, "retry_wait");
  EXPECT_EQ(q->attempt, 1);  // never lowered
  // The refusal had no answer of its own, so the 503 of the earlier call is cleared and not left
  // beside the new error.
  EXPECT_FALSE(q->lastHTTPStatus.has_value());
  EXPECT_EQ(q->lastError, refused.error->message());
  ASSERT_TRUE(q->nextEpoch.has_value());
  EXPECT_NEAR(*q->nextEpoch, *c->openEpoch, 1e-3);  // next attempt when the circuit closes
  auto after = circuitRow(target, "events_pull");
  // A refusal is no new failure of the peer, so the count stays at 5. The error text and the
  // status are replaced all the same.
  EXPECT_EQ(after->failures, 5);
  EXPECT_FALSE(after->lastHTTPStatus.has_value());
  EXPECT_EQ(after->lastError, refused.error->message());

  // Another group of the same peer still passes; a successful P2 call writes no row.
  auto sums = call({.URL = peer.url("/network/relay/sync/checksums?domain=ledger")});
  EXPECT_EQ(sums.status, 200);
  EXPECT_EQ(sums.outcome, "success");
  EXPECT_FALSE(sums.error.has_value());
  EXPECT_EQ(sums.body, "{\"sum\":1}");
  EXPECT_EQ(peer.count(), 6u);
  EXPECT_TRUE(queueRows(target, "AND route_group = 'checksums'").empty());
  EXPECT_FALSE(circuitRow(target, "checksums").has_value());
}

// Follows one recorded call through its states. With a single slot per peer, a first call keeps
// the second in "queued". Once the gate opens, the peer itself reads the second call's row while
// it handles the request, which is when "running" can be seen.
TEST_F(OutboundCalls, RecordedCallMovesFromQueuedThroughRunningToSuccess) {
  // The App was built in SetUp, so the test relies on this limit being read after that.
  env_.set("RELAY_TRAFFIC_MAX_PER_PEER", "1");
  // Declared before the peer, whose handler refers to it, so it is destroyed after the peer. The
  // same holds for seenMu, the list and peerReader.
  Gate release;
  std::mutex seenMu;
  std::vector<std::pair<std::string, int32_t>> seenWhileRunning;
  const std::string dbURL = *dbURL_;
  auto peerReader = db::Pool::create(dbURL);
  ASSERT_TRUE(peerReader);
  // The handler needs the peer's target, but the peer doesn't exist yet while its handler is being
  // written. The pointer is set right after construction, before the first call is made.
  FakePeer* peerPtr = nullptr;
  FakePeer peer([&](const FakeRequest& r, std::size_t) {
    if (r.body == "hold") {
      release.wait();
      return answer(200);
    }
    // The peer looks at the caller's row through its own connection.
    auto conn = peerReader->acquire(platform::Context().with_timeout(10s));
    if (conn) {
      auto rows = conn->query(platform::Context().with_timeout(10s),
                              "SELECT status, attempt FROM relay_outbound_queue"
                              " WHERE target_base_url = $1 AND payload_hash = $2",
                              {targetOf(*peerPtr), traffic::relayBytesHash(r.body)});
      // A call that isn't recorded has no row and adds nothing to the list. The later size checks,
      // 1, 2 and then 3, rest on this.
      if (rows && rows->size() == 1) {
        // The handler doesn't run on the test's thread, so both sides take the lock to touch the
        // list.
        std::lock_guard lock(seenMu);
        seenWhileRunning.emplace_back(*(*rows)[0].get<std::string>(0), *(*rows)[0].get<int32_t>(1));
      }
    }
    return answer(200, "{\"verified\":true}");
  });
  peerPtr = &peer;
  ASSERT_TRUE(peer.started()) << peer.error();
  const std::string target = targetOf(peer);
  const std::string url = peer.url("/wallet/nonce/verify");

  // A first call holds the peer's only slot.
  auto holder = std::async(std::launch::async, [&] {
    return call({.Method = "POST", .URL = url, .Body = "hold", .RouteGroup = "nonce_verify"});
  });
  // Declared after holder, so if a check ends the test early this opens the gate first. A future
  // from std::async waits for its task when it is destroyed, and the holding call would still be
  // stuck at the gate.
  Gate::OpenOnExit opener{release};
  // Without this wait the second call could take the slot first, and the state "queued" might
  // never be seen.
  ASSERT_TRUE(peer.waitForCount(1));
  const relayOutboundRequest recorded{
      .Method = "POST", .URL = url, .Body = "recorded", .RequestClass = "P1", .RouteGroup = "nonce_verify"};
  auto waiting = std::async(std::launch::async, [&] { return call(recorded); });

  // Waiting for its slot, the recorded call is "queued" with attempt 0.
  std::optional<QueueRow> queued;
  // Polls for about 10 s at most (400 times 25 ms, plus the queries), because the second call
  // writes its row on another thread at a time the test can't know.
  for (int i = 0; i < 400 && !queued; ++i) {
    queued = queueRowForBody(target, "recorded");
    if (!queued) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->status, "queued");
  EXPECT_EQ(queued->attempt, 0);
  EXPECT_EQ(peer.count(), 1u);
  release.open();

  auto held = holder.get();
  EXPECT_EQ(held.outcome, "success");
  auto done = waiting.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.outcome, "success");
  EXPECT_FALSE(done.error.has_value());
  {
    std::lock_guard lock(seenMu);
    ASSERT_EQ(seenWhileRunning.size(), 1u);
    EXPECT_EQ(seenWhileRunning[0], (std::pair<std::string, int32_t>("running", 1)));
  }
  auto row = queueRowForBody(target, "recorded");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, "success");
  EXPECT_EQ(row->attempt, 1);
  EXPECT_EQ(row->lastHTTPStatus, 200);
  EXPECT_FALSE(row->lastError.has_value());
  EXPECT_FALSE(row->nextInSeconds.has_value());
  EXPECT_EQ(row->requestClass, "P1");
  EXPECT_EQ(row->routeGroup, "nonce_verify");
  EXPECT_EQ(row->method, "POST");
  EXPECT_EQ(row->path, "/wallet/nonce/verify");
  // Computed with SHA-256 directly and not with relayBytesHash, so a change of the hash that is
  // stored shows up here.
  EXPECT_EQ(row->payloadHash, platform::crypto::sha256Hex("recorded"));
  ASSERT_TRUE(row->idempotencyKey.has_value());
  EXPECT_TRUE(row->idempotencyKey->starts_with("outbound_")) << *row->idempotencyKey;
  EXPECT_TRUE(row->queueKey.starts_with("outbound_queue_")) << row->queueKey;
  // The holding call was P2 on a group that is not recorded.
  EXPECT_FALSE(queueRowForBody(target, "hold").has_value());
  // The successful recorded call mirrors its circuit too.
  auto circuit = circuitRow(target, "nonce_verify");
  ASSERT_TRUE(circuit.has_value());
  EXPECT_EQ(circuit->failures, 0);
  EXPECT_EQ(circuit->lastHTTPStatus, 200);

  // The same call again: the same row, still attempt 1.
  auto again = call(recorded);
  EXPECT_EQ(again.outcome, "success");
  auto rows = queueRows(target);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].queueKey, row->queueKey);
  EXPECT_EQ(rows[0].attempt, 1);
  EXPECT_EQ(rows[0].status, "success");
  {
    std::lock_guard lock(seenMu);
    ASSERT_EQ(seenWhileRunning.size(), 2u);
    EXPECT_EQ(seenWhileRunning[1].first, "running");
  }

  // A P2 events pull is recorded only while RELAY_OUTBOUND_QUEUE_TRACE_ALL is on.
  const relayOutboundRequest pull{
      .Method = "POST", .URL = peer.url("/network/relay/events/pull"), .Body = "p2"};
  EXPECT_EQ(call(pull).outcome, "success");
  EXPECT_FALSE(queueRowForBody(target, "p2").has_value());
  // Set between two calls on the same App, so the switch has to take effect without a restart.
  env_.set("RELAY_OUTBOUND_QUEUE_TRACE_ALL", "1");
  EXPECT_EQ(call(pull).outcome, "success");
  auto traced = queueRowForBody(target, "p2");
  ASSERT_TRUE(traced.has_value());
  EXPECT_EQ(traced->status, "success");
  EXPECT_EQ(traced->routeGroup, "events_pull");
  EXPECT_EQ(traced->requestClass, "P2");
  std::lock_guard lock(seenMu);
  ASSERT_EQ(seenWhileRunning.size(), 3u);  // the untraced pull had no row to look at
  EXPECT_EQ(seenWhileRunning[2], (std::pair<std::string, int32_t>("running", 1)));
}

// The peer's side of the proof: rebuild the signed text from what arrived and verify it with the
// node's public key. It also shows that the signature is bound to the body and the receiver, and
// that a caller can't choose the peer ID.
TEST_F(OutboundCalls, PeerGetsTheNodeIdentityAndAVerifiableSignature) {
  FakePeer peer;
  ASSERT_TRUE(peer.started()) << peer.error();
  const std::string origin = frame::normalizeRelayBaseURL(kSelfURL);
  const std::string nodeID = frame::stableRelayPeerID(origin);

  // The caller's peer ID must lose to the node's own, as the loop below checks. The query holds
  // %20 to show that the target is sent exactly as written; decoding or encoding it again would
  // change the text that is signed.
  const relayOutboundRequest push{.Method = "POST",
                                  .URL = peer.url("/network/relay/sync/push?batch=2&from=%20a"),
                                  .Body = "{\"events\":[]}",
                                  .Headers = {{"X-Orvek-Peer-Id", "forged"}}};
  ASSERT_EQ(call(push).outcome, "success");
  ASSERT_EQ(call({.URL = peer.url("/peer/ping")}).outcome, "success");
  // The same call again is a new call: a nonce of its own.
  ASSERT_EQ(call({.URL = peer.url("/peer/ping")}).outcome, "success");
  // A relay served under a path is named by its base URL, not by its host.
  const std::string prefixedBase = peer.baseURL() + "/relay/";
  ASSERT_EQ(call({.URL = peer.url("/relay/peer/ping"), .PeerBaseURL = prefixedBase}).outcome, "success");

  const std::string receiver = frame::stableRelayPeerID(peer.baseURL());
  // Every part of the text except the receiver is taken from the received request. The caller
  // passes the receiver, so the same signature can be tried against a wrong one. A missing
  // timestamp or a signature that isn't hex returns false before std::stoll could throw on an
  // empty string. The verify function returns 0 for a valid signature.
  auto verify = [&](const FakeRequest& got, std::string_view body, const std::string& to) {
    const std::string ts = got.headers.get("X-Orvek-Peer-Timestamp");
    auto sig = platform::crypto::hexDecode(got.headers.get("X-Orvek-Peer-Signature"));
    if (ts.empty() || !sig) return false;
    const std::string nonce = got.headers.get("X-Orvek-Peer-Nonce");
    const std::string peerID = got.headers.get("X-Orvek-Peer-Id");
    const std::string text = traffic::peerRequestSigningText({.peerID = peerID,
                                                              .receiverID = to,
                                                              .method = got.method,
                                                              .pathAndQuery = got.target,
                                                              .timestamp = std::stoll(ts),
                                                              .nonce = nonce},
                                                             body);
    return qor_pq_mldsa65_verify(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sig->data(),
                                 sig->size(), publicKey_->data()) == 0;
  };
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 4u);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::set<std::string> nonces;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& got = seen[i];
    SCOPED_TRACE(got.target);
    EXPECT_EQ(got.headers.get("X-Orvek-Node-ID"), nodeID);
    EXPECT_EQ(got.headers.get("X-Orvek-Peer-Id"), nodeID);
    EXPECT_EQ(got.headers.get("X-Orvek-Origin-Base-URL"), origin);
    EXPECT_EQ(got.headers.get("X-Orvek-Role"), "relay");
    EXPECT_EQ(got.headers.get("User-Agent"), "Orvek-Relay/dev node=" + nodeID + " role=relay");
    const int64_t ts = std::stoll(got.headers.get("X-Orvek-Peer-Timestamp"));
    EXPECT_LE(std::abs(ts - now), 60);
    EXPECT_TRUE(traffic::validPeerRequestNonce(got.headers.get("X-Orvek-Peer-Nonce")));
    nonces.insert(got.headers.get("X-Orvek-Peer-Nonce"));
    // The fourth call named its peer by a base URL with a path, so its receiver ID is derived from
    // that URL and not from the host alone.
    const std::string to = i == 3 ? frame::stableRelayPeerID(prefixedBase) : receiver;
    EXPECT_TRUE(verify(got, got.body, to));
    EXPECT_FALSE(verify(got, got.body + " ", to));  // the body is part of what is signed
    // The same request must not verify for another relay, so the proof sent to one peer can't be
    // passed on to the next.
    EXPECT_FALSE(verify(got, got.body, frame::stableRelayPeerID("https://relay-other.test")));
  }
  // A set drops duplicates, so equal sizes mean that all four nonces differ, including those of
  // the two identical pings.
  EXPECT_EQ(nonces.size(), seen.size());
  // If both IDs were equal, the check of the fourth call would pass even with the path ignored.
  EXPECT_NE(frame::stableRelayPeerID(prefixedBase), receiver);
  EXPECT_EQ(seen[0].target, "/network/relay/sync/push?batch=2&from=%20a");
  EXPECT_EQ(seen[0].headers.get("X-Orvek-Route-Group"), "events_pull");
  EXPECT_EQ(seen[1].headers.get("X-Orvek-Route-Group"), "observability");

  // A node without a usable key still calls, unsigned.
  env_.set(std::string(traffic::kNodeKeyFileEnv), (*keyDir_ / "missing.pem").string());
  // A second App, because app_ was built while the variable still pointed to a good key file.
  auto unsignedApp = newApp();
  auto r = doRelayOutbound(unsignedApp.get(), platform::Context().with_timeout(20s),
                           {.URL = peer.url("/peer/ping")});
  EXPECT_EQ(r.outcome, "success");
  seen = peer.requests();
  ASSERT_EQ(seen.size(), 5u);
  // The identity headers don't depend on the key; only the signature, its timestamp and its nonce
  // are left out.
  EXPECT_EQ(seen[4].headers.get("X-Orvek-Node-ID"), nodeID);
  EXPECT_FALSE(seen[4].headers.has("X-Orvek-Peer-Signature"));
  EXPECT_FALSE(seen[4].headers.has("X-Orvek-Peer-Timestamp"));
  EXPECT_FALSE(seen[4].headers.has("X-Orvek-Peer-Nonce"));
}

// Redirects are handed to the caller and not followed. Following one would carry the signed
// headers to whatever host the Location names. A 307 or 308 would repeat the POST with its body as
// well.
TEST_F(OutboundCalls, RedirectIsTheAnswerAndTheProofGoesNowhereElse) {
  FakePeer elsewhere;
  ASSERT_TRUE(elsewhere.started()) << elsewhere.error();
  const std::string location = elsewhere.url("/network/relay/sync/push");
  FakePeer peer([&](const FakeRequest& r, std::size_t) {
    // The request body is the status to answer with, so one handler serves all five cases.
    return answer(std::stoi(r.body), "{\"moved\":true}", {{"Location", location}});
  });
  ASSERT_TRUE(peer.started()) << peer.error();
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    auto r =
        call({.Method = "POST", .URL = peer.url("/network/relay/sync/push"), .Body = std::to_string(status)});
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.outcome, "terminal");
    EXPECT_EQ(r.body, "{\"moved\":true}");
    EXPECT_EQ(r.headers.get("Location"), location);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), fmt::format("HTTP {}", status));
  }
  auto got = peer.requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0].headers.has("X-Orvek-Peer-Signature"));  // the proof was sent, to the peer only
  EXPECT_EQ(elsewhere.count(), 0u);
}

TEST_F(OutboundCalls, BodyOverTheLimitIsCutAndCountsAFailure) {
  const std::size_t limit = traffic::kDefaultOutboundMaxResponseBytes;
  FakePeer peer([&](const FakeRequest& r, std::size_t) {
    // One byte over the limit is the smallest body that has to be cut.
    return answer(200, std::string(r.path == "/small" ? 10 : limit + 1, 'x'));
  });
  ASSERT_TRUE(peer.started()) << peer.error();
  const std::string target = targetOf(peer);
  auto r = call({.URL = peer.url("/big")});
  // The peer did answer 200, and that status is kept. The outcome is decided by the error, so the
  // call is retried and counted against the circuit.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), limit);
  EXPECT_EQ(r.outcome, "retry_wait");
  ASSERT_TRUE(r.error.has_value());
  // The default limit of 2 * 1024 * 1024 bytes, written out, so changing the constant also means
  // changing this text.
  EXPECT_EQ(r.error->message(), "response body exceeds max bytes: 2097152");
  auto c = circuitRow(target, "generic");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->failures, 1);
  EXPECT_EQ(c->lastHTTPStatus, 200);
  EXPECT_EQ(c->lastError, "response body exceeds max bytes: 2097152");
  auto q = queueRows(target);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].status, "retry_wait");
  EXPECT_EQ(q[0].attempt, 1);
  EXPECT_EQ(q[0].lastHTTPStatus, 200);
  EXPECT_EQ(q[0].lastError, "response body exceeds max bytes: 2097152");

  // A limit of the caller's own; an answer that fits succeeds.
  auto small = call({.URL = peer.url("/small"), .MaxResponseBytes = 10});
  EXPECT_EQ(small.outcome, "success");
  EXPECT_EQ(small.body, std::string(10, 'x'));
  auto tight = call({.URL = peer.url("/big"), .MaxResponseBytes = 64});
  EXPECT_EQ(tight.body, std::string(64, 'x'));
  ASSERT_TRUE(tight.error.has_value());
  EXPECT_EQ(tight.error->message(), "response body exceeds max bytes: 64");
}

TEST_F(OutboundCalls, RetryAfterOfA429SetsTheNextAttempt) {
  // A little under 120 s is left by the time the peer sends it. That is far above the 60 s cap, so
  // the exact remainder doesn't matter.
  const std::string inTwoMinutes = imfDate(std::chrono::system_clock::now() + 120s);
  FakePeer peer([&](const FakeRequest& r, std::size_t) {
    std::string retryAfter = r.body == "seconds" ? "7"
                             : r.body == "date"  ? inTwoMinutes
                             : r.body == "past"  ? "Sun, 06 Nov 1994 08:49:37 GMT"
                             : r.body == "huge"  ? "99999999999999999999"
                             : r.body == "far"   ? "Fri, 31 Dec 9999 23:59:59 GMT"
                                                 : "whenever";
    return answer(429, "{}", {{"Retry-After", retryAfter}});
  });
  ASSERT_TRUE(peer.started()) << peer.error();
  const std::string target = targetOf(peer);
  struct Case {
    const char* body;
    double delay;  // seconds
  } cases[] = {{"seconds", 7},
               // Two minutes asked, the policy's longest delay (60 s) given.
               {"date", 60},
               // Nothing usable: the base delay of 500 ms.
               {"past", 0.5},
               {"text", 0.5},
               {"huge", 60},
               {"far", 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const double callStart = epochSeconds();
    auto r = call({.Method = "POST", .URL = peer.url("/network/relay/events/pull"), .Body = c.body});
    const double callEnd = epochSeconds();
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.outcome, "retry_wait");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), "HTTP 429");
    auto q = queueRowForBody(target, c.body);
    ASSERT_TRUE(q && q->nextInSeconds);
    EXPECT_EQ(q->status, "retry_wait");
    EXPECT_EQ(q->lastHTTPStatus, 429);
    expectStampedWithin(q->nextEpoch, callStart, callEnd, c.delay);
  }
  // A 429 leaves the circuit as it was.
  auto circuit = circuitRow(target, "events_pull");
  ASSERT_TRUE(circuit.has_value());
  // After six answers in a row with 429, one more than the five failures that open a circuit.
  EXPECT_EQ(circuit->failures, 0);
  EXPECT_FALSE(circuit->openEpoch.has_value());
}

// Statuses that end a call for good, and what they do to the failure count: a 409 resets it, a 404
// leaves it alone.
TEST_F(OutboundCalls, TerminalAnswers) {
  FakePeer peer;
  ASSERT_TRUE(peer.started()) << peer.error();
  // The answers are used up in this order, one per call: two 503s before the 409, then one 503
  // before the 404. Adding a call in between shifts all the later ones.
  peer.enqueue({answer(503), answer(503), answer(409, "{\"error\":\"conflict\"}"), answer(503), answer(404)});
  const std::string target = targetOf(peer);
  // Reads the count that the scheduler holds in memory. The row in the database is its mirror and
  // is checked separately.
  auto failures = [&] {
    return traffic::outboundScheduler(app_.get()).circuitSnapshot(target, "generic").Failures;
  };
  const relayOutboundRequest req{.Method = "POST", .URL = peer.url("/network/registry/join"), .Body = "b"};

  call(req);
  call(req);
  EXPECT_EQ(failures(), 2);
  auto conflict = call(req);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.outcome, "terminal");
  EXPECT_EQ(conflict.body, "{\"error\":\"conflict\"}");
  ASSERT_TRUE(conflict.error.has_value());
  EXPECT_EQ(conflict.error->message(), "HTTP 409");
  EXPECT_EQ(failures(), 0);  // a terminal status closes the circuit
  auto q = queueRowForBody(target, "b");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->status, "terminal_failed");
  EXPECT_EQ(q->lastHTTPStatus, 409);
  EXPECT_EQ(q->lastError, "HTTP 409");
  EXPECT_FALSE(q->nextInSeconds.has_value());
  EXPECT_EQ(circuitRow(target, "generic")->failures, 0);

  // One failure after the reset brings the count to 1. A 404 that reset the count would leave 0,
  // and one that counted as a failure would leave 2.
  call(req);
  auto missing = call(req);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.outcome, "terminal");
  EXPECT_EQ(missing.error->message(), "HTTP 404");
  EXPECT_EQ(failures(), 1);  // a 404 leaves the count as it was
  EXPECT_EQ(queueRowForBody(target, "b")->status, "terminal_failed");
}

// The two peers are different, so only the global limit of one call can hold back the second. Its
// context runs out while it waits, and later a call with more time gets through.
TEST_F(OutboundCalls, WaitForAGlobalSlotEndsWithTheContext) {
  env_.set("RELAY_TRAFFIC_MAX_GLOBAL_INFLIGHT", "1");
  Gate release;
  FakePeer busy([&](const FakeRequest&, std::size_t) {
    release.wait();
    return answer(200);
  });
  FakePeer other;
  ASSERT_TRUE(busy.started() && other.started());
  auto holder =
      std::async(std::launch::async, [&] { return call({.URL = busy.url("/network/relay/sync/status")}); });
  // Opens the gate before holder's future is destroyed, so an early end of the test doesn't wait
  // on a call stuck at the peer.
  Gate::OpenOnExit opener{release};
  ASSERT_TRUE(busy.waitForCount(1));

  // A P2 call of a group that is not recorded: its failure is written all the same.
  auto waited = call({.Method = "POST", .URL = other.url("/network/relay/events/pull"), .Body = "late"},
                     platform::Context().with_timeout(300ms));
  EXPECT_EQ(waited.status, 0);
  EXPECT_EQ(waited.elapsedMS, 0);
  EXPECT_EQ(waited.outcome, "retry_wait");
  ASSERT_TRUE(waited.error.has_value());
  EXPECT_EQ(waited.error->message(), "context deadline exceeded");
  EXPECT_EQ(other.count(), 0u);
  auto q = queueRowForBody(targetOf(other), "late");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->status, "retry_wait");
  // The call never got a slot, so its attempt stays 0. A call that got one and then failed to
  // connect has attempt 1.
  EXPECT_EQ(q->attempt, 0);
  EXPECT_FALSE(q->nextInSeconds.has_value());
  EXPECT_EQ(q->lastError, "context deadline exceeded");
  auto c = circuitRow(targetOf(other), "events_pull");
  ASSERT_TRUE(c.has_value());
  // The wait ended on the caller's side before the peer was contacted, so the peer isn't charged
  // with a failure. The error is still noted in its circuit row.
  EXPECT_EQ(c->failures, 0);
  EXPECT_EQ(c->lastError, "context deadline exceeded");

  // With time enough, the second call takes the slot once the first is done.
  auto patient = std::async(std::launch::async, [&] {
    return call({.Method = "POST", .URL = other.url("/network/relay/events/pull"), .Body = "patient"});
  });
  // Gives the second call time to reach its wait. If its thread starts late, the next check still
  // passes, so a slow machine causes no false failure.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(other.count(), 0u);
  release.open();
  EXPECT_EQ(holder.get().outcome, "success");
  EXPECT_EQ(patient.get().outcome, "success");
  EXPECT_EQ(other.count(), 1u);
}

// Calls that end without an answer, by how far they get: no connection, a request that can't be
// built, a URL that can't be used, and at the end a call with no App behind it.
TEST_F(OutboundCalls, FailuresBeforeAnAnswer) {
  // A port that was just free: nobody answers there.
  std::string closedURL;
  {
    FakePeer gone;
    ASSERT_TRUE(gone.started());
    // The URL is copied while the peer is alive. The peer is destroyed at the end of this block,
    // which frees its port.
    closedURL = gone.url("/network/relay/events/wakeup");
  }
  const std::string closedTarget = traffic::relayOutboundTarget(closedURL).target;
  const double callStart = epochSeconds();
  auto r = call({.Method = "POST", .URL = closedURL, .Body = "wake"});
  const double callEnd = epochSeconds();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.outcome, "retry_wait");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_FALSE(r.error->message().empty());
  auto q = queueRowForBody(closedTarget, "wake");
  ASSERT_TRUE(q && q->nextInSeconds);
  EXPECT_EQ(q->status, "retry_wait");
  // The call had its slot when the connection failed, so this counts as an attempt and, below, as
  // a failure of the peer.
  EXPECT_EQ(q->attempt, 1);
  EXPECT_FALSE(q->lastHTTPStatus.has_value());
  EXPECT_EQ(q->lastError, r.error->message());
  expectStampedWithin(q->nextEpoch, callStart, callEnd, 0.5);
  auto c = circuitRow(closedTarget, "events_wakeup");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->failures, 1);

  // A request that cannot be formed ends as terminal_failed after its slot.
  FakePeer peer;
  ASSERT_TRUE(peer.started());
  auto bad = call({.Method = "BAD METHOD", .URL = peer.url("/x"), .Body = "bad"});
  // An empty outcome means that the call was neither retried nor answered. The reason is in the
  // error alone.
  EXPECT_EQ(bad.outcome, "");
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->message(), "invalid method \"BAD METHOD\"");
  auto badRow = queueRowForBody(targetOf(peer), "bad");
  ASSERT_TRUE(badRow.has_value());
  EXPECT_EQ(badRow->status, "terminal_failed");
  EXPECT_EQ(badRow->attempt, 1);
  // The slot was taken before the request proved impossible to build, so it has to be given back
  // on this path too. A lost slot would lower the global limit for as long as the App lives.
  EXPECT_EQ(traffic::outboundScheduler(app_.get()).inFlight(targetOf(peer), "generic").global, 0);
  EXPECT_EQ(peer.count(), 0u);

  // An unusable URL touches nothing; neither does a call without an App.
  const int64_t before = totalQueueRows();
  auto invalid = call({.URL = "relay-b.example/network/relay/events/pull"});
  EXPECT_EQ(invalid.outcome, "");
  EXPECT_EQ(invalid.status, 0);
  ASSERT_TRUE(invalid.error.has_value());
  EXPECT_EQ(invalid.error->message(), "invalid outbound URL: relay-b.example/network/relay/events/pull");
  // A 503 makes the check count: with an App, such an answer to this call would leave both a queue
  // row and a circuit row. Without one the request is still sent and judged the same way, but
  // nothing is written.
  peer.answerAlways(answer(503));
  auto noApp =
      doRelayOutbound(nullptr, platform::Context().with_timeout(20s),
                      {.Method = "POST", .URL = peer.url("/network/relay/events/wakeup"), .Body = "x"});
  EXPECT_EQ(noApp.status, 503);
  EXPECT_EQ(noApp.outcome, "retry_wait");
  EXPECT_EQ(totalQueueRows(), before);
}

}  // namespace
}  // namespace meshd_test
