/*
 * Drives handleHotRoute directly with a fake writer, once without and once with a bound handler,
 * to pin down the 501 fallback, its headers and the handover.
 */
#include "meshd/frame/dispatcher.h"

#include <gtest/gtest.h>

#include "meshd/frame/fake_writer_test_support.h"
#include "meshd/frame/handler_table.h"
#include "meshd/frame/route_registry.h"

namespace meshd::frame {
namespace {

// A registered row whose area registers no handler answers 501 with the
// route's headers; the row's own answer once a handler is bound.
TEST(Dispatcher, RowWithoutHandlerAnswers501) {
  App app;
  app.routes = NewRouteRegistry();
  platform::http::Request req;
  req.method = "GET";
  req.target = req.path = req.decoded_path = "/network/relay/admin/servers";
  const RouteSpec row{"GET", "/network/relay/admin/servers", "active", "", true, "", 0};

  test_support::FakeWriter unbuilt;
  handleHotRoute(app, unbuilt, req, row, nullptr);
  EXPECT_EQ(unbuilt.status(), 501);
  // The whole body is compared as text, so key order and the final newline count too. canary_safe
  // is false because the row state is "active", not "stub".
  EXPECT_EQ(unbuilt.body,
            "{\"canary_safe\":false,\"error\":\"meshd route is registered but the business handler is not "
            "implemented yet\",\"route\":\"/network/relay/admin/servers\",\"route_state\":\"active\","
            "\"shadow_ready\":true}\n");
  EXPECT_EQ(unbuilt.sent.get("X-Meshd-Route"), "/network/relay/admin/servers");
  EXPECT_EQ(unbuilt.sent.get("X-Meshd-Route-State"), "active");
  // "sync" follows from the "/network/relay/" prefix of the row path.
  EXPECT_EQ(unbuilt.sent.get("X-Meshd-Pool-Class"), "sync");

  // 204 is a status the dispatcher does not produce itself, so seeing it shows that the bound
  // handler ran.
  const RouteHandler bound = [](App&, platform::http::ResponseWriter& w, platform::http::Request&,
                                const platform::json::Json&, Instant,
                                const RouteSpec&) { w.write_header(204); };
  test_support::FakeWriter built;
  handleHotRoute(app, built, req, row, &bound);
  EXPECT_EQ(built.status(), 204);
}

}  // namespace
}  // namespace meshd::frame
