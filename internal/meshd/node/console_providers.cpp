// The console's neighbours, wired at start: the explorer's reads, the
// metrics area's daily series (which takes its transaction figures from the
// explorer), this node's wallet identity and the blue/green status.
#include "meshd/node/console_providers.h"

#include <optional>
#include <string_view>

#include "meshd/console/blue_green_status.h"
#include "meshd/console/console.h"
#include "meshd/console/view_sources.h"
#include "meshd/explorer/explorer.h"
#include "meshd/explorer/reads/reads.h"
#include "meshd/explorer/reads/transactions_daily.h"
#include "meshd/metrics/dashboard_daily.h"
#include "meshd/node/peer_ping.h"

namespace meshd::node {

namespace {

using platform::json::Json;

// A detail read's "nothing there" is the console's null.
template <class Read>
auto orNull(Read read) {
  // A detail read has three outcomes: an error, a success without a value and a success with one.
  // The wrapper keeps the error as an error and turns only the missing value into null, so a
  // failed read is not mistaken for an absent record. The id is generic because the wrapped reads
  // need not share an id type.
  return [read](frame::App& app, const platform::Context& ctx, auto id) -> platform::Result<Json> {
    auto found = read(app, ctx, id);
    if (!found) return std::unexpected(std::move(found.error()));
    return found->has_value() ? std::move(**found) : Json();
  };
}

}  // namespace

void wireConsoleProviders(frame::App& app) {
  // Without providers nothing at all is wired, the view sources further down included.
  console::ConsoleProviders* p = console::consoleProviders(app);
  if (!p) return;
  console::ExplorerReads& x = p->explorer;
  x.wallets = explorer::explorerWalletsWithPageLimit;
  x.transactions = explorer::explorerTransactionsWithPageLimit;
  x.zkCoupons = explorer::explorerZKCouponsWithPageLimit;
  x.zkActiveBlocks = explorer::explorerZKActiveBlocksWithPageLimit;
  x.dsr = explorer::explorerDSR;
  x.walletDetail = orNull(explorer::explorerWalletDetail);
  x.transactionDetail = orNull(explorer::explorerTransactionDetail);
  x.zkCouponDetail = orNull(explorer::explorerZKCouponDetail);
  x.dsrDetail = orNull(explorer::explorerDSRDetail);
  // An empty code means the filters are acceptable and is answered with null; otherwise the caller
  // gets an object with the code and the message.
  x.validateTransactionFilters = [](const Json& query) -> Json {
    auto [code, message] = explorer::explorerValidateTransactionFilters(query);
    if (code.empty()) return Json();
    return Json::obj({{"code", code}, {"message", message}});
  };
  // The explorer's daily read is passed along as an argument, so the two areas are joined here.
  p->dashboardDaily = [](frame::App& app, const platform::Context& ctx, int days) -> Json {
    return metrics::adminDashboardDailyCached(app, ctx, days, explorer::explorerTransactionsDaily);
  };
  // The view sources are looked up separately; if they are missing, the explorer reads and the
  // daily series set above stay in place.
  if (console::ViewSources* v = console::consoleViewSources(app)) {
    // The settings are read on each call and not captured at start. Only the wallet id and its
    // source are handed on, moved out of the local copy.
    v->relayWalletIdentity = [](frame::App& app, const platform::Context& ctx) {
      PeerPingIdentity id = peerPingSettings(app, ctx);
      return console::RelayWalletIdentity{std::move(id.walletID), std::move(id.walletIDSource)};
    };
    // Adapts the signature: the App is accepted but not needed for the snapshot.
    v->zeroDowntimeSnapshot = [](frame::App&, const platform::Context& ctx) {
      return console::adminZeroDowntimeSnapshot(ctx);
    };
    v->zeroDowntimeCardStatus = console::adminZeroDowntimeCardStatus;
    v->zeroDowntimeCardDetails = console::adminZeroDowntimeCardDetails;
  }
}

}  // namespace meshd::node
