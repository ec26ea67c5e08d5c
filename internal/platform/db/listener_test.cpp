#include "platform/db/listener.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/db/test_support.h"

namespace platform::db::test {
namespace {

TEST(ListenerNames, OnlyPlainIdentifiers) {
  for (const char* ok : {"governance_finalization_due", "_x", "a1"})
    EXPECT_TRUE(valid_channel_name(ok)) << ok;
  for (const char* bad : {"", "Upper", "1abc", "a-b", "a b", "x\"; DROP TABLE t; --", "ü"}) {
    EXPECT_FALSE(valid_channel_name(bad)) << bad;
  }
  EXPECT_TRUE(valid_channel_name(std::string(63, 'a')));
  EXPECT_FALSE(valid_channel_name(std::string(64, 'a')));
}

class ListenerTest : public DbTest {
 protected:
  Listener make() {
    auto l = Listener::create(url_);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return std::move(*l);
  }
  void notify(std::string_view channel, std::string_view payload) {
    auto c = acquire();
    auto r = c.query(test_ctx(), "SELECT pg_notify($1, $2)", {channel, payload});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
};

TEST_F(ListenerTest, DeliversNotifications) {
  Listener l = make();
  ASSERT_TRUE(l.listen(test_ctx(), "meshd_events").has_value());
  ASSERT_TRUE(l.listen(test_ctx(), "meshd_other").has_value());
  auto bad = l.listen(test_ctx(), "Bad\"Name");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::InvalidArgument);

  notify("meshd_events", "payload with 'quotes' and \"more\"");
  notify("meshd_other", "");
  notify("meshd_unheard", "nobody listens");
  auto n = l.wait(test_ctx());
  ASSERT_TRUE(n.has_value()) << n.error().message();
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ((*n)->channel, "meshd_events");
  EXPECT_EQ((*n)->payload, "payload with 'quotes' and \"more\"");
  EXPECT_NE((*n)->sender_pid, 0);
  auto m = l.wait(test_ctx());
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->channel, "meshd_other");

  // Nothing else comes: the deadline gives an empty answer, not an error.
  auto none = l.wait(Context().with_timeout(100ms));
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(l.unlisten(test_ctx(), "meshd_other").has_value());
  notify("meshd_other", "after unlisten");
  notify("meshd_events", "still heard");
  auto last = l.wait(test_ctx());
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->payload, "still heard");
}

TEST_F(ListenerTest, WaitingNotificationArrivesWhileBlocked) {
  Listener l = make();
  ASSERT_TRUE(l.listen(test_ctx(), "meshd_later").has_value());
  std::jthread sender([&] {
    std::this_thread::sleep_for(100ms);
    notify("meshd_later", "late");
  });
  auto n = l.wait(test_ctx());
  ASSERT_TRUE(n.has_value() && n->has_value());
  EXPECT_EQ((*n)->payload, "late");
}

TEST_F(ListenerTest, ReconnectsAndListensAgain) {
  Listener l = make();
  ASSERT_TRUE(l.listen(test_ctx(), "meshd_events").has_value());
  const int pid = l.backend_pid();
  ASSERT_NE(pid, 0);
  terminate_backend(pid);
  // The next wait notices the loss, connects again and listens again.
  auto quiet = l.wait(Context().with_timeout(300ms));
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message();
  EXPECT_EQ(l.reconnects(), 1);
  EXPECT_NE(l.backend_pid(), pid);
  notify("meshd_events", "after reconnect");
  auto n = l.wait(test_ctx());
  ASSERT_TRUE(n.has_value()) << n.error().message();
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ((*n)->payload, "after reconnect");
}

TEST_F(ListenerTest, StopTokenEndsTheWait) {
  Listener l = make();
  ASSERT_TRUE(l.listen(test_ctx(), "meshd_events").has_value());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto n = l.wait(Context(stop.get_token()));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().code(), ErrorCode::Canceled);
}

TEST(ListenerDown, ServerDownIsAnErrorAtFirstUse) {
  auto l = Listener::create("postgres://u:topsecret@127.0.0.1:1/db?sslmode=disable");
  ASSERT_TRUE(l.has_value());
  auto st = l->listen(Context().with_timeout(10s), "meshd_events");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), ErrorCode::Unavailable);
  EXPECT_EQ(st.error().message().find("topsecret"), std::string::npos);
}

}  // namespace
}  // namespace platform::db::test
