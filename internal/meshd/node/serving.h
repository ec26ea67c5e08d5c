// How meshd's HTTP server is set up: its limits from the configuration, and the
// handler lanes that let the admission classes decide how many requests run.
//
// Each limited admission class (hot, normal, admin, sync) has a lane of its own
// with a thread for every slot of the class plus a wait room for requests
// waiting their class's short queue wait, and no queue: a request of a class
// whose lane is full (every slot held, the wait room taken) gets the class's
// overload answer at once, so that no request waits in front of admission and a
// flood of one class never takes the threads of another. Liveness, readiness
// and drain never wait behind business requests: the readiness and health
// reports (which ask the database, under their own deadlines) have a small lane
// of their own, and the answers that only read memory (/healthz, /version and
// the drain and in-flight control endpoints) are made on the I/O thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "meshd/frame/app.h"
#include "platform/http/server.h"

namespace meshd::node {

enum ServerLane : std::size_t {
  kLaneHot = 0,
  kLaneNormal,
  kLaneAdmin,
  kLaneSync,
  kLaneHealth,  // /readyz, /deploy/readyz, /__meshd/health
  kLaneLive,    // /healthz, /version, /internal/drain, /internal/drain/start, /internal/inflight
  kLaneCount,
};

// The lane of a request by its decoded path.
ServerLane serverLaneForPath(std::string_view decodedPath);

// Whether the request's answer is at hand without blocking work (a sync status
// snapshot hit, a console section cache hit behind a session that checks
// without the database) and its class has a slot free now: then the slot and
// the answer are reserved in the request, and the I/O thread answers it through
// the whole middleware chain instead of a lane's thread. Otherwise nothing is
// taken and the request goes to its lane.
bool reserveInlineAnswer(frame::App& app, platform::http::Request& req);

// Whether the I/O thread has begun, without blocking, the database read of a
// request it can then answer itself (the first page of the transactions
// list: its row is the registry's), its class's slot reserved as for
// reserveInlineAnswer: the request waits on that thread for the read, never
// past the route's deadline. Otherwise nothing is taken and the request goes
// to its lane.
bool beginWaitedAnswer(frame::App& app, const frame::RouteSpec& row, platform::http::Request& req,
                       const std::shared_ptr<platform::http::IoWait>& wait);

// Requests of a class that may wait for a slot besides those holding one.
std::size_t laneWaitRoom(int64_t classLimit);

// The most I/O threads the server runs, whatever the setting or the cores.
inline constexpr int kMaxIOThreads = 64;
// The HTTP server's I/O threads: the setting when above 0, else one per core
// the process may run on (at least 2), never more than kMaxIOThreads.
int ioThreadsFor(int64_t configured, unsigned cores);
// The cores this process may run on (its CPU affinity; the online count when
// that cannot be read).
unsigned usableCores();

// The server's options for this App: timeouts, the body limit (an over-limit
// body is answered by the dispatcher's 413), connection limits (capped to what
// the open-file limit leaves after the database pools and lattix), the I/O
// threads and the lanes with their classifier and full-lane answer.
platform::http::ServerOptions serverOptions(frame::App& app);

// Raises the soft limit of open files to the hard limit, as a Go program does at
// start; returns the soft limit in force afterwards (0 when it cannot be read).
std::size_t raiseOpenFileLimit();

}  // namespace meshd::node
