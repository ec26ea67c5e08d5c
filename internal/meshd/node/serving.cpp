#include "meshd/node/serving.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "meshd/console/routes/console_routes.h"
#include "meshd/explorer/reads/waited_read.h"
#include "meshd/frame/inline_pass.h"
#include "meshd/frame/payload.h"
#include "meshd/node/handler.h"
#include "meshd/observability/sync/status_cache.h"
#include "meshd/traffic/admission.h"
#include "meshd/traffic/traffic.h"
#include "platform/log/log.h"

namespace meshd::node {

namespace http = platform::http;

namespace {

// Stack of a handler thread: handlers parse and write JSON (nesting is
// limited to 512 levels), sign and talk to PostgreSQL; none needs more.
constexpr std::size_t kHandlerStackBytes = 1 << 20;
// Threads and waiting room of the readiness and health lane.
constexpr int kHealthThreads = 8;
constexpr std::size_t kHealthQueue = 32;
// Descriptors kept back for everything but client connections, beyond the
// database pools and the lattix processes.
constexpr std::size_t kSpareFiles = 64;

// What a request answered on the I/O thread holds until it is answered.
struct InlineReservation {
  frame::InlinePass pass;
  traffic::AdmissionSlot slot;
};

}  // namespace

bool reserveInlineAnswer(frame::App& app, http::Request& req) {
  if (req.method != "GET") return false;
  std::any answer;
  if (!observability::reserveSyncStatusSnapshotAnswer(app, req, answer) &&
      !console::reserveAdminCachedAnswer(app, req, answer))
    return false;
  traffic::InlineAdmission admitted = traffic::admitWithoutWaiting(app, req.decoded_path);
  if (!admitted.ok) return false;
  auto held = std::make_shared<InlineReservation>();
  held->pass.admitted = true;
  held->pass.answer = std::move(answer);
  held->slot = std::move(admitted.slot);
  req.inline_state = std::shared_ptr<void>(held, &held->pass);
  return true;
}

namespace {

// Takes what has arrived of the read; once it is whole the request runs here
// when the page needs nothing more, else on its lane, which finishes the read.
void driveWaitedRead(const std::shared_ptr<http::IoWait>& wait,
                     const std::shared_ptr<explorer::explorerTransactionsPageRead>& read) {
  using Progress = explorer::explorerTransactionsPageRead::Progress;
  const Progress p = read->advance();
  if (p == Progress::Done) {
    wait->resume(read->answersWithoutWaiting());
    return;
  }
  wait->watch(read->socket(), p == Progress::Write, [wait, read] { driveWaitedRead(wait, read); });
}

}  // namespace

bool beginWaitedAnswer(frame::App& app, const frame::RouteSpec& row, http::Request& req,
                       const std::shared_ptr<http::IoWait>& wait) {
  // Only the route's exact path: anything the router would redirect or refuse
  // goes the usual way.
  if (req.method != "GET" || req.path != "/explorer/transactions" || !req.body.empty() || req.body_too_large)
    return false;
  if (row.State != "active" || app.isDraining()) return false;
  auto payload = frame::decodeRoutePayload(req, app.cfg.HTTP.MaxBodyBytes);
  if (!payload || frame::validateRouteEnvelope(*payload, row)) return false;
  // The slot first: a read is never begun for a request admission would hold back.
  traffic::InlineAdmission admitted = traffic::admitWithoutWaiting(app, req.decoded_path);
  if (!admitted.ok) return false;
  const auto begunAt = std::chrono::steady_clock::now();
  auto read = explorer::explorerTransactionsPageRead::begin(app, *payload);
  if (!read) return false;
  auto held = std::make_shared<InlineReservation>();
  held->pass.admitted = true;
  held->pass.answer = read;
  held->pass.startedAt = begunAt;
  held->slot = std::move(admitted.slot);
  req.inline_state = std::shared_ptr<void>(held, &held->pass);
  // At the route's deadline the lane takes over, and cancels the statement as
  // a handler thread would.
  wait->alarm(read->deadline(), [wait] { wait->resume(false); });
  driveWaitedRead(wait, read);
  return true;
}

ServerLane serverLaneForPath(std::string_view p) {
  // The cheapest test first: every path of the two health lanes is short and
  // fixed, and liveness is the one probed most often.
  switch (p.size()) {
    case 7:
      if (p == "/readyz") return kLaneHealth;
      break;
    case 8:
      if (p == "/healthz" || p == "/version") return kLaneLive;
      break;
    case 14:
      if (p == "/deploy/readyz") return kLaneHealth;
      break;
    case 15:
      if (p == "/internal/drain") return kLaneLive;
      if (p == "/__meshd/health") return kLaneHealth;
      break;
    case 18:
      if (p == "/internal/inflight") return kLaneLive;
      break;
    case 21:
      if (p == "/internal/drain/start") return kLaneLive;
      break;
    default:
      break;
  }
  std::string_view cls = traffic::admissionClassForPath(p);
  if (cls == "hot") return kLaneHot;
  if (cls == "admin") return kLaneAdmin;
  if (cls == "sync") return kLaneSync;
  if (cls == "health") return kLaneHealth;  // a health path with blanks around it
  return kLaneNormal;
}

std::size_t laneWaitRoom(int64_t classLimit) {
  return std::max<std::size_t>(4, static_cast<std::size_t>(std::max<int64_t>(classLimit, 0)) / 4);
}

std::size_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return lim.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1)
                                       : static_cast<std::size_t>(lim.rlim_cur);
}

int ioThreadsFor(int64_t configured, unsigned cores) {
  if (configured > 0) return static_cast<int>(std::min<int64_t>(configured, kMaxIOThreads));
  return static_cast<int>(std::clamp<unsigned>(cores, 2, kMaxIOThreads));
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

http::ServerOptions serverOptions(frame::App& app) {
  const auto& h = app.cfg.HTTP;
  http::ServerOptions o;
  o.read_header_timeout = h.ReadHeaderTimeout;
  o.read_timeout = h.ReadTimeout;
  o.write_timeout = h.WriteTimeout;
  o.idle_timeout = h.IdleTimeout;
  // Bodies are read only up to the registry routes' limit; past it the request
  // goes on marked, and the dispatcher answers its JSON 413.
  o.max_body_bytes = static_cast<std::uint64_t>(std::max<int64_t>(h.MaxBodyBytes, 1));
  o.hand_on_oversized_bodies = true;
  // As many as the cores, as a web server runs a worker per core: with fewer,
  // cheap answers on a large machine queue behind a few busy threads.
  o.io_threads = ioThreadsFor(h.IOThreads, usableCores());

  o.max_idle_connections = h.MaxIdleConnections > 0 ? static_cast<std::size_t>(h.MaxIdleConnections) : 0;
  o.max_connections = h.MaxConnections > 0 ? static_cast<std::size_t>(h.MaxConnections) : 0;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const auto& d = app.cfg.DB;
    std::size_t reserved =
        kSpareFiles + 3 * static_cast<std::size_t>(std::max<int64_t>(app.cfg.PQ.PoolSize, 0));
    for (int32_t n : {d.HotMaxConns, d.AdminMaxConns, d.SyncMaxConns, d.BGMaxConns})
      reserved += static_cast<std::size_t>(std::max(n, 0));
    auto soft = static_cast<std::size_t>(lim.rlim_cur);
    std::size_t fits = soft > reserved + 16 ? soft - reserved : 16;
    if (o.max_connections == 0 || o.max_connections > fits) {
      platform::log::warn("meshd connection limit lowered to fit the open-file limit",
                          {{"max_connections", static_cast<std::uint64_t>(h.MaxConnections)},
                           {"open_file_limit", static_cast<std::uint64_t>(soft)},
                           {"connections", static_cast<std::uint64_t>(fits)}});
      o.max_connections = fits;
    }
  }

  const traffic::AdmissionClassLimits limits = traffic::admissionClassLimits(app);
  auto classLane = [](const char* name, int64_t limit) {
    return http::HandlerLane{name, static_cast<int>(std::max<int64_t>(limit, 1) + laneWaitRoom(limit)), 0};
  };
  o.lanes.resize(kLaneCount);
  o.lanes[kLaneHot] = classLane("http-hot", limits.hot);
  o.lanes[kLaneNormal] = classLane("http-normal", limits.normal);
  o.lanes[kLaneAdmin] = classLane("http-admin", limits.admin);
  o.lanes[kLaneSync] = classLane("http-sync", limits.sync);
  o.lanes[kLaneHealth] = http::HandlerLane{"http-health", kHealthThreads, kHealthQueue};
  o.lanes[kLaneLive] = http::HandlerLane{"http-live", 0, 0};
  o.lane_of = [](const http::Request& r) -> std::size_t { return serverLaneForPath(r.decoded_path); };
  o.inline_ready = [&app](http::Request& r) { return reserveInlineAnswer(app, r); };
  if (auto row = app.routes.Find("GET", "/explorer/transactions")) {
    o.start_wait = [&app, row = *row](http::Request& r, const std::shared_ptr<http::IoWait>& wait) {
      return beginWaitedAnswer(app, row, r, wait);
    };
  }
  o.on_lane_full = LaneFullHandler(app);
  o.handler_stack_bytes = kHandlerStackBytes;
  return o;
}

}  // namespace meshd::node
