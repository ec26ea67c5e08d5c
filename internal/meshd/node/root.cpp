#include "meshd/node/root.h"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "meshd/frame/answers.h"
#include "meshd/frame/docs_version.h"
#include "meshd/frame/middleware.h"

namespace meshd::node {

namespace http = platform::http;

namespace {

// Constant: nothing of the request or the node's state goes into it.
constexpr std::string_view kEntryPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>meshd relay node</title>
</head>
<body>
<h1>meshd relay node</h1>
<p>This node's operator console is not part of this build.</p>
<p><a href="/docs/">API documentation</a></p>
</body>
</html>
)";

}  // namespace

void handleAdminConsole(frame::App& /*app*/, http::ResponseWriter& w, http::Request& req) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& path = req.path;
  if ((path != "/" && !path.starts_with("/console/")) || path.starts_with("/console/api/")) {
    frame::writePlainNotFound(w);
    return;
  }
  frame::setMeshdStaticHeaders(w);
  auto& h = w.headers();
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  h.set("Pragma", "no-cache");
  h.set("Expires", "0");
  h.set("X-Meshd-Execution-Time", fmt::format("{:.2f}ms", frame::elapsedMS(start)));
  w.write_header(200);
  if (req.method != "HEAD") w.write(kEntryPage);
}

void handleRoot(frame::App& app, http::ResponseWriter& w, http::Request& req) {
  handleAdminConsole(app, w, req);
}

}  // namespace meshd::node
