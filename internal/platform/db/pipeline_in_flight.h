// A pipeline read without blocking: sent at once, then read whenever its
// socket is ready, so that a thread serving many sockets can wait for it
// among them. The answers and errors are exec_pipeline's.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/context.h"
#include "platform/db/cached_pipeline.h"
#include "platform/db/conn.h"
#include "platform/db/pipeline.h"
#include "platform/db/rows.h"
#include "platform/error.h"

namespace platform::db {

namespace detail {
struct PipelineRun;
}

class PipelineInFlight {
 public:
  enum class Progress {
    Done,   // every result is in (or the pipeline failed): finish answers without waiting
    Read,   // call advance again once the socket can be read
    Write,  // the same, once it can be written (the statements are not all sent yet)
  };

  // Sends the statements and the sync, as exec_pipeline with these options
  // would (options.failed_at is not used: see failed_at()), without waiting
  // for anything. The lease goes with the pipeline. Fails as exec_pipeline
  // does for what goes wrong before any result is read.
  static Result<PipelineInFlight> start(Conn conn, std::vector<Statement> statements,
                                        const PipelineOptions& options = {});

  PipelineInFlight();
  PipelineInFlight(PipelineInFlight&&) noexcept;
  PipelineInFlight& operator=(PipelineInFlight&&) noexcept;
  // Unfinished, the connection is marked broken: it is closed, never put back
  // idle with results still coming.
  ~PipelineInFlight();

  // Reads what has arrived and takes every whole result, never blocking.
  Progress advance();
  // The connection's socket, for the caller's readiness watch.
  int socket() const;
  // Whether advance has said Done.
  bool done() const;

  // The answer exec_pipeline would have given: after Done at once, otherwise
  // after reading the rest under ctx exactly as exec_pipeline does (at its
  // deadline or stop the server is asked to cancel, and a short grace follows).
  // Once only.
  Result<std::vector<Rows>> finish(const Context& ctx);
  // After a failed finish: the index of the statement that failed first.
  std::size_t failed_at() const;

  // The lease, for more statements once finished (it is broken after a lost
  // pipeline, as with exec_pipeline).
  Conn& conn();

 private:
  std::unique_ptr<detail::PipelineRun> run_;
};

}  // namespace platform::db
