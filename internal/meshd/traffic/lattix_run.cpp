/*
 * Runs a child program to its end and, on top of that, verifies one batch of payloads with a fresh
 * process. runChildProcess feeds stdin and drains both output pipes in one poll loop, then waits
 * for the exit and gathers everything in one record. runMLDSAVerifyBatchOnce sends the batch as a
 * JSON array on stdin, turns a failed run into an error and passes the stdout of a good one to the
 * decoder.
 */
#include "meshd/traffic/lattix_pool.h"

#include <cerrno>
#include <utility>

#include "meshd/frame/text.h"
#include "meshd/traffic/lattix_child.h"

namespace meshd::traffic {

using namespace lattix_child;

// An error is returned only when the spawn fails. Later trouble, such as a timeout, lands in
// run.Failure beside the output read so far, so callers must test Succeeded as well.
Result<childProcessRun> runChildProcess(const platform::Context& ctx, const std::string& path,
                                        const std::vector<std::string>& args,
                                        const std::optional<std::string>& input, bool searchPath) {
  auto spawned =
      spawnChild(path, args, {.captureStderr = true, .inputNull = !input, .searchPath = searchPath});
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  Spawned child = *spawned;
  const std::string_view data = input ? std::string_view(*input) : std::string_view();
  childProcessRun run;
  std::size_t written = 0;
  StopWaker waker(ctx.stop_token());

  {
    SigpipeBlock guard;
    char chunk[kReadChunk];
    // Input and output share one loop because a child blocked on a full output pipe stops reading,
    // and a parent stuck writing to it would wait forever.
    while (child.in >= 0 || child.out >= 0 || child.err >= 0) {
      std::vector<pollfd> fds;
      if (child.in >= 0) fds.push_back({child.in, POLLOUT, 0});
      if (child.out >= 0) fds.push_back({child.out, POLLIN, 0});
      if (child.err >= 0) fds.push_back({child.err, POLLIN, 0});
      if (auto st = pollUntil(ctx, fds, waker); !st) {
        run.Failure = std::move(st.error());
        break;
      }
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == child.in) {
          // Empty input writes zero bytes, which already equals data.size(), so stdin is closed at
          // once and the child sees end of file.
          ssize_t n = ::write(child.in, data.data() + written, data.size() - written);
          if (n > 0) written += static_cast<std::size_t>(n);
          if (n < 0 && errno == EPIPE) guard.sawEpipe();
          // A child that stops reading early is judged by its exit and output.
          if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
              written == data.size()) {
            closeFd(child.in);
          }
          continue;
        }
        std::string& sink = p.fd == child.out ? run.Stdout : run.Stderr;
        int& fd = p.fd == child.out ? child.out : child.err;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
          sink.append(chunk, static_cast<std::size_t>(n));
          // The limit holds for each stream on its own; the break leaves the inner loop and
          // run.Failure then ends the outer one.
          if (sink.size() > kMaxOutputBytes) {
            run.Failure = Error(ErrorCode::TooLarge, "child output too large");
            break;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          closeFd(fd);
        }
      }
      if (run.Failure) break;
    }
  }
  closeFd(child.in);
  closeFd(child.out);
  closeFd(child.err);

  std::optional<int> status;
  if (!run.Failure) {
    // Closed output pipes do not prove that the child has exited, so this wait is bound to the
    // context too.
    status = waitExit(ctx, child.pid, waker);
    if (!status)
      run.Failure = contextError(ctx).value_or(Error(ErrorCode::Timeout, "context deadline exceeded"));
  }
  bool killed = false;
  if (!status) {
    ::kill(child.pid, SIGKILL);
    killed = true;
    int st = 0;
    waitAnyway(child.pid, &st);
    status = st;
  }
  run.WaitStatus = *status;
  // A child that exits with 0 just before SIGKILL lands still has a clean status, hence the test
  // of killed.
  run.Succeeded = !killed && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  run.ExitText = exitText(*status);
  return run;
}

Result<std::vector<mldsaVerifyResult>> runMLDSAVerifyBatchOnce(const platform::Context& ctx,
                                                               const std::string& path,
                                                               std::span<const mldsaVerifyPayload> payloads) {
  auto run = runChildProcess(ctx, path, {"mldsa-verify-batch"}, encodeMLDSAPayloadArray(payloads));
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->Succeeded) {
    std::string_view trimmed = frame::trimSpace(run->Stderr);
    // Stderr text wins as the message while the code comes from run.Failure if set: exit status 3
    // with "bad key\n" gives Unavailable and "bad key".
    ErrorCode code = run->Failure ? run->Failure->code() : ErrorCode::Unavailable;
    if (!trimmed.empty()) return platform::fail(code, std::string(trimmed));
    if (run->Failure && run->Failure->code() == ErrorCode::TooLarge) {
      return platform::fail(ErrorCode::TooLarge, "lattix output too large");
    }
    return platform::fail(code, run->ExitText);
  }
  return decodeMLDSAVerifyBatchResponse(run->Stdout);
}

}  // namespace meshd::traffic
