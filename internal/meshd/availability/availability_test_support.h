// The database of the area's tests: the App's hot pool on a fresh migrated
// database, and a second pool of its own for the checks, which outlives the
// App's (a test may close the App to run its stop sequence).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "meshd/frame/app.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"

namespace meshd::availability::test_support {

inline void connectWithCheckPool(frame::App& app, std::optional<platform::db::Pool>& check, const std::string& name) {
  auto url = platform::db::testing::freshDatabase(name);
  ASSERT_TRUE(url) << url.error().message();
  for (auto* slot : {&app.pool, &check}) {
    auto pool = platform::db::Pool::create(*url);
    ASSERT_TRUE(pool) << pool.error().message();
    slot->emplace(std::move(*pool));
  }
}

}  // namespace meshd::availability::test_support
