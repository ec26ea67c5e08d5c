/*
 * Runs the lattix worker, pool and one-shot functions against real child processes. The success
 * cases use the binary at LATTIX_BINARY_PATH with signatures from a fixed key, and the failure
 * cases use small bash scripts that stall, die or answer nonsense. Many of those scripts append
 * their pid to a file in the test's ScriptDir, which lets the test check afterwards that the child
 * was not just killed but also reaped. Expected results are kept as plain bool lists, so order and
 * count are compared together.
 */
#include "meshd/traffic/lattix_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "lattix/qor_pq_bridge.h"
#include "platform/crypto/digest.h"

namespace meshd::traffic {
namespace {

using namespace std::chrono_literals;
using platform::ErrorCode;

// Stand-in programs for the failure cases, written as small bash scripts; the
// real lattix does the work everywhere else.
class ScriptDir {
 public:
  // mkdtemp overwrites the X's in place with a unique suffix, so the template has to be a writable
  // array and not a pointer to a literal.
  ScriptDir() {
    char tmpl[] = "/tmp/lattix_pool_test_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    path_ = made ? made : "";
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~ScriptDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string pidFile() const { return path_ + "/pids"; }

  // Writes an executable script and returns its path. The preamble gives the body two variables:
  // PIDS, the file to note its pid in, and REAL, the real binary to hand over to.
  std::string script(const std::string& name, const std::string& body) const {
    const std::string file = path_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything runs it.
    std::ofstream(file) << "#!/bin/bash\nPIDS='" << pidFile() << "'\nREAL='" << LATTIX_BINARY_PATH << "'\n"
                        << body;
    ::chmod(file.c_str(), 0755);
    return file;
  }

  // Pids in the order the scripts appended them. A file not yet written gives an empty list, which
  // waitPids relies on while it polls.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(pidFile());
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

 private:
  std::string path_;
};

// Ours and gone: waitpid has nothing left to collect and /proc has no entry
// (a zombie would still have one).
::testing::AssertionResult reaped(pid_t pid) {
  if (pid <= 0) return ::testing::AssertionFailure() << "no pid";
  errno = 0;
  // With WNOHANG this gives 0 for a child still running and the pid for a zombie, which it then
  // collects itself. Only -1 with ECHILD means that someone had already reaped it.
  pid_t r = ::waitpid(pid, nullptr, WNOHANG);
  if (r != -1 || errno != ECHILD) return ::testing::AssertionFailure() << "pid " << pid << " was not reaped";
  // ECHILD also comes for a process that is not our child, so /proc has to agree that the pid is
  // gone.
  if (std::filesystem::exists("/proc/" + std::to_string(pid))) {
    return ::testing::AssertionFailure() << "pid " << pid << " still in /proc";
  }
  return ::testing::AssertionSuccess();
}

bool alive(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the pid exists. An unreaped zombie still counts
  // as alive here, which is why the tests use reaped for the opposite claim.
  return pid > 0 && ::kill(pid, 0) == 0;
}

// State letter of /proc/<pid>/stat ('Z' for an exited child not yet reaped).
char procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a closing one, so the
  // last ')' is looked for. In "12 (a) b) S 1" the state is the S two characters after it. A
  // missing file reads as empty and gives '?'.
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// Waits (bounded) until the script has written n pids.
std::vector<pid_t> waitPids(const ScriptDir& dir, std::size_t n) {
  // At most 500 rounds of 10 ms, about 5 seconds. After that the list is returned as it stands,
  // and the caller's size check reports the shortfall.
  for (int i = 0; i < 500; ++i) {
    auto p = dir.pids();
    if (p.size() >= n) return p;
    std::this_thread::sleep_for(10ms);
  }
  return dir.pids();
}

// The time starts to run at the call, so each request in a test gets its own allowance when it
// calls this in its argument list.
platform::Context limit(std::chrono::milliseconds d) {
  return platform::Context().with_timeout(d);
}

// A key pair from a fixed seed and payloads signed with it.
struct Keys {
  std::vector<uint8_t> pk = std::vector<uint8_t>(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  std::vector<uint8_t> sk = std::vector<uint8_t>(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  Keys() {
    std::vector<uint8_t> seed(32, 0x24);
    qor_pq_mldsa65_keypair_from_seed(seed.data(), pk.data(), sk.data());
  }
  // Signing is deterministic and the seed is fixed, so a message gives the same payload on every
  // run.
  std::vector<uint8_t> sign(std::string_view msg) const {
    std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
    size_t len = 0;
    qor_pq_mldsa65_sign_deterministic(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), sk.data(),
                                      sig.data(), &len);
    // The buffer starts at the full signature size and is cut to the length the signer reported.
    sig.resize(len);
    return sig;
  }
  mldsaVerifyPayload payload(std::string_view msg) const {
    return {platform::crypto::hexEncode(msg), platform::crypto::hexEncode(sign(msg)),
            platform::crypto::hexEncode(pk)};
  }
};

// valid, other message, valid, empty signature, short key: true false true false false.
std::vector<mldsaVerifyPayload> mixedPayloads(const Keys& k) {
  auto a = k.payload("first");
  auto b = k.payload("second");
  // The signature still belongs to "second", so the item is well formed and fails only because the
  // message differs.
  b.Message = platform::crypto::hexEncode(std::string_view("tampered"));
  auto c = k.payload("third");
  auto d = k.payload("fourth");
  d.Signature.clear();
  auto e = k.payload("fifth");
  // Two hex digits are one byte, so the key stays valid hex but is one byte short.
  e.PublicKey.resize(e.PublicKey.size() - 2);
  return {a, b, c, d, e};
}

std::vector<bool> oks(const std::vector<mldsaVerifyResult>& r) {
  std::vector<bool> out;
  for (auto& x : r) out.push_back(x.OK);
  return out;
}

// One entry per item of mixedPayloads, in the same order; a change to one needs the same change in
// the other.
const std::vector<bool> kMixedExpected{true, false, true, false, false};

// --- wire forms --------------------------------------------------------------------

TEST(LattixWire, RequestLines) {
  EXPECT_EQ(encodeMLDSADaemonRequest("ping", {}), R"({"op":"ping"})");
  // Empty members are still written as empty strings, so an item keeps its three fields whatever
  // it holds.
  std::vector<mldsaVerifyPayload> two{{"00ff", "", "ab"}, {"", "01", ""}};
  EXPECT_EQ(encodeMLDSADaemonRequest("mldsa-verify-batch", two),
            R"({"op":"mldsa-verify-batch","items":[{"m":"00ff","s":"","p":"ab"},{"m":"","s":"01","p":""}]})");
  EXPECT_EQ(encodeMLDSAPayloadArray({}), "[]");
  EXPECT_EQ(encodeMLDSAPayloadArray(two), R"([{"m":"00ff","s":"","p":"ab"},{"m":"","s":"01","p":""}])");
}

TEST(LattixWire, BatchResponses) {
  // ok says whether the text decodes at all, and results is compared only when it does.
  struct Case {
    std::string text;
    bool ok;
    std::vector<bool> results;
  } cases[] = {
      {R"({"results":[{"ok":true},{"ok":false},{},null,{"ok":null,"error":"x"}]})",
       true,
       {true, false, false, false, false}},
      {R"({"results":[]})", true, {}},
      {R"({"error":"missing 'items' array","ok":false})", true, {}},  // read as no results
      {R"({"results":null})", true, {}},
      {"null", true, {}},
      {R"( {"results":[{"ok":true}]} )", true, {true}},
      {R"({"results":5})", false, {}},
      {R"({"results":[{"ok":"yes"}]})", false, {}},
      {R"({"results":[1]})", false, {}},
      {"[1]", false, {}},
      {"not json", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = decodeMLDSAVerifyBatchResponse(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(oks(*r), c.results) << c.text;
    }
  }
}

// --- worker --------------------------------------------------------------------------

TEST(LattixWorker, AnswersRequestsAndIsReapedOnClose) {
  Keys k;
  auto w = mldsaVerifierWorker::start(limit(10s), LATTIX_BINARY_PATH, 10s);
  ASSERT_TRUE(w) << w.error().message();
  const pid_t pid = (*w)->pid();
  EXPECT_TRUE(alive(pid));
  // start has already consumed the answer to its own ping, so the line read here has to belong to
  // this request.
  auto reply = (*w)->request(limit(10s), "ping", {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, R"({"ok":true})");
  auto payloads = mixedPayloads(k);
  auto batch = (*w)->request(limit(10s), "mldsa-verify-batch", payloads);
  ASSERT_TRUE(batch) << batch.error().message();
  auto results = decodeMLDSAVerifyBatchResponse(*batch);
  ASSERT_TRUE(results);
  EXPECT_EQ(oks(*results), kMixedExpected);
  // Destroying the worker alone must end the process, with no explicit close before it.
  w->reset();
  EXPECT_TRUE(reaped(pid));
}

TEST(LattixWorker, HandshakeTakesAnyLine) {
  ScriptDir dir;
  // The script answers the handshake with plain text, then exec puts the real daemon in its place
  // on the same pipes, so the ping below gets a genuine reply.
  auto path = dir.script("chatty", "read -r l; echo 'hello, not json'; exec \"$REAL\" daemon-jsonl\n");
  auto w = mldsaVerifierWorker::start(limit(10s), path, 10s);
  ASSERT_TRUE(w) << w.error().message();
  auto reply = (*w)->request(limit(10s), "ping", {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, R"({"ok":true})");
}

// A start can fail with the child already gone, with the child alive but silent, or with no child
// at all, and the first two must leave nothing behind to reap.
TEST(LattixWorker, FailedStartsLeaveNoChild) {
  ScriptDir dir;
  struct Case {
    std::string name, body;
    // A child that quits ends its output, which is Unavailable. A silent one runs into the 300 ms
    // start timeout, far sooner than the context's 10 seconds, which is Timeout.
    ErrorCode code;
  } cases[] = {
      {"quits", "echo $$ >> \"$PIDS\"; exit 0\n", ErrorCode::Unavailable},
      {"mute", "echo $$ >> \"$PIDS\"; exec sleep 30\n", ErrorCode::Timeout},
  };
  for (const auto& c : cases) {
    // The cases share one pid file, so the count taken before tells which entry belongs to this
    // case.
    auto before = dir.pids().size();
    auto w = mldsaVerifierWorker::start(limit(10s), dir.script(c.name, c.body), 300ms);
    ASSERT_FALSE(w) << c.name;
    EXPECT_TRUE(w.error().is(c.code)) << c.name << ": " << w.error().message();
    auto pids = waitPids(dir, before + 1);
    ASSERT_EQ(pids.size(), before + 1) << c.name;
    EXPECT_TRUE(reaped(pids.back())) << c.name;
  }
  auto missing = mldsaVerifierWorker::start(limit(10s), dir.path() + "/nothing-here", 1s);
  ASSERT_FALSE(missing);
  // No script ran here, so there is no pid to check; the error has to name the path instead.
  EXPECT_NE(missing.error().message().find("nothing-here"), std::string::npos) << missing.error().message();
}

TEST(LattixWorker, DeadlineKillsAndReaps) {
  ScriptDir dir;
  // The script answers only the handshake. exec keeps the pid, so the sleeping process is the very
  // one the worker has to kill.
  auto path = dir.script("stalls", "echo $$ >> \"$PIDS\"; read -r l; echo '{\"ok\":true}'; exec sleep 30\n");
  auto w = mldsaVerifierWorker::start(limit(10s), path, 10s);
  ASSERT_TRUE(w) << w.error().message();
  const pid_t pid = (*w)->pid();
  auto reply = (*w)->request(limit(200ms), "mldsa-verify-batch", mixedPayloads(Keys()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(reply.error().message(), "context deadline exceeded");
  // The worker closes itself when the context ends, since a late reply would otherwise be taken
  // for the answer to the next request.
  EXPECT_TRUE((*w)->closed());
  EXPECT_TRUE(reaped(pid));
  // A closed worker has no process left, so a further request must fail even with time to spare.
  auto again = (*w)->request(limit(1s), "ping", {});
  EXPECT_FALSE(again);
}

TEST(LattixWorker, CancellationEndsTheWait) {
  ScriptDir dir;
  auto path = dir.script("stalls", "echo $$ >> \"$PIDS\"; read -r l; echo '{\"ok\":true}'; exec sleep 30\n");
  auto w = mldsaVerifierWorker::start(limit(10s), path, 10s);
  ASSERT_TRUE(w) << w.error().message();
  const pid_t pid = (*w)->pid();
  // Declared before the thread that refers to it. The jthread joins when destroyed, which happens
  // first, so the reference stays valid.
  std::stop_source stop;
  std::jthread canceller([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // The deadline is far off: only the stop can end this request.
  auto reply = (*w)->request(platform::Context(stop.get_token()).with_timeout(60s), "ping", {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), ErrorCode::Canceled);
  EXPECT_TRUE(reaped(pid));
}

// A SIGPIPE that got through would kill the whole test program, so reaching the checks after the
// write is already part of the proof.
TEST(LattixWorker, WriteToExitedChildIsAnErrorNotASignal) {
  // The default disposition, as in a program that does not ignore SIGPIPE.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);

  ScriptDir dir;
  auto path = dir.script("leaves", "read -r l; echo '{\"ok\":true}'; exit 0\n");
  auto w = mldsaVerifierWorker::start(limit(10s), path, 10s);
  ASSERT_TRUE(w) << w.error().message();
  const pid_t pid = (*w)->pid();
  // Waits until the child is a zombie. Its end of the input pipe is closed by then, so the write
  // must fail; without the wait it could still succeed into the pipe's buffer and the request
  // would fail on the read instead.
  for (int i = 0; i < 500 && procState(pid) != 'Z'; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(procState(pid), 'Z');
  auto reply = (*w)->request(limit(5s), "mldsa-verify-batch", mixedPayloads(Keys()));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message().find("write to lattix daemon"), std::string::npos)
      << reply.error().message();
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
  // Even a child that exited by itself stays a zombie until the worker waits for it.
  w->reset();
  EXPECT_TRUE(reaped(pid));
  ::sigaction(SIGPIPE, &old, nullptr);
}

// --- pool ------------------------------------------------------------------------------

TEST(LattixPool, BatchResultsInInputOrder) {
  Keys k;
  mldsaVerifierPool pool(LATTIX_BINARY_PATH, 2, 10s);
  EXPECT_EQ(pool.total(), 0);  // nothing starts before it is needed
  auto r = pool.verifyBatch(limit(10s), mixedPayloads(k));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(oks(*r), kMixedExpected);
  // The pool may hold two workers, but verifyBatch asks for just one.
  EXPECT_EQ(pool.total(), 1);
  ASSERT_EQ(pool.idlePids().size(), 1u);

  // The same worker serves the next batch.
  const pid_t pid = pool.idlePids()[0];
  std::vector<mldsaVerifyPayload> one{k.payload("again")};
  auto r2 = pool.verifyBatch(limit(10s), one);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(oks(*r2), std::vector<bool>{true});
  // The same pid shows that the idle worker was reused and not replaced by a fresh one.
  EXPECT_EQ(pool.idlePids(), std::vector<pid_t>{pid});
}

TEST(LattixPool, SizeBoundsWorkersAndWaitersGetReleasedOnes) {
  struct Case {
    int64_t asked, size;
  } sizes[] = {{0, 1}, {-3, 1}, {3, 3}};
  // Sizes of zero or below become 1, so there is always a slot to start a worker in.
  for (auto c : sizes) EXPECT_EQ(mldsaVerifierPool(LATTIX_BINARY_PATH, c.asked, 1s).size(), c.size);

  mldsaVerifierPool pool(LATTIX_BINARY_PATH, 1, 10s);
  auto first = pool.acquire(limit(10s));
  ASSERT_TRUE(first) << first.error().message();
  const pid_t pid = (*first)->pid();

  // The only worker is out, so this call waits its full 200 ms. The total of 1 checked below shows
  // that it neither started a second process nor left a slot counted.
  auto waited = pool.acquire(limit(200ms));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(pool.total(), 1);

  // Gives the worker back from another thread while the acquire below is most likely already
  // waiting for it.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(100ms);
    pool.release(std::move(*first), true);
  });
  auto second = pool.acquire(limit(30s));
  ASSERT_TRUE(second) << second.error().message();
  // The waiter gets the released process itself, not a new one.
  EXPECT_EQ((*second)->pid(), pid);
  // The releasing thread is finished before second is moved away below.
  releaser.join();

  // An unhealthy release closes the worker and frees its slot.
  pool.release(std::move(*second), false);
  EXPECT_EQ(pool.total(), 0);
  EXPECT_TRUE(reaped(pid));
}

TEST(LattixPool, PrewarmAndCloseReapEveryWorker) {
  mldsaVerifierPool pool(LATTIX_BINARY_PATH, 3, 10s);
  pool.prewarm(limit(30s));
  auto pids = pool.idlePids();
  // Three distinct workers have to exist at once; prewarm gets there by holding each one until the
  // last is started.
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_EQ(pool.total(), 3);

  auto held = pool.acquire(limit(10s));
  ASSERT_TRUE(held);
  const pid_t heldPid = (*held)->pid();
  pool.close();
  pool.close();  // once is enough
  EXPECT_TRUE(pool.isClosed());
  // close has already waited for the idle workers when it returns, so no polling is needed here.
  // The held one is left out, as it is not in the idle queue.
  for (pid_t p : pids) {
    if (p != heldPid) {
      EXPECT_TRUE(reaped(p));
    }
  }
  EXPECT_TRUE(alive(heldPid));  // in use: closed when it comes back

  auto refused = pool.acquire(limit(1s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mldsa verifier pool is closed");

  // Healthy, but the pool is closed, so release must retire the worker instead of queueing it
  // where nobody would close it.
  pool.release(std::move(*held), true);
  EXPECT_TRUE(reaped(heldPid));
  EXPECT_EQ(pool.total(), 0);
}

TEST(LattixPool, FailedRequestClosesTheWorker) {
  ScriptDir dir;
  // Answers the handshake, then dies on the first batch.
  auto path =
      dir.script("dies", "echo $$ >> \"$PIDS\"; read -r l; echo '{\"ok\":true}'; read -r l; kill -9 $$\n");
  mldsaVerifierPool pool(path, 2, 10s);
  auto r = pool.verifyBatch(limit(10s), mixedPayloads(Keys()));
  ASSERT_FALSE(r);
  // The child dies without a reply line, so the worker sees its output end.
  EXPECT_NE(r.error().message().find("EOF"), std::string::npos) << r.error().message();
  EXPECT_EQ(pool.total(), 0);
  auto pids = dir.pids();
  // One pid although the pool's size is 2: a failed batch is not tried again on another worker.
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(reaped(pids[0]));

  // A reply that is not a batch result also retires the worker.
  auto garbled =
      dir.script("garbled", "read -r l; echo '{\"ok\":true}'; read -r l; echo 'no json'; exec sleep 30\n");
  mldsaVerifierPool pool2(garbled, 1, 10s);
  // This worker delivers a complete line, so the exchange itself succeeds and only the decoding
  // fails. The process is still running then, and has to be closed all the same.
  auto r2 = pool2.verifyBatch(limit(10s), mixedPayloads(Keys()));
  ASSERT_FALSE(r2);
  EXPECT_EQ(pool2.total(), 0);
}

// --- shared batches ---------------------------------------------------------------------

// n payloads, each valid or forged at random (no period a shifted or swapped chunk could hide behind).
std::vector<mldsaVerifyPayload> randomBatch(const Keys& k, std::size_t n, std::vector<bool>& expected) {
  // Seeded with the batch size, so a failing case gives the same pattern on the next run.
  std::mt19937 rng(static_cast<unsigned>(n));
  std::vector<mldsaVerifyPayload> out;
  expected.clear();
  for (std::size_t i = 0; i < n; ++i) {
    auto p = k.payload("item " + std::to_string(i));
    const bool valid = rng() % 2 == 0;
    // The signature of the original message is kept, so the item is well formed and merely does
    // not verify.
    if (!valid) p.Message = platform::crypto::hexEncode(std::string_view("forged"));
    out.push_back(std::move(p));
    expected.push_back(valid);
  }
  return out;
}

std::vector<bool> flatten(const std::vector<mldsaChunkResults>& chunks) {
  std::vector<bool> out;
  for (const auto& c : chunks) {
    // The pool does not compare these counts itself, so the tests do it wherever they join chunks.
    EXPECT_EQ(c.Results.size(), c.Items);
    for (const auto& r : c.Results) out.push_back(r.OK);
  }
  return out;
}

std::vector<std::size_t> chunkSizes(const std::vector<mldsaChunkResults>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(c.Items);
  return out;
}

TEST(LattixPoolShared, ChunksComeBackInInputOrder) {
  Keys k;
  struct Case {
    int64_t size;
    std::size_t items;
    // Expected sizes follow from the pool's constants. For 32 items, 32 / 16 gives two workers and
    // two chunks of 16. For 200 items on 3 workers the chunk count is 11, and 200 is 11 times 18
    // plus 2, so the first two chunks take 19. A change to kMinChunkItems or kChunksPerWorker
    // changes these lists.
    std::vector<std::size_t> chunks;
  } cases[] = {
      {4, 1, {1}},
      {4, 31, {31}},  // too few to share
      {4, 32, {16, 16}},
      {4, 100, {17, 17, 17, 17, 16, 16}},  // more chunks than workers: handed out as they free up
      {3, 200, {19, 19, 18, 18, 18, 18, 18, 18, 18, 18, 18}},
  };
  for (const auto& c : cases) {
    mldsaVerifierPool pool(LATTIX_BINARY_PATH, c.size, 30s);
    std::vector<bool> expected;
    const auto payloads = randomBatch(k, c.items, expected);
    auto r = pool.verifyChunks(limit(60s), payloads);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(chunkSizes(*r), c.chunks) << c.items << " items";
    EXPECT_EQ(flatten(*r), expected) << c.items << " items";
    // Workers started are the smaller of chunk count and pool size: 100 items make 6 chunks on 4
    // workers, while 32 items make 2 chunks and leave two slots unused.
    const auto workers = std::min<std::size_t>(c.chunks.size(), static_cast<std::size_t>(c.size));
    EXPECT_EQ(pool.idlePids().size(), workers);  // every worker back and idle
    // Again on the now idle workers.
    auto again = pool.verifyChunks(limit(60s), payloads);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(flatten(*again), expected) << c.items << " items";
    // The second round must run on the workers already there and start no more.
    EXPECT_EQ(pool.total(), static_cast<int64_t>(workers));
  }
}

TEST(LattixPoolShared, BusyWorkersAreNotWaitedFor) {
  Keys k;
  mldsaVerifierPool pool(LATTIX_BINARY_PATH, 3, 30s);
  // Both workers are taken out before the batch, which leaves one free slot of three.
  auto a = pool.acquire(limit(30s));
  auto b = pool.acquire(limit(30s));
  ASSERT_TRUE(a && b);
  // One worker is left to start; the other two stay busy for the whole call.
  std::vector<bool> expected;
  // 40 items would want two workers (40 / 16 is 2), but only one can be had without waiting, so
  // the batch stays whole in a single chunk of 40.
  const auto payloads = randomBatch(k, 40, expected);
  auto r = pool.verifyChunks(limit(60s), payloads);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(chunkSizes(*r), std::vector<std::size_t>{40});
  EXPECT_EQ(flatten(*r), expected);
  pool.release(std::move(*a), true);
  pool.release(std::move(*b), true);
}

// mkdir succeeds for exactly one process, so one worker kills itself and the other three sleep on
// without an answer, whichever order they run in.
TEST(LattixPoolShared, OneWorkerDyingFailsTheBatchAndEndsTheOthers) {
  ScriptDir dir;
  // The first worker to get its chunk dies; the others would never answer.
  auto path = dir.script("one-dies",
                         "echo $$ >> \"$PIDS\"; read -r l; echo '{\"ok\":true}'; read -r l\n"
                         "if mkdir \"$PIDS.died\" 2>/dev/null; then kill -9 $$; fi\nexec sleep 60\n");
  mldsaVerifierPool pool(path, 4, 30s);
  std::vector<bool> expected;
  // 64 items at 16 per worker want all four workers, and they are cut into four chunks.
  auto r = pool.verifyChunks(limit(60s), randomBatch(Keys(), 64, expected));
  ASSERT_FALSE(r);
  // Not the deadline: the death ends the wait for every chunk.
  EXPECT_EQ(r.error().code(), ErrorCode::Unavailable) << r.error().message();
  EXPECT_NE(r.error().message().find("EOF"), std::string::npos) << r.error().message();
  // The three sleeping workers had done nothing wrong, but with the batch failed they are retired
  // too, since a reply may still be on its way from them.
  EXPECT_EQ(pool.total(), 0);
  const auto pids = dir.pids();
  ASSERT_EQ(pids.size(), 4u);
  for (pid_t p : pids) EXPECT_TRUE(reaped(p));
}

TEST(LattixPoolShared, DeadlineDuringASharedBatchKillsEveryWorker) {
  ScriptDir dir;
  // Every worker passes the handshake and then sleeps, so no chunk is ever answered and only the
  // context can end the call.
  auto path = dir.script("stalls", "echo $$ >> \"$PIDS\"; read -r l; echo '{\"ok\":true}'; exec sleep 60\n");
  mldsaVerifierPool pool(path, 4, 30s);
  pool.prewarm(limit(30s));  // so the short limit below falls on the requests, not on the starts
  ASSERT_EQ(pool.idlePids().size(), 4u);
  std::vector<bool> expected;
  auto r = pool.verifyChunks(limit(500ms), randomBatch(Keys(), 64, expected));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Timeout) << r.error().message();
  // All four slots are free again, so the pool could start fresh workers after a timeout.
  EXPECT_EQ(pool.total(), 0);
  const auto pids = dir.pids();
  ASSERT_EQ(pids.size(), 4u);
  for (pid_t p : pids) EXPECT_TRUE(reaped(p));
}

// --- one-shot run ------------------------------------------------------------------------

TEST(LattixOneShot, RunsTheBatchFromStandardInput) {
  Keys k;
  auto r = runMLDSAVerifyBatchOnce(limit(10s), LATTIX_BINARY_PATH, mixedPayloads(k));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(oks(*r), kMixedExpected);
  // An empty batch still runs the child, with "[]" as its input, and has to give an empty list and
  // not an error.
  auto empty = runMLDSAVerifyBatchOnce(limit(10s), LATTIX_BINARY_PATH, {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // A batch far beyond a pipe's buffer in both directions.
  std::vector<mldsaVerifyPayload> many(300, k.payload("bulk"));
  auto big = runMLDSAVerifyBatchOnce(limit(60s), LATTIX_BINARY_PATH, many);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->size(), 300u);
  EXPECT_TRUE(std::all_of(big->begin(), big->end(), [](auto& x) { return x.OK; }));
}

TEST(LattixOneShot, FailuresNameTheirCause) {
  ScriptDir dir;
  struct Case {
    // An empty message means that the run must fail but its wording is left open.
    std::string name, body, message;
  } cases[] = {
      {"refuses", "cat >/dev/null; echo '  mldsa-verify-batch: stdin JSON must be an array ' >&2; exit 2\n",
       "mldsa-verify-batch: stdin JSON must be an array"},
      {"silent", "cat >/dev/null; exit 3\n", "exit status 3"},
      {"garbage", "cat >/dev/null; echo 'not a result'\n", ""},
      {"early", "exit 0\n", ""},  // never reads its input, prints nothing: not a batch result
  };
  for (const auto& c : cases) {
    // The padded text from "refuses" must come back trimmed. "silent" writes nothing to standard
    // error, so its exit status becomes the message.
    auto r = runMLDSAVerifyBatchOnce(limit(10s), dir.script(c.name, c.body), mixedPayloads(Keys()));
    ASSERT_FALSE(r) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

// A child keeps no descriptor of the node's beyond its standard streams, even
// one not marked close-on-exec (a listening socket, a client's connection).
TEST(LattixOneShot, ChildrenTakeNoDescriptorOfTheNodeAlong) {
  // Made without SOCK_CLOEXEC on purpose: an exec alone would leave it open in the child, so only
  // the explicit closing at spawn can make the probe print "closed".
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Numbers 0 to 2 are the child's own streams, so the probe would find them open in any case.
  ASSERT_GE(fd, 3);
  // The port stays 0, which lets the kernel pick a free one, so parallel test runs do not collide.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The shell looks the descriptor number up in its own /proc entry, so it reports what it
  // inherited itself.
  const std::string probe = "if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi";
  auto run = runChildProcess(platform::Context().with_timeout(10s), "/bin/sh", {"-c", probe}, std::nullopt);
  ::close(fd);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->Succeeded) << run->ExitText << run->Stderr;
  EXPECT_EQ(run->Stdout, "closed\n");
}

TEST(LattixOneShot, DeadlineKillsAndReaps) {
  ScriptDir dir;
  struct Case {
    std::string name, body;
  } cases[] = {
      {"sleeps", "echo $$ >> \"$PIDS\"; exec sleep 30\n"},
      {"reads-then-sleeps", "echo $$ >> \"$PIDS\"; cat >/dev/null; exec sleep 30\n"},
      // Closes its output at once but keeps running: the wait for its exit is bounded too.
      {"closes-and-lingers", "echo $$ >> \"$PIDS\"; exec >&- 2>&- <&-; exec sleep 30\n"},
  };
  for (const auto& c : cases) {
    auto before = dir.pids().size();
    // Long enough for a loaded machine to start the script and let it note its
    // pid, far shorter than the script's own sleep.
    auto r = runMLDSAVerifyBatchOnce(limit(2s), dir.script(c.name, c.body), mixedPayloads(Keys()));
    ASSERT_FALSE(r) << c.name;
    // Code and text come from different sources: the code says that the context ended, while the
    // text is how the child ended, used because its standard error was empty.
    EXPECT_EQ(r.error().code(), ErrorCode::Timeout) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), "signal: killed") << c.name;
    // The entry has to be there before the check, since the last pid in the file is taken for this
    // case's child.
    auto pids = waitPids(dir, before + 1);
    ASSERT_EQ(pids.size(), before + 1) << c.name;
    EXPECT_TRUE(reaped(pids.back())) << c.name;
  }
}

}  // namespace
}  // namespace meshd::traffic
