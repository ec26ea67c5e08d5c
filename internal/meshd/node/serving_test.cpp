#include "meshd/node/serving.h"

#include <gtest/gtest.h>

#include "meshd/frame/env_test_support.h"
#include "meshd/traffic/traffic.h"

namespace meshd::node {
namespace {

TEST(ServerLanes, PathsGoToTheLaneOfTheirClass) {
  struct Case {
    const char* path;
    ServerLane lane;
  } cases[] = {
      {"/healthz", kLaneLive},
      {"/version", kLaneLive},
      {"/internal/drain", kLaneLive},
      {"/internal/drain/start", kLaneLive},
      {"/internal/inflight", kLaneLive},
      {"/readyz", kLaneHealth},
      {"/deploy/readyz", kLaneHealth},
      {"/__meshd/health", kLaneHealth},
      {" /healthz ", kLaneHealth},  // health class by its trimmed path, answered on a thread
      {"/wallet/transfer", kLaneHot},
      {"/batch/wallet/nonce/write", kLaneHot},
      {"/console/api/x", kLaneAdmin},
      {"/console/api", kLaneNormal},
      {"/network/nodes", kLaneSync},
      {"/network/node/x", kLaneSync},
      {"/peer/ping", kLaneSync},
      {"/network/nodes/x", kLaneNormal},
      {"/internal/drainage", kLaneNormal},
      {"/internal/other", kLaneNormal},
      {"/__meshd/routes", kLaneNormal},
      {"/", kLaneNormal},
      {"", kLaneNormal},
  };
  for (const auto& c : cases) EXPECT_EQ(serverLaneForPath(c.path), c.lane) << "'" << c.path << "'";
}

TEST(ServerLanes, EveryClassHasAThreadPerSlotAndAWaitRoom) {
  frame::test_support::EnvGuard env;
  env.set("RELAY_HOT_ROUTE_MAX_IN_FLIGHT", "3");
  env.unset("RELAY_NORMAL_ROUTE_MAX_IN_FLIGHT");
  env.unset("RELAY_ADMIN_ROUTE_MAX_IN_FLIGHT");
  env.set("RELAY_SYNC_ROUTE_MAX_IN_FLIGHT", "0");
  frame::App app;
  app.cfg.HTTP.MaxBodyBytes = 1234;
  app.cfg.HTTP.MaxConnections = 100;
  app.cfg.HTTP.MaxIdleConnections = 10;
  traffic::ensureAdmissionShield(app);
  auto o = serverOptions(app);
  ASSERT_EQ(o.lanes.size(), static_cast<std::size_t>(kLaneCount));
  EXPECT_EQ(o.lanes[kLaneHot].threads, 3 + 4);
  EXPECT_EQ(o.lanes[kLaneNormal].threads, 128 + 32);
  EXPECT_EQ(o.lanes[kLaneAdmin].threads, 32 + 8);
  EXPECT_EQ(o.lanes[kLaneSync].threads, 1 + 4);
  for (auto l : {kLaneHot, kLaneNormal, kLaneAdmin, kLaneSync}) EXPECT_EQ(o.lanes[l].queue, 0u) << l;
  EXPECT_GT(o.lanes[kLaneHealth].threads, 0);
  EXPECT_EQ(o.lanes[kLaneLive].threads, 0);
  EXPECT_TRUE(o.lane_of);
  EXPECT_TRUE(o.on_lane_full);
  EXPECT_EQ(o.max_body_bytes, 1234u);
  EXPECT_TRUE(o.hand_on_oversized_bodies);
  EXPECT_EQ(o.max_connections, 100u);
  EXPECT_EQ(o.max_idle_connections, 10u);
  EXPECT_GT(o.handler_stack_bytes, 0u);

  platform::http::Request r;
  r.decoded_path = "/wallet/nonce/read";
  EXPECT_EQ(o.lane_of(r), static_cast<std::size_t>(kLaneHot));
}

TEST(ServerLanes, WaitRoomIsAQuarterOfTheSlotsAndAtLeastFour) {
  EXPECT_EQ(laneWaitRoom(1), 4u);
  EXPECT_EQ(laneWaitRoom(16), 4u);
  EXPECT_EQ(laneWaitRoom(256), 64u);
  EXPECT_EQ(laneWaitRoom(0), 4u);
}

}  // namespace
}  // namespace meshd::node
