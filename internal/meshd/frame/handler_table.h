// Domain handlers of registry rows, keyed by the row's registry path.
//
// Each area registers its handlers at start (registerHandlers); a row with no
// entry answers 501 from the dispatcher until its area lands.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "meshd/frame/route_registry.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::frame {

class App;
using Instant = std::chrono::steady_clock::time_point;

// The answer writer, the request, the decoded payload, the request's start and the row.
using RouteHandler = std::function<void(App&, platform::http::ResponseWriter&, platform::http::Request&,
                                        const platform::json::Json& payload, Instant start, const RouteSpec& row)>;

class HandlerTable {
 public:
  // A second registration of one path replaces the first.
  void set(std::string_view rowPath, RouteHandler h) { table_[std::string(rowPath)] = std::move(h); }
  const RouteHandler* find(std::string_view rowPath) const {
    auto it = table_.find(std::string(rowPath));
    return it == table_.end() ? nullptr : &it->second;
  }
  size_t size() const { return table_.size(); }

 private:
  std::unordered_map<std::string, RouteHandler> table_;
};

}  // namespace meshd::frame
