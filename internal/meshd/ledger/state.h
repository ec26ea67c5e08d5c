// The ledger area's part of the App.
#pragma once

#include <atomic>
#include <cstdint>

namespace meshd::ledger {

struct State {
};

}  // namespace meshd::ledger
