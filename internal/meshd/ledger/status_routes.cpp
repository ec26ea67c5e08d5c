// The wallet-write readiness record for operators and peer relays:
// GET /wallet/transfer/health, /network/relay/wallet-write/status and
// /network/relay/wallet/ledger/status answer 503 while the node is not ready;
// GET /wallet/transfer/status answers 200 in every case, marked diagnostic.
#include <chrono>

#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/ledger/ledger.h"

namespace meshd::ledger {

using namespace std::chrono_literals;

namespace {

// Bounds the snapshot's work at 1.2 seconds per request. Both handlers start from a fresh Context,
// so no deadline or cancellation of the HTTP request reaches the snapshot.
constexpr auto kStatusDeadline = 1200ms;

}  // namespace

// The status code and the body come from the same snapshot, so a 503 still carries the full record
// that explains it.
void handleWalletWriteStatus(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start) {
  Json record = walletTransferReadinessSnapshot(app, platform::Context().with_timeout(kStatusDeadline));
  bool ready = frame::relayBoolFromAny(frame::member(record, "wallet_transfer_ready"));
  frame::writeJSON(w, ready ? 200 : 503, record, start);
}

void handleWalletTransferStatus(frame::App& app, platform::http::ResponseWriter& w, frame::Instant start) {
  Json record = walletTransferReadinessSnapshot(app, platform::Context().with_timeout(kStatusDeadline));
  // The mark is added to this handler's own record, after the snapshot is built, so the health
  // routes never show it.
  record["diagnostic"] = true;
  frame::writeJSON(w, 200, record, start);
}

void registerWalletWriteStatusHandlers(frame::HandlerTable& table) {
  auto bind = [&](std::string_view path,
                  void (*handler)(frame::App&, platform::http::ResponseWriter&, frame::Instant)) {
    // The stored lambda outlives bind, so it captures the handler pointer by value. It drops the
    // request, JSON and route arguments because neither handler uses them.
    table.set(path, [handler](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request&,
                              const Json&, frame::Instant start,
                              const frame::RouteSpec&) { handler(app, w, start); });
  };
  bind("/wallet/transfer/health", handleWalletWriteStatus);
  bind("/network/relay/wallet-write/status", handleWalletWriteStatus);
  bind("/network/relay/wallet/ledger/status", handleWalletWriteStatus);
  bind("/wallet/transfer/status", handleWalletTransferStatus);
}

}  // namespace meshd::ledger
