// The lattix processes behind ML-DSA-65 verification: a pool of long-lived
// daemons speaking JSON lines over pipes, and the one-shot batch run used when
// no daemon can be had. Every child is started with posix_spawn, bounded by a
// deadline, killed when it overruns and always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace meshd::traffic {

using Duration = std::chrono::nanoseconds;

// One item as lattix reads it: lower-case hex of message ("m"), signature
// ("s") and public key ("p").
struct mldsaVerifyPayload {
  std::string Message;
  std::string Signature;
  std::string PublicKey;
};

// One result of either lattix mode; a missing or null "ok" reads as false.
struct mldsaVerifyResult {
  bool OK = false;
};

// One consecutive piece of a batch: `Items` payloads went to one lattix run, which answered `Results`
// (not necessarily as many; the caller checks).
struct mldsaChunkResults {
  std::size_t Items = 0;
  std::vector<mldsaVerifyResult> Results;
};

// {"op":"<op>"} or {"op":"<op>","items":[{"m":..,"s":..,"p":..},...]} (items
// left out when empty), without the line end.
std::string encodeMLDSADaemonRequest(std::string_view op, std::span<const mldsaVerifyPayload> payloads);
// The payload list as one JSON array, the one-shot run's standard input.
std::string encodeMLDSAPayloadArray(std::span<const mldsaVerifyPayload> payloads);
// Reads {"results":[{"ok":bool},...]}; other members are ignored. A missing or
// null "results" is an empty list; wrong types are errors (Parse).
platform::Result<std::vector<mldsaVerifyResult>> decodeMLDSAVerifyBatchResponse(std::string_view text);

// The context's end as an error: Canceled "context canceled" or Timeout
// "context deadline exceeded"; nullopt while it is still running.
std::optional<platform::Error> contextError(const platform::Context& ctx);

// One lattix process in daemon mode ("daemon-jsonl"); standard error is
// discarded. Closing it (or destroying it) closes its input, kills it and
// waits for it, so no child outlives its worker.
class mldsaVerifierWorker {
 public:
  // Starts the process and makes the "ping" handshake under ctx limited further
  // to timeout; any reply line counts. On failure the child is already reaped.
  static platform::Result<std::unique_ptr<mldsaVerifierWorker>> start(const platform::Context& ctx,
                                                                      const std::string& path,
                                                                      Duration timeout);

  ~mldsaVerifierWorker();
  mldsaVerifierWorker(const mldsaVerifierWorker&) = delete;
  mldsaVerifierWorker& operator=(const mldsaVerifierWorker&) = delete;

  // Writes one request line and waits for one reply line (without its "\n").
  // When ctx ends first the worker is closed and the context's error returned;
  // end of output before a line end is an error.
  platform::Result<std::string> request(const platform::Context& ctx, std::string_view op,
                                        std::span<const mldsaVerifyPayload> payloads);
  // One request per chunk (op with chunks[j]) spread over the workers, the replies in chunk order.
  // Chunks are handed out as workers free up, each worker holding up to kQueuedRequests of them, so it
  // finds its next line waiting when it answers one (lattix answers strictly in order). The first
  // failure or the end of ctx ends the wait and is returned; every worker with a request still
  // unanswered is then closed, as it may be mid-answer.
  static constexpr std::size_t kQueuedRequests = 2;
  static platform::Result<std::vector<std::string>> exchange(
      const platform::Context& ctx, std::span<mldsaVerifierWorker* const> workers, std::string_view op,
      std::span<const std::span<const mldsaVerifyPayload>> chunks);
  void close();

  pid_t pid() const { return pid_; }
  bool closed() const { return pid_ < 0; }

 private:
  mldsaVerifierWorker() = default;

  // Adds a request line to the bytes still to be written.
  void queueLine(std::string_view op, std::span<const mldsaVerifyPayload> payloads);
  // The reply line when a whole one is buffered, taken out of the buffer.
  std::optional<std::string> takeLine();

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
  std::size_t scanned_ = 0;  // bytes of buffered_ known to hold no line end
  std::string out_;          // request lines not yet fully written
  std::size_t written_ = 0;  // bytes of out_ written
};

// Up to `size` daemon workers, started on demand; idle ones wait in a queue.
class mldsaVerifierPool {
 public:
  mldsaVerifierPool(std::string path, int64_t size, Duration timeout);
  ~mldsaVerifierPool();
  mldsaVerifierPool(const mldsaVerifierPool&) = delete;
  mldsaVerifierPool& operator=(const mldsaVerifierPool&) = delete;

  // Below this many items per chunk a batch is not shared: the extra request costs more than the
  // parallel checking saves.
  static constexpr std::size_t kMinChunkItems = 16;
  // A shared batch is cut into about this many chunks per worker, so a worker that is slowed down
  // (the machine is busy) takes fewer of them instead of holding up the whole batch.
  static constexpr std::size_t kChunksPerWorker = 4;

  // One batch on one worker. A worker whose request or reply failed is closed;
  // the number of results is not checked here.
  platform::Result<std::vector<mldsaVerifyResult>> verifyBatch(const platform::Context& ctx,
                                                               std::span<const mldsaVerifyPayload> payloads);
  // One batch shared out: a first worker as acquire gets it, plus every further worker to be had without
  // waiting (tryAcquire), as long as there are kMinChunkItems for each. With more than one worker the
  // batch is cut into consecutive chunks of near equal size (at least kMinChunkItems, about
  // kChunksPerWorker per worker), handed out as the workers free up. The chunks come back in input
  // order. Any worker's failure fails the whole batch; the numbers of results are not checked here.
  platform::Result<std::vector<mldsaChunkResults>> verifyChunks(const platform::Context& ctx,
                                                                std::span<const mldsaVerifyPayload> payloads);

  // An idle worker, a new one while fewer than `size` are alive, else the first
  // one released before ctx ends. "mldsa verifier pool is closed" once closed.
  platform::Result<std::unique_ptr<mldsaVerifierWorker>> acquire(const platform::Context& ctx);
  // Without waiting: an idle worker, else a new one while fewer than `size` are alive; nullptr when
  // every worker is busy or the pool is closed. A failed start is returned.
  platform::Result<std::unique_ptr<mldsaVerifierWorker>> tryAcquire(const platform::Context& ctx);
  // Back to the idle queue when healthy and the pool is open, else closed.
  void release(std::unique_ptr<mldsaVerifierWorker> worker, bool healthy);
  // Starts workers up to `size` (stopping at the first failure) and leaves them idle.
  void prewarm(const platform::Context& ctx);
  // Refuses further acquires and closes the idle workers; workers in use are
  // closed when released. A second call does nothing.
  void close();

  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }
  Duration timeout() const { return timeout_; }
  // Workers alive, idle or in use.
  int64_t total() const;
  bool isClosed() const;
  // Process ids of the idle workers, oldest first.
  std::vector<pid_t> idlePids() const;

 private:
  // Counts a new worker in and starts it outside the lock (which must be held on entry); undone when
  // the start fails.
  platform::Result<std::unique_ptr<mldsaVerifierWorker>> startCounted(std::unique_lock<std::mutex>& lock,
                                                                      const platform::Context& ctx);
  platform::Result<std::vector<mldsaChunkResults>> runChunks(const platform::Context& ctx,
                                                             std::span<const mldsaVerifyPayload> payloads,
                                                             std::size_t maxWorkers);

  const std::string path_;
  const int64_t size_;
  const Duration timeout_;

  mutable std::mutex mu_;
  std::condition_variable_any idleReady_;
  int64_t total_ = 0;
  bool closed_ = false;
  std::deque<std::unique_ptr<mldsaVerifierWorker>> idle_;
};

// One run of a child process to its end.
struct childProcessRun {
  std::string Stdout;
  std::string Stderr;
  int WaitStatus = 0;
  std::string ExitText;    // "exit status 1", "signal: killed", ...
  bool Succeeded = false;  // exited with status 0 and was not stopped by us
  // Why we stopped it early: the context's end or an output above 64 MiB.
  std::optional<platform::Error> Failure;
};

// Runs `path args...` once: input on its standard input (the null device
// when none), standard output and error collected in full, killed when ctx
// ends and always reaped. searchPath looks a path without "/" up in PATH.
// Only a child that cannot be started is an error.
platform::Result<childProcessRun> runChildProcess(const platform::Context& ctx, const std::string& path,
                                                  const std::vector<std::string>& args,
                                                  const std::optional<std::string>& input,
                                                  bool searchPath = false);

// Runs `path mldsa-verify-batch` once with the payload array on standard input,
// killed when ctx ends. A failed run's error is its trimmed standard error, or
// the run's own error ("exit status 2", "signal: killed", the context's error)
// when standard error is empty.
platform::Result<std::vector<mldsaVerifyResult>> runMLDSAVerifyBatchOnce(
    const platform::Context& ctx, const std::string& path, std::span<const mldsaVerifyPayload> payloads);

}  // namespace meshd::traffic
