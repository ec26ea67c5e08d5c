// The wallet nonces area's part of the App.
#pragma once

#include "meshd/nonces/fast_metrics.h"
#include "meshd/nonces/purchase_locks.h"

namespace meshd::nonces {

struct State {
  FastNonceMetrics fastMetrics;
  // Basic-path purchases by their legs' once-only keys, for the App's life.
  purchaseLocks purchases;
};

}  // namespace meshd::nonces
