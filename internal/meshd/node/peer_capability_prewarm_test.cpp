/*
 * Tests the prewarm in layers: the concurrency limit alone, the fill function with stand-alone job
 * lists, a whole pass over configured peers, and the real ledger probe against a local test
 * server. Most cases inject a counting probe that holds its callers until the expected number run
 * together, which makes the peak an exact value instead of a matter of timing. Settings go through
 * environment variables, so the tests that change them hold an EnvGuard.
 */
#include "meshd/node/peer_capability_prewarm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "meshd/frame/env_test_support.h"
#include "meshd/ledger/ledger.h"
#include "platform/http/test_util.h"

namespace meshd::node {
namespace {

using namespace std::chrono_literals;

// Far longer than the 5 s that a counting probe may wait, so the deadline does not interfere with
// the counts.
platform::Context ctx() {
  return platform::Context().with_timeout(30s);
}

// The bases differ by number, so the size of the recorded set shows whether each job got its own
// base.
std::vector<probeJob> jobsFor(int n) {
  std::vector<probeJob> jobs;
  for (int i = 0; i < n; ++i) jobs.push_back({0, "https://peer-" + std::to_string(i) + ".example/"});
  return jobs;
}

// A probe that records the bases it was given and the most probes running at
// once. The first probes wait until `expect` run together (or a safety span
// passes), so the peak is reached whenever the fill allows it.
class CountingProbe {
 public:
  // The value is the number of probes that must be running together before the first ones are let
  // go; it has to be one the fill can reach, or the probes sit out their 5 s.
  explicit CountingProbe(int expect) : expect_(expect) {}
  // The returned function keeps a pointer to this object, so the object must outlive the fill that
  // uses it.
  peerCapabilityProbe fn() {
    return [this](frame::App&, const platform::Context&, std::string_view base) {
      std::unique_lock lock(mu_);
      bases_.insert(std::string(base));
      ++calls_;
      peak_ = std::max(peak_, ++running_);
      // Once set, this stays set, so later probes pass straight through. With 40 jobs and a cap of
      // 8, the first seven wait, the eighth releases them, and the other 32 do not block.
      if (running_ >= expect_) reached_ = true;
      cv_.notify_all();
      // The wait gives up the mutex, which is what lets further probes enter and raise the count.
      cv_.wait_for(lock, 5s, [this] { return reached_; });
      --running_;
    };
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::set<std::string> bases() {
    std::lock_guard lock(mu_);
    return bases_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int expect_;
  int running_ = 0, peak_ = 0, calls_ = 0;
  bool reached_ = false;
  std::set<std::string> bases_;
};

// Covers the caps from both sides: 100 is cut to 32, and 12 with no jobs still gives 1. Zero,
// negative and non-numeric settings fall back to 8.
TEST(PeerCapabilityPrewarm, Concurrency) {
  frame::test_support::EnvGuard env;
  struct Case {
    std::optional<std::string> value;
    size_t jobs;
    int64_t want;
  } cases[] = {{std::nullopt, 40, 8}, {"100", 40, 32}, {std::nullopt, 3, 3}, {"0", 40, 8},
               {"-2", 40, 8},         {"12", 40, 12},  {"12", 0, 1},         {"abc", 40, 8}};
  for (const auto& c : cases) {
    c.value ? env.set("RELAY_WALLET_WRITE_DISCOVERY_CONCURRENCY", *c.value)
            : env.unset("RELAY_WALLET_WRITE_DISCOVERY_CONCURRENCY");
    EXPECT_EQ(peerCapabilityPrewarmConcurrency(c.jobs), c.want)
        << c.value.value_or("<unset>") << " " << c.jobs;
  }
}

TEST(PeerCapabilityPrewarm, FillRunsEveryJobWithinTheCap) {
  frame::test_support::EnvGuard env;
  frame::App app;
  struct Case {
    std::optional<std::string> concurrency;
    int jobs;
    int cap;
  } cases[] = {{std::nullopt, 40, 8}, {"100", 40, 32}, {std::nullopt, 3, 3}, {"1", 5, 1}};
  for (const auto& c : cases) {
    c.concurrency ? env.set("RELAY_WALLET_WRITE_DISCOVERY_CONCURRENCY", *c.concurrency)
                  : env.unset("RELAY_WALLET_WRITE_DISCOVERY_CONCURRENCY");
    CountingProbe probe(c.cap);
    auto jobs = jobsFor(c.jobs);
    fillPeerCapabilityPrewarmProbes(app, ctx(), jobs, probe.fn());
    // Equality checks two things at once: a higher peak would break the cap, a lower one would
    // mean that free slots were left unused.
    EXPECT_EQ(probe.peak(), c.cap) << c.jobs;
    EXPECT_EQ(probe.calls(), c.jobs);
    EXPECT_EQ(probe.bases().size(), static_cast<size_t>(c.jobs));
  }
}

TEST(PeerCapabilityPrewarm, EndedContextStartsNothingMore) {
  frame::App app;
  CountingProbe probe(1);
  // A negative timeout puts the deadline in the past, so the fill must stop before its first job
  // even though slots are free.
  fillPeerCapabilityPrewarmProbes(app, platform::Context().with_timeout(-1s), jobsFor(5), probe.fn());
  EXPECT_EQ(probe.calls(), 0);

  // A context stopped while the first probes run: no further probe starts.
  frame::test_support::EnvGuard env;
  env.set("RELAY_WALLET_WRITE_DISCOVERY_CONCURRENCY", "2");
  std::stop_source stop;
  std::atomic<int> calls{0};
  auto stopping = [&](frame::App&, const platform::Context&, std::string_view) {
    ++calls;
    stop.request_stop();
  };
  fillPeerCapabilityPrewarmProbes(app, platform::Context(stop.get_token()), jobsFor(10), stopping);
  // Two probes can start before either asks for the stop. The third job needs a slot, and a slot
  // comes free only after a probe has requested the stop, so the check after the wait ends the
  // loop. The first job always starts, hence at least one.
  EXPECT_LE(calls.load(), 2);
  EXPECT_GE(calls.load(), 1);
}

TEST(PeerCapabilityPrewarm, PassProbesKnownPeersButNotItself) {
  frame::test_support::EnvGuard env;
  env.unset("APP_URL");
  env.unset("LOCAL_URL");
  env.unset("RELAY_WALLET_WRITE_DISCOVERY_CONCURRENCY");
  env.set("RELAY_PUBLIC_URL", "https://self.example");
  frame::App app;  // no database: the list is this node and KNOWN_PEERS

  struct Case {
    const char* known;
    std::set<std::string> want;
  } cases[] = {
      {"self.example, self.example/peer/ping", {}},
      {"", {}},
      {"b.example; self.example http://c.example:8080/peer",
       {"https://b.example/", "http://c.example:8080/"}},
  };
  for (const auto& c : cases) {
    env.set("KNOWN_PEERS", c.known);
    // The expected count is also the release point: the two peers of the last case must run
    // together, which the default limit allows.
    CountingProbe probe(static_cast<int>(c.want.size()));
    prewarmPeerCapabilities(app, ctx(), probe.fn());
    EXPECT_EQ(probe.bases(), c.want) << c.known;
    EXPECT_EQ(probe.calls(), static_cast<int>(c.want.size())) << c.known;
  }
}

// The real probe of the ledger area reaches the peer's wallet-write status.
TEST(PeerCapabilityPrewarm, WalletWriteProbeReachesThePeer) {
  frame::test_support::EnvGuard env;
  env.unset("APP_URL");
  env.unset("LOCAL_URL");
  env.set("RELAY_PUBLIC_URL", "https://self.example");
  env.set("RELAY_PEER_SIGNATURE_ENFORCE", "0");
  std::mutex mu;
  std::vector<std::string> seen;
  platform::http::testing::TestServer peer(
      [&](platform::http::Request& req, platform::http::ResponseWriter& w) {
        {
          // The handler and the test body both touch the list, so each takes the mutex.
          std::lock_guard lock(mu);
          seen.push_back(req.method + " " + req.path);
        }
        w.headers().set("Content-Type", "application/json");
        w.write_header(200);
        w.write(R"({"wallet_transfer_ready":true,"status":"ready"})");
      });
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  env.set("KNOWN_PEERS", base + " self.example");
  frame::App app;
  // A bare App has no ledger state, so it is set by hand for the real probe and its cache.
  app.ledger = ledger::newState(app);
  // No probe is passed, so the default one of the prewarm code runs.
  prewarmPeerCapabilities(app, ctx());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, std::vector<std::string>{"GET /network/relay/wallet-write/status"});
  }
  // The lookup uses the base with its trailing slash, the normal form in which the pass hands it
  // to the probe.
  auto cached = ledger::cachedWalletTransferPeerProbe(app, base);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ((*cached)["base_url"], platform::json::Json(base));
}

}  // namespace
}  // namespace meshd::node
