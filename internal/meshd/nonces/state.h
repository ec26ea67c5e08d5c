// The wallet nonces area's part of the App.
#pragma once

#include "meshd/nonces/fast_metrics.h"

namespace meshd::nonces {

struct State {
  FastNonceMetrics fastMetrics;
};

}  // namespace meshd::nonces
