/*
 * Checks the health helpers and the route table without a server or a database. The file test
 * works on a temporary directory, the finalizer test drives the limit through the environment, and
 * the route tests use the registry that NewRouteRegistry builds. The route numbers are pinned in
 * two places, 199 active plus 7 disabled here and 206 rows in the document, so adding or removing
 * a route means changing both tests.
 */
#include "meshd/node/health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "meshd/frame/env_test_support.h"
#include "meshd/frame/route_registry.h"

namespace meshd::node {
namespace {

using platform::json::Json;
namespace fs = std::filesystem;

TEST(RouteStateCounts, FixedTable) {
  auto registry = frame::NewRouteRegistry();
  auto counts = registry.StateCounts();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts["active"], 199);
  EXPECT_EQ(counts["disabled"], 7);
}

TEST(FileExists, AnyKindOfFileNoRunCheck) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("meshd-health-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path plain = dir / "lattix";
  std::ofstream(plain) << "not a program";
  // Read permission alone, with no execute bit, shows that existence is all that is asked.
  fs::permissions(plain, fs::perms::owner_read);
  // The target is never created, so the link itself exists but following it fails.
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"", false},
      {plain.string(), true},
      {dir.string(), true},
      {(dir / "missing").string(), false},
      {(dir / "dangling").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(fileExists(c.path), c.want) << c.path;
  // Reached after a mismatch as well, since EXPECT_EQ records the failure and carries on.
  fs::remove_all(dir);
}

TEST(FinalizerDegraded, StrictlyBeyondTheLimitAndOnlyWhenStarted) {
  struct Case {
    const char* limit;  // nullptr: unset
    Json snapshot;
    bool want;
  } cases[] = {
      {"5s", Json::obj({{"enabled", true}, {"governance_due_lag_seconds", 5.5}}), true},
      {"5s", Json::obj({{"enabled", true}, {"governance_due_lag_seconds", 5.0}}), false},
      {"5s", Json::obj({{"enabled", false}, {"governance_due_lag_seconds", 500.0}}), false},
      {"5s", Json::obj({{"governance_due_lag_seconds", 500.0}}), false},
      {"5s", Json::obj({{"enabled", "true"}, {"governance_due_lag_seconds", 6.0}}), true},
      // Only a floating-point lag counts.
      {"5s", Json::obj({{"enabled", true}, {"governance_due_lag_seconds", 600}}), false},
      {"5s", Json::obj({{"enabled", true}, {"governance_due_lag_seconds", "600"}}), false},
      {"1500ms", Json::obj({{"enabled", true}, {"governance_due_lag_seconds", 1.6}}), true},
      {nullptr, Json::obj({{"enabled", true}, {"governance_due_lag_seconds", 29.9}}), false},
      {nullptr, Json::obj({{"enabled", true}, {"governance_due_lag_seconds", 30.1}}), true},
      // An unreadable limit falls back to 30 s.
      {"soon", Json::obj({{"enabled", true}, {"governance_due_lag_seconds", 20.0}}), false},
      {"5s", Json::rec({{"enabled", true}, {"governance_due_lag_seconds", 7.0}}), true},
  };
  frame::test_support::EnvGuard env;
  for (const auto& c : cases) {
    if (c.limit) {
      env.set("GOVERNANCE_FINALIZER_DEGRADED_AFTER", c.limit);
    } else {
      // Needed because the cases share one environment: after the 1500ms case, a leftover limit
      // would turn the 29.9 case true, while the default of 30 s makes it false.
      env.unset("GOVERNANCE_FINALIZER_DEGRADED_AFTER");
    }
    EXPECT_EQ(finalizerDegraded(c.snapshot), c.want) << (c.limit ? c.limit : "unset");
  }
}

TEST(RoutesDocument, EveryRowInListingOrderWithDisabledMarks) {
  // A default App with just its routes assigned is enough, because routesDocument reads nothing
  // else from it.
  frame::App app;
  app.routes = frame::NewRouteRegistry();
  Json doc = routesDocument(app);
  ASSERT_TRUE(doc.find("ok") && doc.find("ok")->as_bool());
  const auto& rows = doc.find("routes")->as_array();
  ASSERT_EQ(rows.size(), 206u);
  // Returns null for an absent key, which the checks on the disabled fields rely on; a row that is
  // not disabled must not have them at all.
  auto field = [](const Json& row, std::string_view key) -> const Json* {
    for (const auto& [k, v] : row.as_record().fields) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  int disabled = 0;
  std::pair<std::string, std::string> prev;
  for (const auto& row : rows) {
    std::pair<std::string, std::string> pm{field(row, "path")->as_string(),
                                           field(row, "method")->as_string()};
    // Strictly rising pairs prove both the order, by path and then method, and that no path and
    // method occur twice. The first row is compared with a pair of empty strings, which any
    // non-empty path exceeds.
    EXPECT_LT(prev, pm);
    prev = pm;
    const std::string key = pm.second + " " + pm.first;
    const bool isDisabled = field(row, "state")->as_string() == "disabled";
    EXPECT_EQ(field(row, "disabled_code") != nullptr, isDisabled) << key;
    EXPECT_EQ(field(row, "disabled_status") != nullptr, isDisabled) << key;
    // The bool adds 0 or 1, giving the total checked after the loop.
    disabled += isDisabled;
  }
  EXPECT_EQ(disabled, 7);
}

}  // namespace
}  // namespace meshd::node
