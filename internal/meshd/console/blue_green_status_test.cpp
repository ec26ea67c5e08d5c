/*
 * Exercises the report through its public functions: default slot URLs, card status and details,
 * whole snapshots and file reads. The cases change the real process environment through scoped
 * guards, and they use loopback sockets and a temporary directory instead of fakes. Results are
 * mostly compared as dumped JSON text, which also fixes the set of keys.
 */
#include "meshd/console/blue_green_status.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::console {
namespace {

// The dump lists an object's keys in alphabetical order, so the expected texts do too, whatever
// order the code adds them in. A value that cannot be dumped gives "?", which fails the
// comparison.
std::string bgText(const Json& v) {
  return platform::json::dump(v).value_or("?");
}
Json bgParsed(std::string_view text) {
  auto v = platform::json::parse(text);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Sets or clears an environment key for the life of the object.
class BgEnv {
 public:
  BgEnv(const char* key, std::optional<std::string> value) : key_(key) {
    // The old value is copied before setenv runs, since the pointer from getenv may not survive a
    // change of the environment.
    if (const char* old = ::getenv(key)) old_ = old;
    if (value)
      ::setenv(key, value->c_str(), 1);
    else
      ::unsetenv(key);
  }
  ~BgEnv() {
    if (old_)
      ::setenv(key_, old_->c_str(), 1);
    else
      ::unsetenv(key_);
  }

 private:
  // Just the pointer is kept, so the key has to outlive the object; the string literals used here
  // do.
  const char* key_;
  std::optional<std::string> old_;
};

TEST(BlueGreenStatus, DefaultSlotURLFromTheListenAddress) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "http://127.0.0.1:9101"},
      {"[::1]:9081", "http://[::1]:9101"},
      {"0.0.0.0:9081", "http://127.0.0.1:9101"},
      {"[::]:9081", "http://127.0.0.1:9101"},
      {"https://10.0.0.5:8443", "http://10.0.0.5:9101"},
      {" http://relay.local:9081 ", "http://relay.local:9101"},
      {":9081", "http://127.0.0.1:9101"},
      {"localhost", "http://127.0.0.1:9101"},
      {"a:b:c", "http://127.0.0.1:9101"},
  };
  for (const auto& [listen, want] : cases) {
    // Lives for one iteration, so each case starts from the environment the test found.
    BgEnv env("MESHD_LISTEN", listen);
    EXPECT_EQ(adminDeploySlotURL("9101"), want) << listen.value_or("<unset>");
  }
}

TEST(BlueGreenStatus, CardStatus) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"zero_downtime_mode":"enabled"})", "OK"},
      {R"({"zero_downtime_mode":"ENABLED"})", "OK"},
      {R"({"zero_downtime_mode":"fallback"})", "WARNING"},
      {R"({"zero_downtime_mode":" enabled"})", "WARNING"},
      {R"({"zero_downtime_mode":true})", "WARNING"},
      {R"({})", "WARNING"},
      {R"([])", "WARNING"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(adminZeroDowntimeCardStatus(bgParsed(doc)), want) << doc;
}

TEST(BlueGreenStatus, CardDetails) {
  // Green's drain record has no "draining" and its slot no "inflight", which is what the second
  // case relies on.
  const std::string slots = R"("slots":{"blue":{"version":"1.0","drain":{"draining":true},"inflight":3},)"
                            R"("green":{"version":"1.1","drain":{"inflight":0}}})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"zero_downtime_mode":"enabled","active_slot":"blue","previous_slot":"green",)" + slots + "}",
       R"({"active_drain":true,"active_inflight":3,"active_slot":"blue","blue_version":"1.0",)"
       R"("green_version":"1.1","mode":"enabled","previous_slot":"green"})"},
      // A slot record without those keys leaves them null.
      {R"({"zero_downtime_mode":"enabled","active_slot":"green","previous_slot":"blue",)" + slots + "}",
       R"({"active_drain":null,"active_inflight":null,"active_slot":"green","blue_version":"1.0",)"
       R"("green_version":"1.1","mode":"enabled","previous_slot":"blue"})"},
      // No slot of that name: the active values are null, the versions still come.
      {R"({"zero_downtime_mode":"fallback","active_slot":"purple","previous_slot":"",)" + slots + "}",
       R"({"active_drain":null,"active_inflight":null,"active_slot":"purple","blue_version":"1.0",)"
       R"("green_version":"1.1","mode":"fallback","previous_slot":""})"},
      {R"({"active_slot":"blue","slots":[1]})",
       R"({"active_drain":null,"active_inflight":null,"active_slot":"blue","blue_version":null,)"
       R"("green_version":null,"mode":null,"previous_slot":null})"},
  };
  for (const auto& [doc, want] : cases)
    EXPECT_EQ(bgText(adminZeroDowntimeCardDetails(bgParsed(doc))), want) << doc;
}

// A loopback port that takes connections (the kernel's backlog) and never answers.
class BgSilentPort {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname then tells
  // which. As accept is never called, a client connects through the backlog and waits for an
  // answer until its own time limit.
  BgSilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BgSilentPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(BlueGreenStatus, SnapshotSlotsWithoutURLOrAnswer) {
  // With no state directory the active slot is empty, so the mode is fallback whichever nginx or
  // edge files the test host has.
  BgEnv dir("ORVEK_RELAY_STATE_DIR", "/nonexistent/blue-green-state");
  {
    // A URL of slashes only: no probe and no error.
    BgEnv b("ORVEK_RELAY_BLUE_URL", "/");
    BgEnv g("ORVEK_RELAY_GREEN_URL", " // ");
    Json doc = adminZeroDowntimeSnapshot(platform::Context());
    EXPECT_EQ(
        bgText(doc.find("slots") ? *doc.find("slots") : Json()),
        R"({"blue":{"reachable":false,"slot":"blue","url":""},"green":{"reachable":false,"slot":"green","url":""}})");
    EXPECT_EQ(adminZeroDowntimeCardStatus(doc), "WARNING");
  }
  {
    // Both slots take the connection and never answer: both fail within the one deadline.
    BgSilentPort blue, green;
    BgEnv b("ORVEK_RELAY_BLUE_URL", blue.url());
    BgEnv g("ORVEK_RELAY_GREEN_URL", green.url());
    Json doc = adminZeroDowntimeSnapshot(platform::Context());
    for (const char* slot : {"blue", "green"}) {
      const Json* s = doc.find("slots") ? doc.find("slots")->find(slot) : nullptr;
      // Stops the test before the null pointer would be dereferenced on the next line.
      ASSERT_NE(s, nullptr) << slot;
      EXPECT_EQ(bgText(*s->find("reachable")), "false") << slot;
      ASSERT_NE(s->find("error"), nullptr) << slot;
      // Just the presence of a text is checked, since the two slots run out of time differently:
      // blue at its 300 ms request limit, green at what is left of the shared 450 ms.
      EXPECT_FALSE(s->find("error")->as_string().empty()) << slot;
    }
  }
}

TEST(BlueGreenStatus, FilesAreReadNeverTrusted) {
  char tmpl[] = "/tmp/blue-green.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  EXPECT_EQ(deployReadTrimmed(dir), "");  // a directory reads as nothing
  EXPECT_FALSE(deployFileExists(dir));
  EXPECT_FALSE(deployFileExists("  "));
  EXPECT_EQ(bgText(deployReadJSON(dir + "/missing.json")), "null");
  {
    // A bare JSON string with a trailing newline: deployReadJSON accepts any JSON value, while
    // deployFetchJSON insists on an object.
    FILE* f = ::fopen((dir + "/x.json").c_str(), "w");
    ::fputs("\"just text\"\n", f);
    ::fclose(f);
  }
  EXPECT_EQ(bgText(deployReadJSON(dir + "/x.json")), "\"just text\"");
  ::symlink((dir + "/x.json").c_str(), (dir + "/link").c_str());
  // The status query follows the link, so the target decides: an existing file counts, a missing
  // one does not.
  EXPECT_TRUE(deployFileExists(dir + "/link"));
  ::symlink((dir + "/gone").c_str(), (dir + "/dangling").c_str());
  EXPECT_FALSE(deployFileExists(dir + "/dangling"));
  // The directory has to be emptied first, because rmdir refuses one that still has entries.
  for (const char* name : {"x.json", "link", "dangling"}) ::unlink((dir + "/" + name).c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace meshd::console
