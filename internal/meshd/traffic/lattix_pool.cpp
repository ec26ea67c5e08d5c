/*
 * Lends long-lived lattix daemon processes to callers and runs signature batches on them. A batch
 * goes through runChunks, which acquires workers, cuts the payloads, passes them to the workers'
 * exchange and decodes the replies, then gives the workers back through release with a verdict on
 * their health. The idle queue, the worker count and the closed flag share one mutex, while
 * starting and killing processes happens with it unlocked. A worker taken out has to come back
 * through release, healthy or not, or its place in the count stays taken.
 */
#include "meshd/traffic/lattix_pool.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace meshd::traffic {

using platform::Error;
using platform::ErrorCode;
using platform::Result;
using platform::Status;

mldsaVerifierPool::mldsaVerifierPool(std::string path, int64_t size, Duration timeout)
    : path_(std::move(path)),
      size_(size <= 0 ? 1 : size),
      timeout_(timeout <= Duration::zero() ? std::chrono::seconds(1) : timeout) {}

mldsaVerifierPool::~mldsaVerifierPool() {
  close();
}

Result<std::unique_ptr<mldsaVerifierWorker>> mldsaVerifierPool::startCounted(
    std::unique_lock<std::mutex>& lock, const platform::Context& ctx) {
  // The slot is taken before the lock is dropped: concurrent callers then see it as used and
  // cannot start more than size_ workers while this one is still in its handshake.
  ++total_;
  lock.unlock();
  auto w = mldsaVerifierWorker::start(ctx, path_, timeout_);
  if (!w) {
    lock.lock();
    --total_;
    lock.unlock();
    // The freed slot makes the waiters' condition true, so one of them is woken to try a start of
    // its own.
    idleReady_.notify_one();
  }
  return w;
}

Result<std::unique_ptr<mldsaVerifierWorker>> mldsaVerifierPool::acquire(const platform::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      auto w = std::move(idle_.front());
      idle_.pop_front();
      return w;
    }
    if (closed_) return platform::fail(ErrorCode::Unavailable, "mldsa verifier pool is closed");
    if (total_ < size_) return startCounted(lock, ctx);
    // Every worker is busy: wait for one to come back (or a slot to free up).
    auto ready = [&] { return !idle_.empty() || closed_ || total_ < size_; };
    bool woke;
    if (ctx.deadline()) {
      woke = idleReady_.wait_until(lock, ctx.stop_token(), *ctx.deadline(), ready);
    } else {
      woke = idleReady_.wait(lock, ctx.stop_token(), ready);
    }
    // False means the stop or the deadline came while the condition still did not hold.
    if (!woke) {
      auto e = contextError(ctx);
      return std::unexpected(e ? std::move(*e) : Error(ErrorCode::Timeout, "context deadline exceeded"));
    }
  }
}

Result<std::unique_ptr<mldsaVerifierWorker>> mldsaVerifierPool::tryAcquire(const platform::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    auto w = std::move(idle_.front());
    idle_.pop_front();
    return w;
  }
  // A null worker is a success value here, distinct from a failed start, and tells the caller to
  // go on without one.
  if (closed_ || total_ >= size_) return std::unique_ptr<mldsaVerifierWorker>();
  return startCounted(lock, ctx);
}

void mldsaVerifierPool::release(std::unique_ptr<mldsaVerifierWorker> worker, bool healthy) {
  if (!worker) return;
  std::unique_lock lock(mu_);
  if (healthy && !closed_ && !worker->closed() && idle_.size() < static_cast<std::size_t>(size_)) {
    idle_.push_back(std::move(worker));
    lock.unlock();
    idleReady_.notify_one();
    return;
  }
  --total_;
  lock.unlock();
  worker.reset();  // kills and reaps outside the lock
  idleReady_.notify_one();
}

Result<std::vector<mldsaVerifyResult>> mldsaVerifierPool::verifyBatch(
    const platform::Context& ctx, std::span<const mldsaVerifyPayload> payloads) {
  auto chunks = runChunks(ctx, payloads, 1);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  return std::move(chunks->front().Results);
}

Result<std::vector<mldsaChunkResults>> mldsaVerifierPool::verifyChunks(
    const platform::Context& ctx, std::span<const mldsaVerifyPayload> payloads) {
  // With size_ 4, 31 items want 1 worker, 32 want 2, and 100 want 4 (100 / 16 is 6, clamped).
  const auto wanted =
      std::clamp<std::size_t>(payloads.size() / kMinChunkItems, 1, static_cast<std::size_t>(size_));
  return runChunks(ctx, payloads, wanted);
}

Result<std::vector<mldsaChunkResults>> mldsaVerifierPool::runChunks(
    const platform::Context& ctx, std::span<const mldsaVerifyPayload> payloads, std::size_t maxWorkers) {
  std::vector<std::unique_ptr<mldsaVerifierWorker>> held;
  auto first = acquire(ctx);
  if (!first) return std::unexpected(std::move(first.error()));
  held.push_back(std::move(*first));
  // Only the first worker is waited for: a caller that waited while holding one could deadlock
  // against another doing the same.
  while (held.size() < maxWorkers) {
    auto more = tryAcquire(ctx);
    if (!more) {
      // These workers were sent nothing yet, so they go back as healthy.
      for (auto& w : held) release(std::move(w), true);
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) break;
    held.push_back(std::move(*more));
  }

  // One worker takes the batch whole; several share chunks of near equal size.
  const std::size_t n = payloads.size();
  std::size_t count = 1;
  if (held.size() > 1) {
    const std::size_t target = held.size() * kChunksPerWorker;
    // The target only ever raises the chunk size above the minimum. 100 items on 4 workers: 100 /
    // 16 rounds up to 7, raised to 16, giving 6 chunks. 200 items on 3 workers: 200 / 12 rounds up
    // to 17, giving 11 chunks.
    const std::size_t items = std::max(kMinChunkItems, (n + target - 1) / target);
    count = std::max<std::size_t>(n / items, 1);
  }
  std::vector<std::span<const mldsaVerifyPayload>> chunks;
  chunks.reserve(count);
  for (std::size_t i = 0, at = 0; i < count; ++i) {
    // The remainder goes one item each to the first chunks: 100 in 6 chunks is four of 17 and two
    // of 16.
    const std::size_t len = n / count + (i < n % count ? 1 : 0);
    chunks.push_back(payloads.subspan(at, len));
    at += len;
  }
  std::vector<mldsaVerifierWorker*> workers;
  for (const auto& w : held) workers.push_back(w.get());

  auto replies = mldsaVerifierWorker::exchange(ctx, workers, "mldsa-verify-batch", chunks);
  if (!replies) {
    for (auto& w : held) release(std::move(w), false);
    return std::unexpected(std::move(replies.error()));
  }
  std::vector<mldsaChunkResults> out;
  out.reserve(chunks.size());
  for (std::size_t j = 0; j < chunks.size(); ++j) {
    auto results = decodeMLDSAVerifyBatchResponse((*replies)[j]);
    if (!results) {
      // A worker that answers with something else is not to be trusted again; the batch fails
      // anyway, and with it the pool.
      for (auto& w : held) release(std::move(w), false);
      return std::unexpected(std::move(results.error()));
    }
    out.push_back({chunks[j].size(), std::move(*results)});
  }
  for (auto& w : held) release(std::move(w), true);
  return out;
}

void mldsaVerifierPool::prewarm(const platform::Context& ctx) {
  // Workers are held until the loop ends, since one released earlier would be handed out again
  // instead of a new one being started.
  std::vector<std::unique_ptr<mldsaVerifierWorker>> held;
  for (int64_t i = 0; i < size_; ++i) {
    auto w = acquire(ctx);
    if (!w) break;
    held.push_back(std::move(*w));
  }
  for (auto& w : held) release(std::move(w), true);
}

void mldsaVerifierPool::close() {
  std::deque<std::unique_ptr<mldsaVerifierWorker>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    // Workers in use stay counted until release takes them off.
    total_ -= static_cast<int64_t>(idle.size());
  }
  idleReady_.notify_all();
  idle.clear();
}

int64_t mldsaVerifierPool::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

bool mldsaVerifierPool::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<pid_t> mldsaVerifierPool::idlePids() const {
  std::lock_guard lock(mu_);
  std::vector<pid_t> out;
  for (const auto& w : idle_) out.push_back(w->pid());
  return out;
}

}  // namespace meshd::traffic
