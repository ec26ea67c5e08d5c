// The cached active network configuration read in place. The hottest routes
// read a key or two of it per request, and a copy of the whole record was
// most of what such a read cost.
#pragma once

#include <chrono>
#include <functional>

#include "platform/json/value.h"

namespace meshd::frame {

class App;

// Calls read with the cached payload, under the cache's lock, while it is
// fresh at now; false, and read is not called, when there is none. read must
// not call back into the cache.
bool readCachedActiveNetworkConfig(App& app, std::chrono::system_clock::time_point now,
                                   const std::function<void(const platform::json::Json&)>& read);

}  // namespace meshd::frame
