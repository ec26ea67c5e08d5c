/*
 * Keeps a verifier daemon running and exchanges newline-terminated requests and replies with it
 * over pipes. exchange drives several workers from one thread: it hands chunks out, writes what
 * the pipes take, polls, and stores each reply under the index of its chunk. Replies carry no
 * identifier here, so everything rests on each daemon answering in the order it was asked. request
 * is the same path with one worker and one chunk, and start uses it for the ping handshake. A
 * worker that still owes a reply when an exchange fails is closed.
 */
#include "meshd/traffic/lattix_pool.h"

#include <array>
#include <cerrno>
#include <utility>

#include "meshd/traffic/lattix_child.h"

namespace meshd::traffic {

using namespace lattix_child;

Result<std::unique_ptr<mldsaVerifierWorker>> mldsaVerifierWorker::start(const platform::Context& ctx,
                                                                        const std::string& path,
                                                                        Duration timeout) {
  if (auto e = contextError(ctx)) return std::unexpected(std::move(*e));
  auto spawned = spawnChild(path, {"daemon-jsonl"}, {});
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  std::unique_ptr<mldsaVerifierWorker> w(new mldsaVerifierWorker());
  // The worker takes over the pid and pipes before the handshake, so on a failed ping its
  // destructor closes the pipes, kills the child and reaps it.
  w->pid_ = spawned->pid;
  w->stdin_ = spawned->in;
  w->stdout_ = spawned->out;
  auto reply = w->request(ctx.with_timeout(timeout), "ping", {});
  if (!reply) return std::unexpected(reply.error().wrap("lattix daemon handshake"));
  return w;
}

mldsaVerifierWorker::~mldsaVerifierWorker() {
  close();
}

void mldsaVerifierWorker::close() {
  closeFd(stdin_);
  closeFd(stdout_);
  // The test matters beyond skipping work: kill() with pid -1 would signal every process it may
  // reach. Resetting pid_ below lets the destructor run after an earlier close().
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitAnyway(pid_, &status);
  }
  pid_ = -1;
  buffered_.clear();
  scanned_ = 0;
}

void mldsaVerifierWorker::queueLine(std::string_view op, std::span<const mldsaVerifyPayload> payloads) {
  // The buffer is reset only once all of it is sent. With 200 of 500 bytes written, a new line is
  // appended at 500 and written_ stays at 200, so the pending tail goes out first.
  if (written_ == out_.size()) {
    // The buffer is kept between requests: a large batch line would
    // otherwise be mapped, faulted in and unmapped again on every call.
    if (out_.capacity() > kKeptLineBytes) std::string().swap(out_);
    out_.clear();
    written_ = 0;
  }
  appendMLDSADaemonRequest(out_, op, payloads);
  out_ += '\n';
}

std::optional<std::string> mldsaVerifierWorker::takeLine() {
  // The search resumes at scanned_, so a long reply is not rescanned after each read. With "abc"
  // buffered scanned_ becomes 3; once "d\ne" arrives the newline is found at 4, "abcd" is returned
  // and "e" stays.
  const auto nl = buffered_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = buffered_.size();
    return std::nullopt;
  }
  std::string reply = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  scanned_ = 0;
  return reply;
}

Result<std::string> mldsaVerifierWorker::request(const platform::Context& ctx, std::string_view op,
                                                 std::span<const mldsaVerifyPayload> payloads) {
  mldsaVerifierWorker* const self = this;
  const std::span<const mldsaVerifyPayload> chunk[] = {payloads};
  auto replies = exchange(ctx, std::span(&self, 1), op, chunk);
  if (!replies) return std::unexpected(std::move(replies.error()));
  return std::move(replies->front());
}

// Each worker may appear only once in workers, since two queues over one reply stream would mix up
// the answers. The result has one reply per chunk, in chunk order, whichever worker answered it.
Result<std::vector<std::string>> mldsaVerifierWorker::exchange(
    const platform::Context& ctx, std::span<mldsaVerifierWorker* const> workers, std::string_view op,
    std::span<const std::span<const mldsaVerifyPayload>> chunks) {
  for (const auto* w : workers) {
    if (w->closed()) return platform::fail(ErrorCode::Unavailable, "lattix daemon is closed");
    // Replies are matched to requests by order alone: a line nobody asked for would shift them all.
    if (!w->buffered_.empty())
      return platform::fail(ErrorCode::Unavailable, "lattix daemon wrote more lines than requests");
  }
  const std::size_t k = workers.size();
  // The chunks each worker holds, oldest first: its next reply line answers the oldest.
  struct Held {
    std::array<std::size_t, kQueuedRequests> chunk{};
    std::size_t first = 0, count = 0;
  };
  std::vector<Held> held(k);
  std::vector<std::string> replies(chunks.size());
  std::size_t handedOut = 0, answered = 0;
  // Does nothing when the chunks have run out or the worker's queue is full. The slots form a
  // ring: if kQueuedRequests were 2, with first 1 and count 1, the next index would go to slot (1
  // + 1) % 2 = 0.
  auto handOut = [&](std::size_t i) {
    Held& h = held[i];
    if (handedOut == chunks.size() || h.count == kQueuedRequests) return;
    workers[i]->queueLine(op, chunks[handedOut]);
    h.chunk[(h.first + h.count++) % kQueuedRequests] = handedOut++;
  };
  // A worker with a request unanswered may be mid-answer: it can never serve another one.
  auto failed = [&](Error e) -> Result<std::vector<std::string>> {
    for (std::size_t i = 0; i < k; ++i) {
      if (held[i].count > 0) workers[i]->close();
    }
    return std::unexpected(std::move(e));
  };

  StopWaker waker(ctx.stop_token());
  SigpipeBlock guard;
  // Writes what the pipe takes of a worker's pending lines.
  auto writeSome = [&](mldsaVerifierWorker& w) -> Status {
    while (w.written_ < w.out_.size()) {
      const ssize_t n = ::write(w.stdin_, w.out_.data() + w.written_, w.out_.size() - w.written_);
      if (n > 0) {
        w.written_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return {};  // full: wait for room
      // errno is copied first because the calls below may change it before the message is built.
      const int e = errno;
      if (e == EPIPE) guard.sawEpipe();
      return platform::fail(ErrorCode::Unavailable, "write to lattix daemon: " + errnoText(e));
    }
    return {};
  };

  // The first lines go out one worker after another, each written before the next is made, so the first
  // daemons are at work while the later lines are still being put together.
  for (std::size_t round = 0; round < kQueuedRequests; ++round) {
    for (std::size_t i = 0; i < k; ++i) {
      handOut(i);
      if (auto st = writeSome(*workers[i]); !st) return failed(std::move(st.error()));
    }
  }

  std::vector<pollfd> fds;
  std::vector<std::size_t> owner;
  for (;;) {
    for (std::size_t i = 0; i < k; ++i) {
      mldsaVerifierWorker& w = *workers[i];
      Held& h = held[i];
      // One read may bring several lines, so all that answer held requests are taken before
      // polling again; each one frees a slot that handOut refills at once.
      while (h.count > 0) {
        auto line = w.takeLine();
        if (!line) break;
        replies[h.chunk[h.first]] = std::move(*line);
        h.first = (h.first + 1) % kQueuedRequests;
        --h.count;
        ++answered;
        handOut(i);
      }
      // Even part of a line is too much when no request is open. The worker may stay open after
      // this, but its non-empty buffer makes the next exchange refuse it.
      if (h.count == 0 && !w.buffered_.empty()) {
        return failed(Error(ErrorCode::Unavailable, "lattix daemon wrote more lines than requests"));
      }
      // Complete lines are already taken out here, so the limit applies to a single unfinished
      // reply.
      if (w.buffered_.size() > kMaxOutputBytes) {
        return failed(Error(ErrorCode::TooLarge, "lattix daemon reply line too long"));
      }
      // Sends lines just queued by handOut, and also continues a partial write once the poll has
      // reported room.
      if (auto st = writeSome(w); !st) return failed(std::move(st.error()));
    }
    if (answered == chunks.size()) return replies;

    // owner runs parallel to fds and maps each entry back to its worker, which can appear twice:
    // once for writing and once for reading.
    fds.clear();
    owner.clear();
    for (std::size_t i = 0; i < k; ++i) {
      const mldsaVerifierWorker& w = *workers[i];
      if (w.written_ < w.out_.size()) {
        fds.push_back({w.stdin_, POLLOUT, 0});
        owner.push_back(i);
      }
      if (held[i].count > 0) {
        fds.push_back({w.stdout_, POLLIN, 0});
        owner.push_back(i);
      }
    }
    if (auto st = pollUntil(ctx, fds, waker); !st) return failed(std::move(st.error()));
    for (std::size_t j = 0; j < fds.size(); ++j) {
      mldsaVerifierWorker& w = *workers[owner[j]];
      if (fds[j].revents == 0 || fds[j].fd != w.stdout_) continue;  // writers go round again
      char chunk[kReplyReadBytes];
      const ssize_t n = ::read(w.stdout_, chunk, sizeof chunk);
      if (n > 0) {
        w.buffered_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // Stdout is polled only while a reply is owed, so end of file here means that an answer is
      // missing.
      if (n == 0) return failed(Error(ErrorCode::Unavailable, "read from lattix daemon: EOF"));
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return failed(Error(ErrorCode::Unavailable, "read from lattix daemon: " + errnoText(errno)));
    }
  }
}

}  // namespace meshd::traffic
