// One pipeline from its send to its answer, whether read blocking (exec_pipeline,
// on the caller's lease) or whenever its socket is ready (PipelineInFlight, on
// a lease of its own). Internal to platform_db.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/db/cached_pipeline.h"
#include "platform/db/conn.h"
#include "platform/db/connection.h"
#include "platform/db/pipeline.h"
#include "platform/db/pipeline_in_flight.h"
#include "platform/db/rows.h"
#include "platform/error.h"

namespace platform::db::detail {

struct PipelineRun {
  // What one result of the pipeline answers: a statement, or the prepare of
  // the cached statement sent right before it.
  struct Sent {
    bool prepare = false;
    bool hidden = false;  // ours, not the caller's: its result is not answered
    std::string key;   // cached only
    std::string name;  // cached only
  };

  PipelineRun() = default;
  PipelineRun(Connection& conn, const PipelineOptions& options);

  // Enters pipeline mode and queues every statement and the sync. On an error
  // nothing is to be read (the connection is broken once half a batch is queued).
  Status send(const std::vector<Statement>& statements);
  // Whether results are still to come.
  bool reading() const { return !synced && !lost && !refused; }
  // Takes what has arrived without waiting: Done once nothing more is to be read.
  PipelineInFlight::Progress advance();
  // The connection failed while reading: its error is the answer.
  void read_failed();
  // Reads the rest under ctx; at its deadline or stop the server is asked to
  // cancel and gets a short grace.
  void read(const Context& ctx);
  // Leaves pipeline mode (or gives the connection up) and chooses the answer;
  // ctx is the one the reading was done under.
  Result<std::vector<Rows>> conclude(const Context& ctx);

  Conn lease;  // PipelineInFlight's own; empty under exec_pipeline
  Connection* c = nullptr;
  bool cached = false;
  bool generic_plans = false;
  unsigned replan_after = 0;

  std::vector<Sent> sent;
  std::vector<Rows> out;
  std::optional<Error> first_error;
  std::optional<Error> interrupted;
  std::optional<size_t> failed_at;
  bool lost = false;
  bool synced = false;
  bool refused = false;  // a statement began a COPY
  size_t empty_reads = 0;
  size_t results = 0;

  // PipelineInFlight's answer, once concluded, and whether finish took it.
  std::optional<Result<std::vector<Rows>>> answer;
  bool answered = false;

 private:
  void take(PGresult* raw);
};

}  // namespace platform::db::detail
