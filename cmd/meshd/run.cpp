#include "run.h"

#include <pthread.h>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "meshd/frame/build_info.h"
#include "meshd/frame/config.h"
#include "meshd/node/handler.h"
#include "meshd/node/heap_release.h"
#include "meshd/node/new_app.h"
#include "meshd/node/serving.h"
#include "platform/http/server.h"
#include "platform/log/log.h"

namespace meshd_stamp {
extern const char* const kRevision;
extern const char* const kBuildTime;
}  // namespace meshd_stamp

namespace meshd::cmd {

namespace {

namespace log = platform::log;

// Waits for the first of: a signal, or the server ending by itself.
struct StopWait {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;
  bool served = false;
  platform::Status serveResult;
};

[[noreturn]] void exitNow(int status) {
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int runMeshd(const RunHooks& hooks) {
  // Before any thread: the arenas made before it would stay.
  node::boundProcessHeap();
  // A write to a dead child or a closed peer must never kill the node.
  std::signal(SIGPIPE, SIG_IGN);
  // Signals go to one thread of ours; every thread made later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Client connections are bounded by the open-file limit: take all that the
  // hard limit allows, as a Go program does.
  node::raiseOpenFileLimit();

  auto cfg = frame::LoadConfig(".env");
  if (!cfg) {
    log::error("failed to load config", {{"error", cfg.error().message()}});
    exitNow(1);
  }
  cfg->Version = meshd_stamp::kRevision;
  cfg->Build = frame::BuildInfoFrom(meshd_stamp::kRevision, meshd_stamp::kBuildTime, {});

  std::stop_source signalSource;
  auto wait = std::make_shared<StopWait>();
  // Later signals are taken and dropped, so they cannot end the shut-down early.
  std::thread([stopSignals, signalSource, wait]() mutable {
    for (;;) {
      int sig = 0;
      if (sigwait(&stopSignals, &sig) != 0) continue;
      bool first = false;
      {
        std::lock_guard lock(wait->mu);
        first = !wait->signaled;
        wait->signaled = true;
      }
      if (first) {
        signalSource.request_stop();
        wait->cv.notify_all();
      } else {
        log::info("meshd signal ignored during shutdown", {{"signal", sig}});
      }
    }
  }).detach();

  auto app = node::NewApp(signalSource.get_token(), *cfg);
  if (!app) {
    log::error("failed to create meshd app", {{"error", app.error().message()}});
    exitNow(1);
  }
  const auto& http = (*app)->cfg.HTTP;
  node::startHeapReleaseWorker(**app);
  if (hooks.beforeServe) hooks.beforeServe(**app);
  platform::http::Server server(node::serverOptions(**app), node::Handler(**app));

  auto listened =
      http.UnixSocket.empty() ? server.listen_tcp(http.Addr) : server.listen_unix(http.UnixSocket);
  if (!listened) {
    log::error("failed to listen", {{"error", listened.error().message()}});
    exitNow(1);
  }
  auto info = server.listeners().front();
  if (auto st = server.start(); !st) {
    log::error("meshd stopped with error", {{"error", st.error().message()}});
    exitNow(1);
  }
  log::info("meshd started", {{"network", info.network}, {"addr", info.address}});

  std::thread([&server, wait] {
    auto st = server.wait();
    std::lock_guard lock(wait->mu);
    wait->served = true;
    wait->serveResult = st;
    wait->cv.notify_all();
  }).detach();

  {
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->signaled || wait->served; });
    if (wait->served && !wait->signaled && !wait->serveResult) {
      log::error("meshd stopped with error", {{"error", wait->serveResult.error().message()}});
      exitNow(1);
    }
  }

  (*app)->draining.store(true, std::memory_order_release);
  log::info("meshd shutdown started", {{"timeout", log::duration_text(http.ShutdownTimeout)}});
  auto st = server.shutdown(http.ShutdownTimeout);
  if (!st) {
    if (st.error().is(platform::ErrorCode::Timeout)) {
      log::error("meshd shutdown timeout",
                 {{"error", st.error().message()}, {"timeout", log::duration_text(http.ShutdownTimeout)}});
    } else {
      log::error("meshd shutdown failed", {{"error", st.error().message()}});
    }
    exitNow(1);
  }
  log::info("meshd shutdown complete");
  (*app)->Close();
  app->reset();
  std::fflush(stderr);
  // Detached helper threads (signals, server wait) must not outlive a normal return's cleanup.
  std::_Exit(0);
}

}  // namespace meshd::cmd
