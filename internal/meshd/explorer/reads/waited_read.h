// The first transactions page read by an HTTP I/O thread without blocking:
// the thread begins the page's statements, waits for their answer among its
// sockets, and runs the request there once the answer is whole, with no hand-off
// to a handler thread and back. The route then answers from what was read, on
// whichever thread the request ran.
#pragma once

#include <chrono>
#include <memory>

#include "meshd/explorer/explorer.h"
#include "meshd/frame/app.h"
#include "platform/db/pipeline_in_flight.h"

namespace meshd::explorer {

class explorerTransactionsPageRead {
 public:
  using Progress = platform::db::PipelineInFlight::Progress;

  // The read begun for a page of /explorer/transactions when it can be without
  // waiting: the payload passes the route's checks, the page is unfiltered and
  // in time order (the form read in one round trip), ttx is known to exist and
  // a hot connection is idle. Nothing otherwise; the route then reads as usual.
  static std::shared_ptr<explorerTransactionsPageRead> begin(frame::App& app, const Json& payload);

  explorerTransactionsPageRead();
  ~explorerTransactionsPageRead();
  explorerTransactionsPageRead(const explorerTransactionsPageRead&) = delete;
  explorerTransactionsPageRead& operator=(const explorerTransactionsPageRead&) = delete;

  // Takes what has arrived, never blocking (see PipelineInFlight::advance).
  Progress advance();
  int socket() const;
  // Where the read gives up, as the route's own deadline would.
  std::chrono::steady_clock::time_point deadline() const;
  // The read is whole and the route can answer from it with no other
  // statement (an error, or a total that needs counting, needs one).
  bool answersWithoutWaiting();

  struct State;
  std::unique_ptr<State> state;
};

}  // namespace meshd::explorer
