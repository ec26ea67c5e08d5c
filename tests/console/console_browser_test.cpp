// The console as a new operator meets it, in headless Chromium driven over
// its DevTools protocol: login page, a wrong and the right password, the
// list and detail sections saved as screenshots, outside text drawn as text,
// the walk through every navigation section, the 5 s refresh, the last
// answers kept under the stale-data notice once the node is gone, and no
// script error.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/app_database.h"
#include "support/meshd_db_fixture.h"

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawn so that
// Chromium inherits the environment of the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using platform::json::Json;

// Given to the node as RELAY_ADMIN_TOKEN and typed into the login form as the password. It is
// pasted into a single-quoted script string, so it must not hold a quote or a backslash.
constexpr const char* kBrowserToken = "browser-operator-token-42";
// Outside text that would run as script if the page ever drew it as markup.
constexpr const char* kHostile = "<img src=x onerror=window.__xss=1>";

// Takes the first of the two paths that exists and may be executed, and returns an empty string
// when neither does.
std::string chromiumPath() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// The browser, or "" after a notice that the browser tests did not run.
std::string chromiumOrNotice() {
  // Only prints the notice. Skipping is left to each test, because GTEST_SKIP returns from the
  // function it stands in and would end just this helper.
  std::string path = chromiumPath();
  if (path.empty())
    std::cerr << "\n*** CHROMIUM IS NOT INSTALLED: the console browser test did not run. "
                 "Install Debian's chromium package (scripts/bootstrap does). ***\n\n";
  return path;
}

// A transfer row with this hash digit and memo, as the ledger would list it.
void seedBrowserTransfer(meshd_test::AppDatabase& db, char hashDigit, const std::string& amountUnits,
                         const std::string& memo) {
  // The digit is repeated 64 times and read by PostgreSQL as a hex bytea of 32 bytes, so it must
  // be a hex digit, and two rows with the same digit would share a hash. created_at is in
  // microseconds, the epoch seconds times 1000000. The amount and memo are pasted into the
  // statement unescaped, so a memo must not hold a single quote.
  db.exec("INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo) VALUES ('\\x" +
          std::string(64, hashDigit) + "', '" + std::string(32, 'S') + "', '" + std::string(32, 'R') + "', " +
          amountUnits + ", '\\x00', (extract(epoch FROM now()) * 1000000)::bigint, '" + memo + "')");
}

// Turns the base64 text of a DevTools screenshot into bytes. Characters outside the alphabet, the
// "=" padding and line breaks among them, are skipped, and leftover bits that do not fill a byte
// are dropped.
std::string decodeBase64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int buf = 0, bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;
    buf = (buf << 6) | v;
    bits += 6;
    // Six bits come in per character and a byte goes out as soon as eight are there. For "TWFu"
    // the values are 19, 22, 5 and 46: after the second, buf is 1238 with 12 bits, and 1238 >> 4
    // is 77, "M", leaving 4 bits for the next byte. The mask drops bits that were already written.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

// One headless Chromium of this test, with one page driven over DevTools.
class Browser {
 public:
  // Starts Chromium, learns its DevTools port, finds the page target and opens the WebSocket that
  // call uses from then on. It has to succeed before the other methods are used. Expected failures
  // return false with a reason in why, while a failed connect or handshake throws.
  bool start(const std::string& binary, std::string* why) {
    // The name holds the process id, so test processes running side by side do not share a
    // profile. Leftovers are removed first, or the port file of an earlier browser could be read
    // as the one of this browser.
    dir_ = fs::temp_directory_path() / ("console-browser-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Port 0 lets Chromium pick a free port, which is why the port has to be read back from the
    // profile directory below.
    std::vector<std::string> args = {binary,
                                     "--headless=new",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-dev-shm-usage",
                                     "--no-first-run",
                                     "--window-size=1280,900",
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + dir_.string(),
                                     "about:blank"};
    // posix_spawn wants a null-terminated array of writable char pointers. They point into the
    // strings of args, which must therefore stay alive and unchanged until the spawn is done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The browser's output goes into the profile directory and is removed together with it by the
    // destructor.
    const std::string log = (dir_ / "chromium.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // posix_spawn returns the error number itself and does not report through errno, so a nonzero
    // result is the failure.
    const int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      *why = "spawn failed";
      return false;
    }
    // Chromium writes its DevTools port into the profile directory.
    std::string port;
    // The file appears some time after the start; until then getline leaves port empty. The port
    // stands on the first line. 300 tries of 100 ms give a slow machine about 30 seconds.
    for (int i = 0; i < 300 && port.empty(); ++i) {
      std::ifstream f(dir_ / "DevToolsActivePort");
      std::getline(f, port);
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (port.empty()) {
      *why = "no DevTools port";
      return false;
    }
    port_ = port;
    platform::http::Client client;
    platform::http::ClientRequest req;
    req.url = "http://127.0.0.1:" + port + "/json/list";
    req.timeout = std::chrono::seconds(10);
    std::string wsPath;
    // The port can be open before a page is listed, so a failed request, another status or a list
    // without a page just leads to the next of 50 tries.
    for (int i = 0; i < 50 && wsPath.empty(); ++i) {
      auto res = client.do_request(req);
      if (res && res->status == 200) {
        auto list = platform::json::parse(res->body);
        if (list && list->is_array()) {
          // Chromium may list targets of other types as well, so the first one of type "page" that
          // has a WebSocket URL is taken.
          for (const auto& t : list->as_array()) {
            const Json* type = t.find("type");
            const Json* url = t.find("webSocketDebuggerUrl");
            if (type && type->is_string() && type->as_string() == "page" && url && url->is_string()) {
              std::string u = url->as_string();
              wsPath = u.substr(u.find('/', u.find("//") + 2));
              break;
            }
          }
        }
      }
      if (wsPath.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (wsPath.empty()) {
      *why = "no page target";
      return false;
    }
    net::ip::tcp::resolver resolver(ioc_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", port));
    timeval tv{30, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A screenshot arrives as one message of base64 text, which can pass Beast's default limit for
    // a message. 256u << 20 is 256 MiB.
    ws_.read_message_max(256u << 20);
    ws_.handshake("127.0.0.1:" + port, wsPath);
    // DevTools sends events of a domain only after it is enabled. Without Runtime and Log,
    // noteEvent would see no exceptions or console errors, and the checks of errors at the end of
    // the tests would pass for no reason.
    for (auto m : {"Runtime.enable", "Log.enable", "Page.enable"}) call(m, Json::object());
    return true;
  }

  // Closes the socket, then ends the process, then deletes the profile, in this order because a
  // running Chromium still writes to its profile. Both clean-up steps that can fail use error
  // codes, as a destructor must not throw.
  ~Browser() {
    beast::error_code ec;
    if (ws_.is_open()) ws_.close(websocket::close_code::normal, ec);
    // pid_ is -1 when nothing was started, and kill with -1 would signal every process this user
    // may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      for (int i = 0; i < 50 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The loop above gives the browser up to 5 seconds, 50 waits of 100 ms. If it was already
      // collected there, waitpid now returns -1 and not 0, so SIGKILL goes only to a child that is
      // still running.
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
    }
    std::error_code ec2;
    fs::remove_all(dir_, ec2);
  }

  // Sends one command and reads until its answer; events on the way are kept.
  Json call(const std::string& method, Json params) {
    // Ids count up from 1, and an answer is recognised by carrying the id of its command. One
    // command is in flight at a time, because this method does not return before its answer has
    // come.
    const int id = ++next_;
    Json msg = Json::obj({{"id", Json(id)}, {"method", Json(method)}, {"params", std::move(params)}});
    ws_.write(net::buffer(*platform::json::dump(msg)));
    while (true) {
      // A fresh buffer for each message keeps the text of the last one from being parsed again. A
      // message that is not JSON is skipped. Events are read only here, so an error raised by the
      // page after the last call of a test is not noticed.
      beast::flat_buffer buf;
      ws_.read(buf);
      auto in = platform::json::parse(beast::buffers_to_string(buf.data()));
      if (!in) continue;
      const Json* gotID = in->find("id");
      if (gotID && platform::json::default_text(*gotID) == std::to_string(id)) return *in;
      noteEvent(*in);
    }
  }

  // The value of a script expression (JSON-able).
  Json eval(const std::string& expr) {
    // returnByValue asks for the result as JSON and not as a handle to an object in the page.
    // awaitPromise makes DevTools wait for a promise, so an expression ending in
    // fetch(...).then(...) gives the value it settles to.
    Json r = call(
        "Runtime.evaluate",
        Json::obj({{"expression", Json(expr)}, {"returnByValue", Json(true)}, {"awaitPromise", Json(true)}}));
    // The first "result" belongs to the protocol answer, the second is the evaluated object with
    // its "value". A missing value, as for undefined, comes back as JSON null. A script that
    // throws is added to errors, which fails the test at its end even if the caller ignores the
    // null.
    const Json* result = r.find("result");
    const Json* inner = result ? result->find("result") : nullptr;
    const Json* value = inner ? inner->find("value") : nullptr;
    if (result && result->find("exceptionDetails")) errors.push_back("evaluate: " + expr);
    return value ? *value : Json();
  }
  bool evalTrue(const std::string& expr) {
    // Only a real boolean true counts; a string, a number or an element is not enough. This is why
    // conditions begin with "!!" or end in a comparison, and why undefined from a missing element
    // simply means no.
    Json v = eval(expr);
    return v.is_bool() && v.as_bool();
  }
  // Polls a condition for up to 20 s.
  bool waitFor(const std::string& expr) {
    // The condition is tried before the first pause, so one that already holds costs no delay. It
    // must not throw while the page is still loading: each failed try would add an entry to
    // errors, so conditions guard against missing elements with "!!" or "||{}".
    for (int i = 0; i < 200; ++i) {
      if (evalTrue(expr)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The answer to this command does not mean that the page is ready, so callers wait for an
  // element of the new page before they touch it.
  void navigate(const std::string& url) { call("Page.navigate", Json::obj({{"url", Json(url)}})); }
  bool screenshot(const fs::path& file) {
    Json r = call("Page.captureScreenshot", Json::obj({{"format", Json("png")}}));
    const Json* result = r.find("result");
    const Json* data = result ? result->find("data") : nullptr;
    if (!data || !data->is_string()) return false;
    std::ofstream(file, std::ios::binary) << decodeBase64(data->as_string());
    // More than 1000 bytes shows that an image was written and not an empty file. It says nothing
    // about what the image shows.
    return fs::file_size(file) > 1000;
  }

  // Filled by eval and noteEvent while commands run. The tests turn each entry into a failure once
  // their walk is over, so one script error does not stop the rest of the checks.
  std::vector<std::string> errors;

 private:
  // Sorts out the events worth a failure: uncaught exceptions, console.error calls and log entries
  // of level error. Log entries from the network layer are left out, since the tests provoke
  // failing requests with a wrong password and a stopped node.
  void noteEvent(const Json& ev) {
    const Json* m = ev.find("method");
    if (!m || !m->is_string()) return;
    const std::string& method = m->as_string();
    const Json* params = ev.find("params");
    if (method == "Runtime.exceptionThrown") {
      errors.push_back("exception: " + *platform::json::dump(params ? *params : Json()));
    } else if (method == "Runtime.consoleAPICalled" && params) {
      const Json* type = params->find("type");
      if (type && type->is_string() && type->as_string() == "error")
        errors.push_back("console.error: " + *platform::json::dump(*params));
    } else if (method == "Log.entryAdded" && params) {
      const Json* entry = params->find("entry");
      const Json* level = entry ? entry->find("level") : nullptr;
      const Json* source = entry ? entry->find("source") : nullptr;
      // Answers with an error status are logged by the network layer; they are no script error.
      const bool network = source && source->is_string() && source->as_string() == "network";
      if (level && level->is_string() && level->as_string() == "error" && !network)
        errors.push_back("log: " + *platform::json::dump(*entry));
    }
  }

  pid_t pid_ = -1;
  fs::path dir_;
  std::string port_;
  // Must stay declared before ws_, which is built on it: members are created in this order and
  // destroyed in reverse, so the stream goes before its io_context.
  net::io_context ioc_;
  websocket::stream<net::ip::tcp::socket> ws_{ioc_};
  int next_ = 0;
};

fs::path screenshotDir() {
  // An unset and an empty variable are treated alike: the screenshots then go below the current
  // directory.
  const char* build = std::getenv("MESHD_BUILD_DIR");
  fs::path dir = fs::path(build && *build ? build : ".") / "console-screenshots";
  fs::create_directories(dir);
  return dir;
}

// True once the content area has drawn an answer or a failure (no placeholder left).
constexpr const char* kDrawn =
    "(function(){var c=document.getElementById('content');"
    "return !!c && !c.querySelector('.ph') && !!c.querySelector('.panel, .err');})()";

// The rows with outside text are written before the browser starts, so the first answers already
// hold them. The wrong password comes before the right one, since the form is gone after a login,
// and the logout comes last, since it takes the console content away.
TEST(ConsoleBrowser, NewOperatorWalksTheConsole) {
  const std::string chromium = chromiumOrNotice();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";
  meshd_test::MeshdDbFixture fx;
  ASSERT_TRUE(fx.start("console_browser", {{"RELAY_ADMIN_TOKEN", kBrowserToken},
                                           {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
  meshd_test::AppDatabase db(fx.url());
  // The hostile text is pasted into SQL, JSON and script strings without escaping. That works
  // because it holds neither quotes nor backslashes; a new value has to keep to this.
  db.exec(
      "INSERT INTO service_registry_services (service_uid, service_id, owner_wallet_id, owner_pubkey, name,"
      " current_version, api_profile, description) VALUES ('uid-x', 'svc-x', 'w1', 'pk', 'X', '1.0', "
      "'http-json',"
      " '" +
      std::string(kHostile) + "')");
  // Each way in would leave its own mark if it ran: 1 for the description, metadata and memo, 3
  // for the agent's base_url and 2 for the section name further down. The later check asks only
  // that window.__xss is still undefined, so it covers them together.
  db.exec(
      "INSERT INTO service_registry_agents (agent_id, service_uid, service_id, operator_wallet_id, "
      "agent_pubkey,"
      " domain, base_url, health_url, version, api_profile, metadata) VALUES ('agent-x', 'uid-x', 'svc-x', "
      "'w2',"
      " 'apk', 'x.example', 'javascript:window.__xss=3', 'https://x.example/health', '1.0', 'http-json',"
      " '{\"note\": \"" +
      std::string(kHostile) + "\"}')");
  // A transfer whose memo is markup: the transactions list draws it as text.
  seedBrowserTransfer(db, 'b', "1500000000", kHostile);
  const std::string base = fx.node().base_url();

  Browser b;
  std::string why;
  ASSERT_TRUE(b.start(chromium, &why)) << why;
  const fs::path shots = screenshotDir();

  b.navigate(base + "/");
  ASSERT_TRUE(b.waitFor("!!document.getElementById('login')")) << "no login page";
  EXPECT_EQ(b.eval("document.querySelector('h1').textContent").as_string(), "Вход в админ-панель");
  EXPECT_TRUE(b.screenshot(shots / "login.png"));

  // requestSubmit runs the form's submit handlers as a click would, whereas submit() would pass
  // them by. The trailing "true" gives eval a plain value to return.
  b.eval(
      "document.getElementById('password').value='wrong-password';"
      "document.getElementById('login').requestSubmit();true");
  ASSERT_TRUE(b.waitFor("!document.getElementById('error').hidden"));
  EXPECT_EQ(b.eval("document.getElementById('error').textContent").as_string(), "Неверный пароль.");

  // The second try uses the same form, so this also shows that a wrong password leaves it usable.
  // The nine links expected next are the entries of kNavSections; a new section changes that count
  // in each test that waits for it.
  b.eval(std::string("document.getElementById('password').value='") + kBrowserToken +
         "';document.getElementById('login').requestSubmit();true");
  ASSERT_TRUE(
      b.waitFor("!!document.getElementById('nav') && document.querySelectorAll('#nav a').length === 9"))
      << "no console page";
  EXPECT_TRUE(b.waitFor(kDrawn));
  EXPECT_TRUE(b.screenshot(shots / "dashboard.png"));

  // Each list section draws its table, or the failure it was given: never a blank page.
  const std::string cookieProbe = "document.cookie";  // HttpOnly: invisible to the page
  EXPECT_EQ(b.eval(cookieProbe).as_string().find("orvek_relay_admin"), std::string::npos);
  for (auto [hash, file] :
       {std::pair{"transactions", "transactions.png"}, std::pair{"wallets", "wallets.png"},
        std::pair{"dsr", "dsr.png"}, std::pair{"zk", "zk.png"}}) {
    // Changing the hash opens a section without loading the page again, so the login and the
    // script state stay.
    b.eval(std::string("location.hash='") + hash + "';true");
    ASSERT_TRUE(b.waitFor(kDrawn)) << hash;
    const bool table = b.evalTrue("!!document.querySelector('#content table')");
    // With no error element the expression gives undefined, which evalTrue takes as false. An
    // error counts only if its text begins with the loading message, so a stray error element of
    // another kind is not accepted.
    const bool failed = b.evalTrue(
        "(document.querySelector('#content .err')||{}).textContent"
        "&&document.querySelector('#content .err').textContent.indexOf('Ошибка загрузки: ')===0");
    const bool none = b.evalTrue("document.getElementById('content').textContent.indexOf('Нет записей.')>=0");
    // A transfer was seeded, so this list has to show a table. The other sections may also show a
    // loading failure or the "no records" text, as the test gives them no rows.
    if (std::string_view(hash) == "transactions") {
      // The seeded transfer is listed, its memo as text.
      EXPECT_TRUE(table) << hash;
      EXPECT_TRUE(b.evalTrue(std::string("document.getElementById('content').textContent.indexOf('") +
                             kHostile + "')>=0"))
          << "the memo is not shown as text";
      EXPECT_FALSE(b.evalTrue("!!document.querySelector('#content img')")) << "the memo became markup";
    } else {
      EXPECT_TRUE(table || failed || none) << hash;
    }
    EXPECT_TRUE(b.screenshot(shots / file)) << hash;
  }
  // A transaction detail: the first listed one, or a well-formed hash read directly.
  if (b.evalTrue("(location.hash='transactions',true)") && b.waitFor(kDrawn) &&
      b.evalTrue("!!document.querySelector('#content a[href^=\"/#transactions/\"]')")) {
    b.eval("document.querySelector('#content a[href^=\"/#transactions/\"]').click();true");
  } else {
    // With no listed transaction to click, a hash of 64 times "a" is opened. It is well formed but
    // is not the hash of the seeded transfer, which is made of "b".
    b.eval("location.hash='transactions/" + std::string(64, 'a') + "';true");
  }
  EXPECT_TRUE(b.waitFor(kDrawn));
  EXPECT_TRUE(b.screenshot(shots / "transaction-detail.png"));

  // Outside text: service metadata, a hostile agent URL, and a hostile section name.
  b.eval("location.hash='services-raw';true");
  ASSERT_TRUE(b.waitFor(std::string("document.getElementById('content').textContent.indexOf('") + kHostile +
                        "')>=0"));
  EXPECT_TRUE(b.screenshot(shots / "services-raw.png"));
  // The percent codes decode to an img tag with an onerror handler. The page must decode the
  // section name, find no such section and show the name as text.
  b.eval("location.hash='" + std::string("%3Cimg%20src%3Dx%20onerror%3Dwindow.__xss%3D2%3E") + "';true");
  EXPECT_TRUE(b.waitFor("document.getElementById('content').textContent.indexOf('<img src=x')>=0"));
  // A failing image fires onerror some time after it is inserted. Without this pause the next
  // check could pass before the handler had run.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(b.evalTrue("window.__xss === undefined"));
  EXPECT_TRUE(b.evalTrue("document.querySelectorAll('#content img').length === 0"));
  // getAttribute gives the link target as it was written, so a javascript: address taken over from
  // the agent's base_url would be seen at the start of the string.
  EXPECT_TRUE(
      b.evalTrue("Array.prototype.every.call(document.querySelectorAll('#content a'),"
                 "function(a){return a.getAttribute('href').indexOf('javascript:')!==0;})"));

  // Logout ends at the login page.
  b.eval("document.getElementById('logout').click();true");
  EXPECT_TRUE(b.waitFor("!!document.getElementById('login')"));

  for (const auto& e : b.errors) ADD_FAILURE() << e;
  std::cerr << "console screenshots in " << shots << "\n";
}

// What a PNG screenshot shows (8-bit RGB or RGBA, not interlaced): its size
// and the share of pixels darker than mid-grey, which is text on the page.
struct ScreenshotLook {
  // Set only when the whole image was decoded. Width and height may already be filled in while ok
  // is still false, so callers have to check ok first.
  bool ok = false;
  uint32_t width = 0, height = 0;
  double darkShare = 0;
};

// Reads a PNG in four steps: collect the IDAT chunks, inflate them, undo the filter of each row
// and count the dark pixels. Anything it does not handle returns with ok still false and is not
// guessed at.
ScreenshotLook lookAtPNG(const std::string& png) {
  ScreenshotLook out;
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return out;
  auto be32 = [&](size_t at) {
    // PNG numbers are big-endian. Each byte goes through uint8_t first, because char may be signed
    // and a byte of 0x80 or more would otherwise spread ones over the higher bits.
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  std::string idat;
  int channels = 0;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so data begins at
  // +8 and the next chunk at +12 plus the length. After the 8-byte signature, a 13-byte IHDR leads
  // to 8 + 25 = 33. The checksums are not compared.
  for (size_t at = 8; at + 8 <= png.size();) {
    const uint32_t len = be32(at);
    const std::string type = png.substr(at + 4, 4);
    // Stops at a chunk that claims more data than the string holds, before that data is read.
    if (at + 12 + len > png.size()) return out;
    if (type == "IHDR") {
      out.width = be32(at + 8);
      out.height = be32(at + 12);
      const uint8_t depth = uint8_t(png[at + 16]), color = uint8_t(png[at + 17]),
                    interlace = uint8_t(png[at + 20]);
      // Colour type 2 is RGB and 6 is RGBA. The decoder below counts on whole bytes per channel
      // and on rows in plain order, so other depths, palettes and interlaced images are refused
      // here.
      if (depth != 8 || interlace != 0 || (color != 2 && color != 6)) return out;
      channels = color == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // The compressed stream may be split over several IDAT chunks at arbitrary places, so they
      // are joined before inflating.
      idat.append(png, at + 8, len);
    }
    at += 12 + len;
  }
  if (!channels || !out.width || !out.height) return out;
  // Each row has one filter byte ahead of its pixels. A picture 100 pixels wide in RGBA has a
  // stride of 400 and takes 401 bytes a row in raw.
  const size_t stride = size_t(out.width) * channels;
  std::vector<uint8_t> raw((stride + 1) * out.height);
  uLongf rawLen = raw.size();
  // The size is known from the header, so it has to fit exactly: uncompress fails when there is
  // more data than room, and the second test catches less.
  if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      rawLen != raw.size())
    return out;
  // The row above the first one counts as all zeros, and so do the bytes left of the first pixel.
  std::vector<uint8_t> prev(stride, 0), line(stride);
  uint64_t dark = 0;
  for (uint32_t y = 0; y < out.height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    for (size_t x = 0; x < stride; ++x) {
      // The neighbours are the same channel of the pixel to the left (a), above (b) and above left
      // (c). They are taken from rows already decoded, not from the filtered input, which is why x
      // must run upwards.
      const int a = x >= size_t(channels) ? line[x - channels] : 0, b = prev[x],
                c = x >= size_t(channels) ? prev[x - channels] : 0;
      int pred = 0;
      if (filter == 1) pred = a;
      if (filter == 2) pred = b;
      if (filter == 3) pred = (a + b) / 2;
      if (filter == 4) {
        // The Paeth filter takes the neighbour closest to a + b - c, and in a tie prefers a, then
        // b. With a = 10, b = 20 and c = 15, p is 15 and the distances are 5, 5 and 0, so c is
        // used.
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        pred = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
      }
      // The sum is meant to wrap at 256: an input of 250 with a prediction of 10 gives 4.
      line[x] = uint8_t(in[x] + pred);
    }
    for (uint32_t x = 0; x < out.width; ++x) {
      const uint8_t* px = &line[size_t(x) * channels];
      // The weights add up to 1000, so the brightness stays between 0 and 255. Pure red gives
      // 76245 / 1000 = 76 and counts as dark, white gives 255 and does not. The alpha channel is
      // ignored.
      if ((int(px[0]) * 299 + int(px[1]) * 587 + int(px[2]) * 114) / 1000 < 128) ++dark;
    }
    // The decoded row becomes the row above for the next round. The old contents of the other
    // buffer do no harm, since each byte is overwritten before it is read.
    prev.swap(line);
  }
  out.darkShare = double(dark) / (double(out.width) * out.height);
  out.ok = true;
  return out;
}

// A screenshot of one element of the page, by its bounding box.
std::string elementScreenshot(Browser& b, const std::string& selector, Json* box) {
  *box = b.eval("(function(){var e=document.querySelector('" + selector +
                "');if(!e)return null;e.scrollIntoView();var r=e.getBoundingClientRect();"
                "return {x:r.left+window.scrollX,y:r.top+window.scrollY,width:Math.ceil(r.width),"
                "height:Math.ceil(r.height)};})()");
  // The script returns null when no element matches. The caller then gets an empty string, which
  // lookAtPNG reports as not ok.
  if (!box->is_object()) return {};
  // The scale goes into a copy, so the box handed back stays the plain measurement that the test
  // compares with the image. A scale of 1 and captureBeyondViewport keep the size and include
  // parts outside the window.
  Json clip = *box;
  clip.set("scale", Json(1));
  Json r =
      b.call("Page.captureScreenshot",
             Json::obj({{"format", Json("png")}, {"clip", clip}, {"captureBeyondViewport", Json(true)}}));
  const Json* result = r.find("result");
  const Json* data = result ? result->find("data") : nullptr;
  return data && data->is_string() ? decodeBase64(data->as_string()) : std::string();
}

int64_t jsonInt(const Json& v) {
  // -1 stands for "no number". The callers read counts and sizes, which cannot be negative, so it
  // does not collide with a real value.
  return v.is_number() ? std::stoll(platform::json::default_text(v)) : -1;
}

// The money page's balances and supply audit, and the latency heat map, as an
// operator sees them over a node with a few wallets and one slow route.
TEST(ConsoleBrowser, MoneyBalancesAndLatencyHeatMap) {
  const std::string chromium = chromiumOrNotice();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";
  meshd_test::MeshdDbFixture fx;
  ASSERT_TRUE(fx.start("console_browser_money", {{"RELAY_ADMIN_TOKEN", kBrowserToken},
                                                 {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
  meshd_test::AppDatabase db(fx.url());
  // The id is 32 characters long, and its 42.5 is the largest of the three balances, so it has to
  // be the first row of the balances table.
  const std::string richest = "M" + std::string(30, '0') + "1";
  db.exec("INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + richest + "', 42.5), ('M" +
          std::string(30, '0') + "2', 7), ('M" + std::string(30, '0') + "3', 0.25)");
  seedBrowserTransfer(db, 'd', "1000000000", "money");

  // One slow route: each read of the transactions list waits for a lock on
  // its table; and a route read only twice, too few samples to judge.
  for (int i = 0; i < 6; ++i) {
    // The lock is held for 300 ms and the request starts about 60 ms into it, so the request waits
    // around 240 ms, well above the 150 ms from which the heat map paints a cell red. Without the
    // pause the request could win the race and be fast. The join keeps the next round from
    // overlapping with this one.
    std::thread holder(
        [&] { db.exec("BEGIN; LOCK TABLE ttx IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(0.3); COMMIT"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(fx.node().request("GET", "/explorer/transactions").status, 200);
    holder.join();
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fx.node().request("GET", "/explorer/summary").status, 200);
  const std::string base = fx.node().base_url();

  Browser b;
  std::string why;
  ASSERT_TRUE(b.start(chromium, &why)) << why;
  const fs::path shots = screenshotDir();
  b.navigate(base + "/");
  ASSERT_TRUE(b.waitFor("!!document.getElementById('login')")) << "no login page";
  b.eval(std::string("document.getElementById('password').value='") + kBrowserToken +
         "';document.getElementById('login').requestSubmit();true");
  ASSERT_TRUE(b.waitFor("!!document.getElementById('nav')")) << "no console page";
  ASSERT_TRUE(b.waitFor(kDrawn));

  // The money page: the balances of the largest wallets, the supply audit's
  // verdict as the node gave it, and the wallet list with its filters.
  b.eval("document.querySelector('#nav a[data-id=\"money\"]').click();true");
  ASSERT_TRUE(b.waitFor("!!document.querySelector('#content .balances table')"))
      << b.eval("document.getElementById('content').textContent").as_string().substr(0, 400);
  // The fetch runs inside the page, so it uses the session cookie, which the script cannot read.
  // The test then compares what is drawn with what the node answered and needs no expected figures
  // of its own.
  const Json answer = b.eval(
      "fetch('/console/api/money?page=1&per_page=100',{credentials:'same-origin'}).then(function(r){return "
      "r.json();})");
  ASSERT_TRUE(answer.find("raw_details") && answer.find("raw_details")->find("overview"))
      << platform::json::dump(answer).value_or("");
  // A reference into answer, which has to outlive it. The check above makes sure that both steps
  // of the path exist before they are followed.
  const Json& overview = *answer.find("raw_details")->find("overview");
  ASSERT_TRUE(overview.find("wallets") && overview.find("wallets")->is_array() && overview.find("supply"));
  const int64_t shown = int64_t(overview.find("wallets")->as_array().size());
  ASSERT_GE(shown, 3);
  // The table has a header row on top of one row per wallet, so three wallets make four rows. The
  // same header is why the largest balance is looked for in the second row.
  EXPECT_EQ(jsonInt(b.eval("document.querySelector('#content .balances table').rows.length")), shown + 1);
  EXPECT_EQ(
      b.eval("document.querySelector('#content .balances table tr:nth-child(2)').textContent.indexOf('" +
             richest + "')>=0"),
      Json(true))
      << "the largest balance comes first";
  EXPECT_TRUE(
      b.evalTrue("[].some.call(document.querySelectorAll('#content .balances th'),function(th){return "
                 "th.textContent==='Доступно';})"));
  // The verdict is not fixed by the test. The badge must be the node's own word in capitals, and
  // the alert must be there exactly when that word is not "ok".
  const std::string verdict = overview.find("supply")->find("status")->as_string();
  std::string upper = verdict;
  // toupper is undefined for negative values, which a signed char can hold, hence the cast to
  // unsigned char.
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(b.eval("document.querySelector('#content .supply .badge').textContent").as_string(), upper);
  const bool alert = b.evalTrue("!!document.querySelector('#content .supply .supply-alert')");
  EXPECT_EQ(alert, verdict != "ok") << verdict;
  if (const Json* diff = overview.find("supply")->find("unexplained_difference");
      alert && diff && diff->is_string()) {
    EXPECT_TRUE(b.evalTrue("document.querySelector('#content .supply').textContent.indexOf('" +
                           diff->as_string() + "')>=0"));
  }
  EXPECT_TRUE(b.evalTrue("!!document.querySelector('#content form.filters input[name=\"balance_min\"]')"));
  EXPECT_TRUE(b.screenshot(shots / "money.png"));

  // The screenshot of the balances table is the table: its size, with text in it.
  Json box;
  const std::string png = elementScreenshot(b, "#content .balances table", &box);
  const ScreenshotLook look = lookAtPNG(png);
  ASSERT_TRUE(look.ok) << "balances screenshot is no readable PNG (" << png.size() << " bytes)";
  std::ofstream(shots / "money-balances.png", std::ios::binary) << png;
  // Two pixels of tolerance allow for an element that begins or ends between whole pixels.
  EXPECT_NEAR(double(look.width), double(jsonInt(box["width"])), 2.0);
  EXPECT_NEAR(double(look.height), double(jsonInt(box["height"])), 2.0);
  // With three wallets and the header this asks for at least 4 x 20 = 80 pixels, so a table
  // collapsed to a line or two fails.
  EXPECT_GE(look.height, uint32_t(20 * (shown + 1))) << "a row of text per wallet";
  // Together the two limits tell a table with text from an empty picture and from a solid block:
  // the dark share has to lie between 0.5 and 60 percent.
  EXPECT_GT(look.darkShare, 0.005) << "the table shows no text";
  EXPECT_LT(look.darkShare, 0.6) << "the table is a dark block";

  // The heat map: red only for latency cells of 150 ms and more; outlier
  // routes apart.
  b.eval("document.querySelector('#nav a[data-id=\"latency\"]').click();true");
  ASSERT_TRUE(b.waitFor("!!document.querySelector('#content table.heat')"));
  // Finds the columns by the data-key of the header cells and knows a red cell by its computed
  // background, so a new colour in the style sheet has to be changed here too. wrong collects
  // errors both ways: a red cell that is no latency of 150 ms or more, and such a latency that is
  // not red. A red cell without a number also lands there, since NaN >= 150 is false.
  const Json cells = b.eval(R"((function(){
    var red=[], wrong=[], slowRed=false;
    [].forEach.call(document.querySelectorAll('#content table.heat'),function(t){
      var keys=[].map.call(t.rows[0].cells,function(th){return th.getAttribute('data-key');});
      [].forEach.call(t.rows,function(tr,i){
        if(!i)return;
        var route=tr.cells[keys.indexOf('route')]?tr.cells[keys.indexOf('route')].textContent:'';
        [].forEach.call(tr.cells,function(td,j){
          var k=keys[j], n=Number(td.textContent);
          var isRed=getComputedStyle(td).backgroundColor==='rgb(251, 212, 208)';
          if(isRed){red.push(k);if(!/_ms$/.test(k)||!(n>=150))wrong.push('red '+route+' '+k+'='+td.textContent);}
          else if(/_ms$/.test(k)&&n>=150)wrong.push('not red '+route+' '+k+'='+td.textContent);
          if(isRed&&route==='/explorer/transactions'&&k==='total_ms')slowRed=true;
        });
      });
    });
    return {red:red.length,wrong:wrong,slowRed:slowRed};
  })())");
  ASSERT_TRUE(cells.is_object()) << "heat map not readable";
  // Comparing the printed list with "[]" puts the offending cells into the failure message.
  EXPECT_EQ(platform::json::dump(*cells.find("wrong")).value_or(""), "[]");
  EXPECT_TRUE(cells.find("slowRed")->as_bool()) << "the slow route's latency is not red";
  EXPECT_GT(jsonInt(*cells.find("red")), 0);
  // Gives an empty string when there is no outlier table, so the search in it fails cleanly and
  // does not throw in the page.
  const std::string outliers = "((document.querySelector('#content table.outliers')||{}).textContent||'')";
  EXPECT_TRUE(b.evalTrue(outliers + ".indexOf('/explorer/summary')>=0"))
      << "the rarely read route is not apart: "
      << platform::json::dump(b.eval("fetch('/console/api/latency?period=24h',{credentials:'same-origin'})"
                                     ".then(function(r){return r.json();}).then(function(d){return "
                                     "d.raw_details.routes.filter(function(x){return "
                                     "x.route.indexOf('/explorer/')===0;}).map(function(x){return "
                                     "[x.route,x.samples,x.sample_class,x.is_outlier];});})"))
             .value_or("");
  EXPECT_TRUE(b.evalTrue(
      "[].every.call(document.querySelectorAll('#content table.heat:not(.outliers) tr'),function(tr){"
      "return tr.textContent.indexOf('/explorer/summary')<0;})"));
  // Row 0 is the header and is let through by "!i"; the other rows have to carry the class
  // outlier.
  EXPECT_TRUE(b.evalTrue(
      "[].every.call(document.querySelectorAll('#content table.outliers tr'),function(tr,i){return "
      "!i||tr.className==='outlier';})"));
  EXPECT_TRUE(b.screenshot(shots / "latency-heat.png"));

  for (const auto& e : b.errors) ADD_FAILURE() << e;
}

// The navigation of the console page, in its order: id and label.
constexpr std::pair<const char*, const char*> kNavSections[] = {
    {"dashboard", "Обзор"},  {"nodes", "Ноды"},     {"load", "Нагрузка"},
    {"latency", "Задержки"}, {"money", "Кошельки"}, {"transactions", "Транзакции"},
    {"dsr", "DSR"},          {"zk", "ZK"},          {"services", "Сервисы"},
};

// The sections whose answer this build draws: each of them must show its own
// content and never an error. A navigation section not listed here may also
// show the router's "not available" answer, and nothing else.
const std::set<std::string> kDrawnNavSections = {"dashboard",    "nodes", "load", "latency", "money",
                                                 "transactions", "dsr",   "zk",   "services"};

// What each section draws when it answers: the list sections their filter
// form, the views their cards.
std::string navSectionContent(std::string_view id) {
  // The result is script text, not an answer. Callers hand it to evalTrue or join it with other
  // conditions by "&&" for waitFor.
  if (id == "transactions" || id == "dsr" || id == "zk")
    return "!!document.querySelector('#content form.filters')";
  if (id == "latency") return "!!document.querySelector('#content .cards, #content table.heat')";
  return "document.querySelectorAll('#content .cards .card').length > 0";
}

// A failure can be drawn in two ways, as an element of class err or as a panel headed "Ошибка",
// and both must be absent.
constexpr const char* kNoErrorDrawn =
    "!document.querySelector('#content .err') && !Array.prototype.some.call("
    "document.querySelectorAll('#content .panel > h2'), function(h){return h.textContent === 'Ошибка';})";
// The whole text is compared, so a different loading failure does not pass as a section that is
// not available.
constexpr const char* kUnbuiltSection =
    "(document.querySelector('#content .err')||{}).textContent === "
    "'Ошибка загрузки: operator console section is not available'";
// Compared with the notice on the page by "===", so it has to match the page's wording to the last
// character.
constexpr const char* kStaleNotice = "Показаны последние успешные данные. Relay восстанавливает соединение.";

// Marks the content's first node; a redraw replaces it.
constexpr const char* kMarkContent =
    "(function(){var c=document.getElementById('content').firstChild;if(!c)return "
    "false;c.__walkMark=1;return true;})()";
// The mark is a property on the node object, so it is lost when the node is replaced, even by
// identical markup. A placeholder does not count as redrawn, since the answer is still to come.
constexpr const char* kContentRedrawn =
    "(function(){var c=document.getElementById('content').firstChild;return !!c && c.__walkMark!==1 && "
    "!c.classList.contains('ph');})()";

// Counts the noted requests whose address begins with the section's API path. It needs
// window.__apiCalls, which the test sets after the login and which a full page load would wipe
// out; the walk therefore moves by clicks and does not navigate.
std::string apiCalls(std::string_view section) {
  return "window.__apiCalls.filter(function(u){return u.indexOf('/console/api/" + std::string(section) +
         "')===0;}).length";
}

// A count the page computes; -1 when it gives none.
int64_t pageCount(Browser& b, const std::string& expr) {
  const Json v = b.eval(expr);
  if (!v.is_number()) return -1;
  return std::stoll(platform::json::default_text(v));
}

// The order of the parts matters. The walk has to visit each section while the node runs, so that
// the page holds an answer for it. Only then is the node stopped, and the same sections are opened
// again to see whether those answers are kept.
TEST(ConsoleBrowser, NavigationRefreshAndStaleAnswers) {
  const std::string chromium = chromiumOrNotice();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";
  meshd_test::MeshdDbFixture fx;
  ASSERT_TRUE(fx.start("console_browser_walk", {{"RELAY_ADMIN_TOKEN", kBrowserToken},
                                                {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
  meshd_test::AppDatabase db(fx.url());
  const std::string memo = "walk memo 7f3a";
  seedBrowserTransfer(db, 'c', "2500000000", memo);
  const std::string base = fx.node().base_url();

  Browser b;
  std::string why;
  ASSERT_TRUE(b.start(chromium, &why)) << why;
  const fs::path shots = screenshotDir();

  b.navigate(base + "/");
  ASSERT_TRUE(b.waitFor("!!document.getElementById('login')")) << "no login page";
  b.eval(std::string("document.getElementById('password').value='") + kBrowserToken +
         "';document.getElementById('login').requestSubmit();true");
  ASSERT_TRUE(
      b.waitFor("!!document.getElementById('nav') && document.querySelectorAll('#nav a').length === 9"))
      << "no console page";
  ASSERT_TRUE(b.waitFor(kDrawn));
  // Every request the page makes from here on is noted.
  b.eval(
      "window.__apiCalls=[];(function(f){window.fetch=function(u,o){window.__apiCalls.push(String(u));"
      "return f.apply(this,arguments);};})(window.fetch);true");

  // The walk: each navigation link, clicked as an operator would.
  std::vector<std::string> answered;  // sections drawn from an answer of their own
  for (const auto& [id, label] : kNavSections) {
    const std::string link = std::string("document.querySelector('#nav a[data-id=\"") + id + "\"]')";
    // Clicking a missing link would throw in the page and show up only among the errors at the
    // end, so its presence is checked first and named by section.
    ASSERT_TRUE(b.evalTrue("!!" + link)) << id;
    EXPECT_EQ(b.eval(link + ".textContent").as_string(), label) << id;
    b.eval(link + ".click();true");
    // The link being active and the content being drawn could both hold without the section ever
    // being read, so at least one request to its own API path is asked for too.
    ASSERT_TRUE(b.waitFor(link + ".className === 'active' && " + kDrawn + " && " + apiCalls(id) + " > 0"))
        << id;
    EXPECT_TRUE(b.screenshot(shots / ("walk-" + std::string(id) + ".png"))) << id;
    // Drawn means both that no error shows and that the section's own elements are there. The
    // sections that pass are remembered in answered, because only those have an answer to keep
    // once the node is gone.
    const bool drawn = b.evalTrue(kNoErrorDrawn) && b.evalTrue(navSectionContent(id));
    if (kDrawnNavSections.count(id)) {
      EXPECT_TRUE(drawn)
          << id << " is not drawn: "
          << b.eval("document.getElementById('content').textContent").as_string().substr(0, 400);
    } else {
      EXPECT_TRUE(drawn || b.evalTrue(kUnbuiltSection))
          << id << ": "
          << b.eval("document.getElementById('content').textContent").as_string().substr(0, 400);
    }
    if (drawn) answered.push_back(id);
  }
  // The walk ends on the services section, so its content is still on the page here.
  EXPECT_TRUE(b.evalTrue(
      std::string("document.getElementById('content').textContent.indexOf('Агенты на проверке')>=0")))
      << "the services view shows its cards";

  // The dashboard redraws itself every 5 s.
  b.eval("document.querySelector('#nav a[data-id=\"dashboard\"]').click();true");
  ASSERT_TRUE(b.waitFor(std::string(kDrawn)));
  ASSERT_TRUE(b.evalTrue(kMarkContent));
  // The mark and this count are taken before waiting, and both must change: a new request alone
  // could still be unanswered, and a redraw alone could come from old data. The 20 seconds of
  // waitFor leave room for several 5 s refreshes.
  const int64_t dashboardCalls = pageCount(b, apiCalls("dashboard"));
  EXPECT_TRUE(b.waitFor(std::string(kContentRedrawn) + " && " + apiCalls("dashboard") + " > " +
                        std::to_string(dashboardCalls)))
      << "the dashboard was not refreshed";

  // The transactions list, then the node goes away.
  b.eval("document.querySelector('#nav a[data-id=\"transactions\"]').click();true");
  // The memo has to be on the page before the node stops, because this is the answer that must
  // survive. It is also how the test knows the list again afterwards.
  ASSERT_TRUE(b.waitFor(std::string(kDrawn) + " && document.getElementById('content').textContent.indexOf('" +
                        memo + "')>=0"));
  // Waiting for the exit makes sure that the next request of the page fails and is not still
  // served by a node that is shutting down.
  fx.node().signal(SIGTERM);
  ASSERT_EQ(fx.node().wait_exit(), 0) << fx.node().log();

  // Reading the list again fails: the last answer stays, under the notice.
  const std::string stale =
      std::string("(document.querySelector('#content .stale')||{}).textContent === '") + kStaleNotice + "'";
  const std::string memoShown = "document.getElementById('content').textContent.indexOf('" + memo + "')>=0";
  b.eval("document.querySelector('#nav a[data-id=\"transactions\"]').click();true");
  ASSERT_TRUE(b.waitFor(stale + " && " + memoShown + " && !!document.querySelector('#content table')"))
      << b.eval("document.getElementById('content').textContent").as_string().substr(0, 400);
  EXPECT_TRUE(b.screenshot(shots / "stale-transactions.png"));
  // Stale data is refreshed every 5 s, and stays drawn while the node is away...
  ASSERT_TRUE(b.evalTrue(kMarkContent));
  // The redraw has to bring both the notice and the old rows again; a failed refresh must not
  // replace them with an error.
  EXPECT_TRUE(b.waitFor(std::string(kContentRedrawn) + " && " + stale + " && " + memoShown));
  // ...but not while the operator has a filter field in hand.
  ASSERT_TRUE(b.evalTrue(
      "(function(){var i=document.querySelector('#content form.filters input[name=\"sender_wallet_id\"]');"
      "if(!i)return false;i.focus();i.value='abc';i.__walkMark=1;return document.activeElement===i;})()"));
  // Counts requests to all addresses, not to one section, so a refresh would be noticed whichever
  // path it used.
  const int64_t before = pageCount(b, "window.__apiCalls.length");
  std::this_thread::sleep_for(std::chrono::seconds(11));  // two refresh ticks
  // The mark sits on the input element itself. A redraw would put a new input in its place,
  // without mark, focus or the typed "abc".
  EXPECT_TRUE(
      b.evalTrue("document.activeElement.__walkMark===1 && document.activeElement.value==='abc' && "
                 "document.getElementById('content').contains(document.activeElement)"))
      << "the refresh redrew a focused filter field";
  EXPECT_EQ(pageCount(b, "window.__apiCalls.length"), before) << "the refresh ran with a field in focus";
  // Leaving the field has to bring the refresh back. The count rising above before shows that it
  // was held up by the focus and had not simply ended.
  b.eval("document.activeElement.blur();true");
  EXPECT_TRUE(b.waitFor("window.__apiCalls.length > " + std::to_string(before) + " && " + stale));

  // Every section that was drawn from an answer keeps it under the notice.
  for (const auto& id : answered) {
    b.eval("document.querySelector('#nav a[data-id=\"" + id + "\"]').click();true");
    EXPECT_TRUE(b.waitFor(stale + " && " + navSectionContent(id) + " && " + kNoErrorDrawn))
        << id << ": " << b.eval("document.getElementById('content').textContent").as_string().substr(0, 400);
    EXPECT_TRUE(b.screenshot(shots / ("stale-" + id + ".png"))) << id;
  }

  for (const auto& e : b.errors) ADD_FAILURE() << e;
  std::cerr << "console screenshots in " << shots << "\n";
}

// Each label of the console's cards and tables on one line per word: for every
// word of a key cell, a header or a card title, the lines its characters take;
// a word on two lines was broken inside. Also a card wider than its box, and a
// value cell squeezed to a few letters a line. The problems found, as texts.
constexpr const char* kLabelLayoutProblems = R"js((function(){
  var bad = [];
  function lines(node, from, to) {
    var r = document.createRange(); r.setStart(node, from); r.setEnd(node, to);
    var tops = {}, n = 0, rects = r.getClientRects();
    for (var i = 0; i < rects.length; i++) {
      if (rects[i].width < 0.5) continue;
      var t = Math.round(rects[i].top);
      if (!tops[t]) { tops[t] = 1; n++; }
    }
    return n;
  }
  var cells = document.querySelectorAll('#content .kv td:first-child, #content th, #content .card > b');
  Array.prototype.forEach.call(cells, function (c) {
    Array.prototype.forEach.call(c.childNodes, function (n) {
      if (n.nodeType !== 3) return;
      var re = /[^\s\u200b]+/g, m;
      while ((m = re.exec(n.nodeValue))) if (lines(n, m.index, m.index + m[0].length) > 1) bad.push('word broken: ' + m[0]);
    });
  });
  Array.prototype.forEach.call(document.querySelectorAll('#content .card'), function (c) {
    if (c.scrollWidth > c.clientWidth + 1) bad.push('card overflows: ' + ((c.querySelector('b') || {}).textContent || ''));
  });
  Array.prototype.forEach.call(document.querySelectorAll('#content .kv td + td'), function (c) {
    var own = Array.prototype.filter.call(c.childNodes, function (n) { return n.nodeType === 3 || n.tagName === 'SPAN'; })
      .map(function (n) { return n.textContent; }).join('');
    if (own.length > 6 && c.getBoundingClientRect().width < 40) bad.push('value squeezed: ' + own.slice(0, 40));
  });
  return bad;
})())js";

// Opens the nine sections at two window widths and runs the label script in each. A problem is
// reported with the section and width through SCOPED_TRACE, and the walk goes on, so one run lists
// the broken labels of all pages.
TEST(ConsoleBrowser, CardLabelsKeepTheirWordsWholeAtBothWidths) {
  const std::string chromium = chromiumOrNotice();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";
  meshd_test::MeshdDbFixture fx;
  ASSERT_TRUE(fx.start("console_browser_layout", {{"RELAY_ADMIN_TOKEN", kBrowserToken},
                                                  {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
  meshd_test::AppDatabase db(fx.url());
  seedBrowserTransfer(db, 'd', "1000000000", "layout");
  const std::string base = fx.node().base_url();

  Browser b;
  std::string why;
  ASSERT_TRUE(b.start(chromium, &why)) << why;
  const fs::path shots = screenshotDir();
  b.navigate(base + "/");
  ASSERT_TRUE(b.waitFor("!!document.getElementById('login')")) << "no login page";
  b.eval(std::string("document.getElementById('password').value='") + kBrowserToken +
         "';document.getElementById('login').requestSubmit();true");
  ASSERT_TRUE(
      b.waitFor("!!document.getElementById('nav') && document.querySelectorAll('#nav a').length === 9"));

  for (const int width : {1400, 800}) {
    // Overrides the window size given at the start of the browser. A device scale factor of 1
    // makes one CSS pixel one pixel of the screenshot.
    b.call("Emulation.setDeviceMetricsOverride", Json::obj({{"width", Json(width)},
                                                            {"height", Json(1000)},
                                                            {"deviceScaleFactor", Json(1)},
                                                            {"mobile", Json(false)}}));
    for (const auto& [id, label] : kNavSections) {
      SCOPED_TRACE(std::string(id) + " at " + std::to_string(width));
      b.eval(std::string("document.querySelector('#nav a[data-id=\"") + id + "\"]').click();true");
      ASSERT_TRUE(b.waitFor(std::string("document.querySelector('#nav a[data-id=\"") + id +
                            "\"]').className === 'active' && " + kDrawn));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the layout settles
      EXPECT_TRUE(b.screenshot(shots / ("layout-" + std::to_string(width) + "-" + id + ".png")));
      const Json problems = b.eval(kLabelLayoutProblems);
      // The script returns an empty array when the layout holds. If it fails itself, eval gives
      // null, which must not be mistaken for "no problems".
      ASSERT_TRUE(problems.is_array());
      for (const Json& p : problems.as_array()) ADD_FAILURE() << p.as_string();
    }
  }
  for (const auto& e : b.errors) ADD_FAILURE() << e;
  std::cerr << "console layout screenshots in " << shots << "\n";
}

}  // namespace

namespace {

// Logs in and waits for the console page.
::testing::AssertionResult loginConsole(Browser& b, const std::string& base) {
  // Returns an AssertionResult so that the caller's ASSERT_TRUE prints which step failed. The
  // fatal ASSERT macros cannot stand here, as they return without a value.
  b.navigate(base + "/");
  if (!b.waitFor("!!document.getElementById('login')"))
    return ::testing::AssertionFailure() << "no login page";
  b.eval(std::string("document.getElementById('password').value='") + kBrowserToken +
         "';document.getElementById('login').requestSubmit();true");
  if (!b.waitFor("!!document.getElementById('nav') && document.querySelectorAll('#nav a').length === 9"))
    return ::testing::AssertionFailure() << "no console page";
  if (!b.waitFor(kDrawn)) return ::testing::AssertionFailure() << "the dashboard is not drawn";
  return ::testing::AssertionSuccess();
}

bool openSection(Browser& b, const std::string& id) {
  // Gives false after the 20 seconds of waitFor. It asks for the active link as well as drawn
  // content, since the content of the section before may still be on the page right after the
  // click.
  b.eval("document.querySelector('#nav a[data-id=\"" + id + "\"]').click();true");
  return b.waitFor("document.querySelector('#nav a[data-id=\"" + id + "\"]').className === 'active' && " +
                   std::string(kDrawn));
}

std::string contentText(Browser& b) {
  return b.eval("document.getElementById('content').textContent").as_string();
}

}  // namespace

// A node whose books disagree: one wallet's cached balance raised above its
// ledger balance, and the balance cache's state row marked for a rebuild, as
// the reconciler leaves it. The dashboard's verdict and finance card say so,
// and the money page names the wallet and marks its row.
TEST(ConsoleBrowser, BooksThatDisagreeShowOnDashboardAndMoneyPage) {
  const std::string chromium = chromiumOrNotice();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";
  meshd_test::MeshdDbFixture fx;
  ASSERT_TRUE(fx.start("console_browser_books", {{"RELAY_ADMIN_TOKEN", kBrowserToken},
                                                 {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
  meshd_test::AppDatabase db(fx.url());
  // Both ids are 32 characters long and differ only in the last one, so the checks have to find
  // the full id to tell the two wallets apart.
  const std::string raised = "B" + std::string(30, '0') + "1", kept = "B" + std::string(30, '0') + "2";
  // Histories and projections agree; only the raised wallet's cache does not.
  db.exec("INSERT INTO minting (receiver, amount) VALUES ('" + raised + "', 19500000000), ('" + kept +
          "', 5000000000)");
  db.exec("INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + raised +
          "', 19500000000), ('" + kept + "', 5000000000)");
  // The ledger tables count in units with nine decimal places, the cache in whole coins.
  // 19500000000 units are 19.5, but the cache says 20, so this wallet is off by 0.5; for the
  // other, 5000000000 units and 5 agree.
  db.exec("INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + raised + "', 20), ('" + kept +
          "', 5)");
  // Clearing last_reconciled_at lets the loop below tell a pass made after this point from an
  // earlier one: its query finds no row until a time is set again.
  db.exec("UPDATE wallet_balance_cache_state SET status = 'ok', last_reconciled_at = NULL");
  // A node started now runs the reconciler at once, which names the wallet.
  ASSERT_TRUE(fx.startAnother({{"RELAY_ADMIN_TOKEN", kBrowserToken},
                               {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
  std::string state;
  // Up to 10 seconds, 200 tries of 50 ms. The status is kept on leaving the loop and is empty if
  // no pass came, so the assertion fails in that case too.
  for (int i = 0; i < 200 && state.empty(); ++i) {
    state = fx.query("SELECT status FROM wallet_balance_cache_state WHERE last_reconciled_at IS NOT NULL");
    if (state.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(state, "rebuild_required");
  // Node 1 is the one started second, after the books were changed. The browser talks to it and
  // not to the first node.
  const std::string base = fx.node(1).base_url();

  Browser b;
  std::string why;
  ASSERT_TRUE(b.start(chromium, &why)) << why;
  const fs::path shots = screenshotDir();
  ASSERT_TRUE(loginConsole(b, base));

  // The dashboard: the headline and the finance card are not OK, and the
  // problem list leads to the money page.
  const std::string finance = "document.querySelector('#content .card.s-BROKEN')";
  ASSERT_TRUE(b.waitFor("!!" + finance)) << contentText(b).substr(0, 600);
  EXPECT_EQ(b.eval(finance + ".querySelector('b').textContent").as_string(), "Финансы");
  // The test does not say which worse verdict the headline must show, only that it is not OK while
  // the finance card is broken.
  EXPECT_NE(b.eval("document.querySelector('#content .panel h2 .badge').textContent").as_string(), "OK");
  EXPECT_EQ(contentText(b).find("Ключевые зоны Relay в норме."), std::string::npos);
  EXPECT_NE(contentText(b).find("Аудит эмиссии не сошёлся"), std::string::npos) << "no problem for the books";
  EXPECT_NE(b.eval(finance + ".textContent").as_string().find("rebuild_required"), std::string::npos);
  EXPECT_TRUE(b.screenshot(shots / "books-dashboard.png"));

  // The money page: the alert names what disagrees and the wallet; its row is marked.
  ASSERT_TRUE(openSection(b, "money"));
  ASSERT_TRUE(b.waitFor("!!document.querySelector('#content .supply .supply-alert')"));
  const std::string alert =
      b.eval("document.querySelector('#content .supply-alert').textContent").as_string();
  EXPECT_NE(alert.find("rebuild_required"), std::string::npos) << alert;
  // The books can be reported as wrong without a difference in the total, and the alert must then
  // not name a zero as the difference.
  EXPECT_EQ(alert.find("расхождение 0.000000000"), std::string::npos)
      << "a zero difference named as one: " << alert;
  // The fallback object has an empty text, so a missing list of wallets gives false and no script
  // error.
  EXPECT_TRUE(b.evalTrue(
      "(document.querySelector('#content .supply-named.mismatched_wallets')||{textContent:''}).textContent"
      ".indexOf('" +
      raised + "')>=0"))
      << contentText(b).substr(0, 800);
  const Json marked = b.eval(
      "[].map.call(document.querySelectorAll('#content .balances tr.differs'),function(tr){return "
      "tr.textContent;})");
  ASSERT_TRUE(marked.is_array());
  // Exactly one row: the wallet whose balances agree must stay unmarked beside the raised one.
  ASSERT_EQ(marked.as_array().size(), 1u) << platform::json::dump(marked).value_or("");
  EXPECT_NE(marked.as_array()[0].as_string().find(raised), std::string::npos);
  EXPECT_TRUE(b.screenshot(shots / "books-money.png"));
  for (const auto& e : b.errors) ADD_FAILURE() << e;
}

// The one-relay network with books that agree: no comparison without a peer
// shows as a mismatch, and the finance card is OK.
TEST(ConsoleBrowser, LoneRelayWithMatchingBooksShowsNoMismatch) {
  const std::string chromium = chromiumOrNotice();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";
  meshd_test::MeshdDbFixture fx;
  // Unlike the other browser tests, this one leaves RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED unset,
  // so the node runs with its own default for it.
  ASSERT_TRUE(fx.start("console_browser_lone", {{"RELAY_ADMIN_TOKEN", kBrowserToken}}));
  meshd_test::AppDatabase db(fx.url());
  const std::string wallet = "L" + std::string(31, '1');
  // The three tables tell the same story: 7000000000 units with nine decimal places in the ledger
  // tables are the 7 of the cache.
  db.exec("INSERT INTO minting (receiver, amount) VALUES ('" + wallet + "', 7000000000)");
  db.exec("INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + wallet + "', 7000000000)");
  db.exec("INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + wallet + "', 7)");
  // The totals a money path writes beside its rows.
  db.exec("UPDATE wallet_balance_cache_state SET cache_total = 7, canonical_total = 7");
  const std::string base = fx.node().base_url();

  Browser b;
  std::string why;
  ASSERT_TRUE(b.start(chromium, &why)) << why;
  const fs::path shots = screenshotDir();
  ASSERT_TRUE(loginConsole(b, base));
  for (const char* id : {"dashboard", "nodes"}) {
    ASSERT_TRUE(openSection(b, id)) << id;
    // Gives figures that arrive after the first drawing time to appear; the searches below look
    // for words that must be absent and would pass too easily on a half-filled page.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string text = contentText(b);
    EXPECT_EQ(text.find("CHECKSUM_MISMATCH"), std::string::npos) << id << ": " << text.substr(0, 800);
    EXPECT_EQ(text.find("VERSION_MISMATCH"), std::string::npos) << id;
    EXPECT_TRUE(b.screenshot(shots / ("lone-" + std::string(id) + ".png")));
  }
  // The loop ended on the nodes page, so the dashboard is opened again before its card is read.
  ASSERT_TRUE(openSection(b, "dashboard"));
  EXPECT_TRUE(
      b.evalTrue("[].some.call(document.querySelectorAll('#content .card.s-OK b'),function(t){return "
                 "t.textContent==='Финансы';})"))
      << contentText(b).substr(0, 800);
  ASSERT_TRUE(openSection(b, "money"));
  EXPECT_FALSE(b.evalTrue("!!document.querySelector('#content .supply-alert')"));
  EXPECT_FALSE(b.evalTrue("!!document.querySelector('#content .balances tr.differs')"));
  for (const auto& e : b.errors) ADD_FAILURE() << e;
}

// Every value of a table cell kept whole: the rendered line count of each
// value token (no blanks inside), of each key of a nested value's "key: value"
// lines, and of each word; whether the page is wider than the window. The
// problems, the panels whose table is wider than they are, and the counts.
constexpr const char* kValueLines = R"js((function(){
  var bad = [], cells = 0, maxTokenLines = 0, maxCellLines = 0;
  function lineTops(e) {
    var tops = {}, n = 0, w = document.createTreeWalker(e, NodeFilter.SHOW_TEXT), t;
    while ((t = w.nextNode())) {
      if (t.parentNode.closest('button')) continue;
      var r = document.createRange(); r.selectNodeContents(t);
      var rs = r.getClientRects();
      for (var i = 0; i < rs.length; i++) {
        if (rs[i].width < 0.5) continue;
        var k = Math.round(rs[i].top);
        if (!tops[k]) { tops[k] = 1; n++; }
      }
    }
    return n;
  }
  function wordLines(node, from, to) {
    var r = document.createRange(); r.setStart(node, from); r.setEnd(node, to);
    var tops = {}, n = 0, rs = r.getClientRects();
    for (var i = 0; i < rs.length; i++) { if (rs[i].width < 0.5) continue; var k = Math.round(rs[i].top); if (!tops[k]) { tops[k] = 1; n++; } }
    return n;
  }
  // The tables of the page; a card's figures may wrap a value after a "_".
  Array.prototype.forEach.call(document.querySelectorAll('#content td'), function (td) {
    if (td.closest('.card')) return;
    cells++;
    maxCellLines = Math.max(maxCellLines, lineTops(td));
    Array.prototype.forEach.call(td.querySelectorAll('.tok, .lk'), function (v) {
      var n = lineTops(v);
      maxTokenLines = Math.max(maxTokenLines, n);
      if (n > 1) bad.push('on ' + n + ' lines: ' + v.textContent.slice(0, 60));
    });
    var w = document.createTreeWalker(td, NodeFilter.SHOW_TEXT), t;
    while ((t = w.nextNode())) {
      if (t.parentNode.closest('button')) continue;
      var re = /[^\s\u200b]+/g, m;
      while ((m = re.exec(t.nodeValue))) if (wordLines(t, m.index, m.index + m[0].length) > 1) bad.push('word broken: ' + m[0].slice(0, 60));
    }
  });
  if (document.documentElement.scrollWidth > window.innerWidth + 1)
    bad.push('page wider than the window: ' + document.documentElement.scrollWidth);
  var wide = [];
  Array.prototype.forEach.call(document.querySelectorAll('#content .panel'), function (p) {
    if (p.scrollWidth > p.clientWidth + 1) wide.push(((p.querySelector('h2') || {}).textContent || '') + ' ' + p.scrollWidth + ' px in ' + p.clientWidth);
  });
  return {bad: bad, wide: wide, cells: cells, max_token_lines: maxTokenLines, max_cell_lines: maxCellLines,
          height: document.documentElement.scrollHeight};
})())js";

// The pages with the widest values at 1400 px: a delegated spend rule with a
// 6.6 kB signature, a long key and nested grants; transfers of large amounts;
// the money balances; the latency heat map. Each is saved as a screenshot and
// every cell measured.
TEST(ConsoleBrowser, WidePagesKeepEveryValueOnItsLineAt1400) {
  const std::string chromium = chromiumOrNotice();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";
  meshd_test::MeshdDbFixture fx;
  ASSERT_TRUE(fx.start("console_browser_wide", {{"RELAY_ADMIN_TOKEN", kBrowserToken},
                                                {"RELAY_SYNC_OBSERVABILITY_WORKER_ENABLED", "0"}}));
  meshd_test::AppDatabase db(fx.url());
  const std::string owner = "D" + std::string(31, '7');
  // The signature of 6618 hex digits is 3309 bytes; a hex bytea needs an even number of digits. It
  // is the only value here of 6000 characters or more, which the check of the title attributes at
  // the end relies on, as the key has just 2604.
  db.exec(
      "INSERT INTO delegated_spend_rules (wallet_id, delegate_pubkey, status, created, updated,"
      " creation_signature, can_read, can_write, can_transfer, transfer_scope, allowed_wallets,"
      " tx_per_hour_limit, amount_per_hour_limit, single_tx_limit, daily_limit) VALUES ('" +
      owner + "', '" + std::string(2604, 'k') + "', 'active', 1700000000000000, 1700000000000000, '\\x" +
      std::string(6618, 'a') + "', 0, 0, 1, 'whitelist', '[\"" + std::string(32, 'W') +
      "\"]', 10, NULL, 2000000000, 500000000)");
  // The index picks a digit of its own for each of the eight rows, so their hashes differ. The
  // amounts have 18 digits, which makes them among the widest figures of the list.
  for (int i = 0; i < 8; ++i)
    seedBrowserTransfer(db, "0123456789abcdef"[i], std::to_string(123456789012345678LL + i * 1000000007LL),
                        "wide " + std::to_string(i));
  // 123456789.123456789 in the cache is 123456789123456789 units in the projection below, so this
  // wide balance adds no disagreement of its own.
  db.exec("INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + owner +
          "', 123456789.123456789)");
  db.exec("INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('" + owner +
          "', 123456789123456789)");
  // Reads four routes three times each, so that the latency page has samples of them to draw.
  for (const char* path :
       {"/explorer/transactions", "/explorer/summary", "/wallet/transfer/health", "/healthz"})
    for (int i = 0; i < 3; ++i) (void)fx.node().request("GET", path);
  const std::string base = fx.node().base_url();

  Browser b;
  std::string why;
  ASSERT_TRUE(b.start(chromium, &why)) << why;
  const fs::path shots = screenshotDir();
  b.call("Emulation.setDeviceMetricsOverride", Json::obj({{"width", Json(1400)},
                                                          {"height", Json(1000)},
                                                          {"deviceScaleFactor", Json(1)},
                                                          {"mobile", Json(false)}}));
  ASSERT_TRUE(loginConsole(b, base));
  for (const char* id : {"dsr", "latency", "transactions", "money"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(openSection(b, id));
    ASSERT_TRUE(b.waitFor("!!document.querySelector('#content table')")) << contentText(b).substr(0, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the layout settles
    const Json m = b.eval(kValueLines);
    ASSERT_TRUE(m.is_object());
    for (const Json& p : m.find("bad")->as_array()) ADD_FAILURE() << p.as_string();
    // The script starts this maximum at 0, so a value of 1 shows two things: no token is broken
    // over lines, and at least one token was there to be measured.
    EXPECT_EQ(jsonInt(*m.find("max_token_lines")), 1);
    // The heat map and the transactions fit their panels; the rule list and
    // the balances, with a dozen columns and more, may scroll inside theirs.
    const std::string wide = platform::json::dump(*m.find("wide")).value_or("");
    // Compared as text so that a failure names the panel and both widths.
    if (std::string_view(id) == "latency" || std::string_view(id) == "transactions") EXPECT_EQ(wide, "[]");
    std::cerr << "wide-1400-" << id << ".png: tables wider than their panel: " << wide << "\n";
    std::cerr << "wide-1400-" << id << ".png: " << jsonInt(*m.find("cells")) << " cells, values on at most "
              << jsonInt(*m.find("max_token_lines")) << " line(s), cells on at most "
              << jsonInt(*m.find("max_cell_lines")) << " lines, page " << jsonInt(*m.find("height"))
              << " px tall\n";
    // The whole page: the window as tall as the page for the shot.
    const int64_t height = std::min<int64_t>(jsonInt(*m.find("height")), 16000);
    b.call("Emulation.setDeviceMetricsOverride", Json::obj({{"width", Json(1400)},
                                                            {"height", Json(height)},
                                                            {"deviceScaleFactor", Json(1)},
                                                            {"mobile", Json(false)}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(b.screenshot(shots / ("wide-1400-" + std::string(id) + ".png")));
    // Back to the normal height, so that the next section is laid out and measured under the same
    // conditions as the first.
    b.call("Emulation.setDeviceMetricsOverride", Json::obj({{"width", Json(1400)},
                                                            {"height", Json(1000)},
                                                            {"deviceScaleFactor", Json(1)},
                                                            {"mobile", Json(false)}}));
  }
  // The rule's signature and key are shortened, whole in the copy button's text.
  ASSERT_TRUE(openSection(b, "dsr"));
  // The signature alone has 6618 digits, so a page text below 4000 characters shows that it is not
  // written out in full.
  EXPECT_LT(jsonInt(b.eval("document.getElementById('content').textContent.length")), 4000);
  EXPECT_TRUE(
      b.evalTrue("[].some.call(document.querySelectorAll('#content td .val[title]'),function(v){return "
                 "v.getAttribute('title').length>=6000;})"))
      << "the signature is not shortened with its whole text kept";
  // The latency routes are drawn once, as the heat map.
  ASSERT_TRUE(openSection(b, "latency"));
  // A panel headed "routes" would be the same data drawn a second time as a plain table beside the
  // heat map, so none may be there.
  EXPECT_EQ(
      jsonInt(b.eval("[].filter.call(document.querySelectorAll('#content .panel > h2'),function(h){return "
                     "h.textContent==='routes';}).length")),
      0);
  for (const auto& e : b.errors) ADD_FAILURE() << e;
}
