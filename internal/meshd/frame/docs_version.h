// The node's small public front: documentation pages, the site icon, the build
// identity at /version and the liveness probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::frame {

// X-Meshd, X-Relay-Handled-By, X-Orvek-Runtime and X-Orvek-Backend, each replaced.
void setMeshdStaticHeaders(platform::http::ResponseWriter& w);
// no-store for pages and JSON documents (paths ending "/", ".html" or ".json");
// style sheets, scripts and images stay cacheable. Nothing without a request.
void setDocsCacheHeaders(platform::http::ResponseWriter& w, const platform::http::Request* req);

// GET /docs: 302 to /docs/.
void handleDocsRedirect(App& app, platform::http::ResponseWriter& w, platform::http::Request& req);
// GET /docs/...: files of <PublicDir>/docs.
void handleDocs(App& app, platform::http::ResponseWriter& w, platform::http::Request& req);
// GET /favicon.ico and /favicon.svg: <PublicDir>/favicon.svg as image/svg+xml.
void handleFavicon(App& app, platform::http::ResponseWriter& w, platform::http::Request& req);
// GET /version: the build and protocol identity; touches no database.
void handleVersion(App& app, platform::http::ResponseWriter& w, platform::http::Request& req);
// GET /healthz: always 200 "alive".
void handleLiveness(App& app, platform::http::ResponseWriter& w, platform::http::Request& req);

// The version document of a build identity.
platform::json::Json versionDocument(const BuildInfo& build);

// Static file serving below a root directory. relPath is the decoded path
// inside the root ("" or ending "/" for a directory); urlPath is the request's
// path, used to redirect a directory asked without its final "/". A path with
// a ".." segment or a NUL byte, or one that resolves (through symlinks) outside
// the root, is answered 404 like a missing file. A directory answers its
// index.html; there are no listings. Honours If-Modified-Since,
// If-Unmodified-Since, If-Range and a single byte range. A Content-Type the
// caller set is kept.
void serveFileBelow(platform::http::ResponseWriter& w, const platform::http::Request& req,
                    const std::string& root, std::string_view relPath);

// Content type by file name extension (case-insensitive); octet-stream when unknown.
std::string_view contentTypeForName(std::string_view name);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::sys_seconds t);
std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view s);

// One byte range of a Range header over a body of `size` bytes.
struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};
enum class RangeOutcome { Whole, Partial, Unsatisfiable };
// "bytes=a-b", "bytes=a-" or "bytes=-n". A malformed header or one with several
// ranges is ignored (the whole body); a single range beyond the end is
// unsatisfiable.
RangeOutcome parseByteRange(std::string_view header, uint64_t size, ByteRange& out);

}  // namespace meshd::frame
