/*
 * Runs peer probes with bounded parallelism, for a repeating background worker or for one caller's
 * job list. A pass lists the peers, drops this node's own base URL and hands the rest to the fill
 * function, which starts one thread per job as slots come free and joins them before it returns. A
 * running count under a mutex links the probe threads to the starter; answers do not come back
 * this way, so a probe has to store its own.
 */
#include "meshd/node/peer_capability_prewarm.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "meshd/frame/background_wait.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/ledger/ledger.h"
#include "meshd/replication/replication.h"

namespace meshd::node {

using namespace std::chrono_literals;

namespace {

constexpr auto kFirstPass = 250ms;
constexpr auto kListLimit = 500ms;
constexpr auto kProbeLimit = 1500ms;

void walletWriteProbe(frame::App& app, const platform::Context& ctx, std::string_view base) {
  (void)ledger::probeWalletTransferPeerFresh(app, ctx, base);
}

// Waits for pred under the context's deadline and stop; false when the context ended first.
template <class Pred>
bool waitWithin(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                const platform::Context& ctx, Pred pred) {
  // A stop token does not carry the deadline, so a context with one needs the timed wait. Both
  // forms return the last value of pred, so true can also come back after a stop.
  if (ctx.deadline()) return cv.wait_until(lock, ctx.stop_token(), *ctx.deadline(), pred);
  return cv.wait(lock, ctx.stop_token(), pred);
}

}  // namespace

bool peerCapabilityPrewarmWanted() {
  return frame::envBool("RELAY_PEER_CAPABILITY_PREWARM_ENABLED", true);
}

frame::Duration peerCapabilityPrewarmInterval() {
  return frame::envDuration("RELAY_PEER_CAPABILITY_PREWARM_INTERVAL", 2s);
}

int64_t peerCapabilityPrewarmConcurrency(size_t jobs) {
  int64_t p = frame::envPositiveInt("RELAY_WALLET_WRITE_DISCOVERY_CONCURRENCY", 8);
  // With 40 jobs a setting of 100 is cut to 32; with 3 jobs the default 8 becomes 3. Zero jobs
  // would give 0, which the last step lifts to 1.
  p = std::min<int64_t>(p, 32);
  p = std::min<int64_t>(p, static_cast<int64_t>(jobs));
  return std::max<int64_t>(p, 1);
}

void startPeerCapabilityPrewarmWorker(frame::App& app) {
  if (!peerCapabilityPrewarmWanted()) return;
  const frame::Duration interval = peerCapabilityPrewarmInterval();
  // The interval is read once and copied in, so a later change of the variable has no effect. The
  // App is held by reference and must outlive the worker.
  app.startWorker("peer capability prewarm", [&app, interval](std::stop_token stop) {
    const platform::Context bg(stop);
    frame::Duration wait = kFirstPass;
    while (frame::sleepUnlessStopped(stop, wait)) {
      prewarmPeerCapabilities(app, bg);
      wait = interval;
    }
  });
}

void prewarmPeerCapabilities(frame::App& app, const platform::Context& ctx,
                             const peerCapabilityProbe& probe) {
  const std::string own = frame::configuredRelayBaseURL();
  std::vector<std::string> urls;
  {
    const platform::Context listing = ctx.with_timeout(kListLimit);
    urls = replication::peerDiscoveryURLs({}, replication::relaySyncPeers(app, listing, nullptr));
  }
  std::vector<probeJob> jobs;
  for (const auto& url : urls) {
    std::string base = frame::normalizeRelayBaseURL(url);
    if (base.empty() || base == own) continue;
    jobs.push_back(probeJob{0, std::move(base)});
  }
  if (jobs.empty()) return;
  // The probe limit starts counting here, so a slow listing does not use it up, though ctx itself
  // may end sooner.
  fillPeerCapabilityPrewarmProbes(app, ctx.with_timeout(kProbeLimit), jobs, probe);
}

void fillPeerCapabilityPrewarmProbes(frame::App& app, const platform::Context& ctx,
                                     const std::vector<probeJob>& jobs, const peerCapabilityProbe& probe) {
  if (jobs.empty()) return;
  // The conditional makes a temporary; binding it to this reference keeps it alive until the
  // function ends, after the joins.
  const peerCapabilityProbe& run = probe ? probe : peerCapabilityProbe(walletWriteProbe);
  const int64_t slots = peerCapabilityPrewarmConcurrency(jobs.size());
  std::mutex mu;
  std::condition_variable_any cv;
  int64_t running = 0;
  // Declared after the mutex, the condition variable and the count, so it is destroyed first: on
  // an exception the threads are joined while those still exist.
  std::vector<std::jthread> tasks;
  tasks.reserve(jobs.size());
  for (const auto& job : jobs) {
    {
      std::unique_lock lock(mu);
      if (ctx.done() || !waitWithin(cv, lock, ctx, [&] { return running < slots; })) break;
      // The context may have ended while this job waited for its slot.
      if (ctx.done()) break;
      // Counted by the starter, not by the new thread, so the next turn of the loop already sees
      // the slot as taken.
      ++running;
    }
    tasks.emplace_back([&, base = job.base] {
      try {
        run(app, ctx, base);
      } catch (...) {
        // A failed probe is the probe's own business; the slot is freed all the same.
      }
      {
        std::lock_guard lock(mu);
        --running;
      }
      cv.notify_all();
    });
  }
  // Joined here, not left running: a probe must never outlive the App it uses.
  for (auto& t : tasks) t.join();
}

}  // namespace meshd::node
