// The fixed table of the node's registry routes and its lookup.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"

namespace meshd::frame {

struct RouteSpec {
  std::string_view Method;  // "GET" or "POST"
  std::string_view Path;    // exact path, or a prefix ending in "/*"
  std::string_view State;   // "active" or "disabled"
  std::string_view EnvelopeKey;
  bool ShadowSafe = false;
  std::string_view DisabledCode;
  int DisabledStatus = 0;

  bool isPrefix() const { return Path.size() >= 2 && Path.ends_with("/*"); }
  // A prefix row accepts paths strictly longer than its prefix ("/wallet/" for "/wallet/*").
  bool matchesPath(std::string_view path) const;
  // The router pattern of the row: "GET /wallet/" covers a subtree, "GET /peer/{$}" is exact.
  std::string muxPattern() const;
  // The row's JSON form as listed by the routes endpoint.
  platform::json::Json toJSON() const;
};

class RouteRegistry {
 public:
  const std::vector<RouteSpec>& routes() const { return routes_; }
  // All rows sorted by Path, then Method (bytewise); the registry keeps its order.
  std::vector<RouteSpec> List() const;
  // Exact pass in table order, then the prefix pass in table order.
  std::optional<RouteSpec> Find(std::string_view method, std::string_view path) const;
  // Number of rows per state ("active", "disabled").
  std::map<std::string, int64_t, std::less<>> StateCounts() const;

 private:
  friend RouteRegistry NewRouteRegistry();
  std::vector<RouteSpec> routes_;
};

RouteRegistry NewRouteRegistry();

}  // namespace meshd::frame
