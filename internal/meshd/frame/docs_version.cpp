/*
 * Serves the documentation tree and the favicon from the public directory, and answers the version
 * and liveness requests with JSON. The two file handlers set their headers first and then call
 * serveFileBelow, which resolves the path, keeps it inside the root, opens the file and applies
 * the conditional and range headers. Failures on the way become plain-text replies chosen from
 * errno. Headers have to be in place before write_header, so the order of the steps matters
 * throughout. Nothing is kept between requests here; the file-level data are constants.
 */
#include "meshd/frame/docs_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "meshd/frame/answers.h"
#include "meshd/frame/build_info.h"
#include "meshd/frame/env.h"
#include "meshd/frame/middleware.h"
#include "meshd/frame/text.h"

namespace meshd::frame {

namespace http = platform::http;
using platform::json::Json;

namespace {

constexpr std::string_view kDocsPrefix = "/docs/";

// Replaces a Content-Type set earlier, so an error on the favicon route goes out as text and not
// as image/svg+xml.
void writePlain(http::ResponseWriter& w, int status, std::string_view body) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  w.write(body);
}

void writeFileError(http::ResponseWriter& w, int err) {
  // A path that cannot name a file counts as not found, including one that runs through a regular
  // file (ENOTDIR) or a symlink loop (ELOOP). Unlisted codes, such as EIO from readRange, become
  // 500.
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      writePlainNotFound(w);
      return;
    case EACCES:
    case EPERM:
      writePlain(w, 403, "403 Forbidden\n");
      return;
    default:
      writePlain(w, 500, "500 Internal Server Error\n");
      return;
  }
}

// The canonical path, or the errno of the failure.
std::optional<std::string> realPath(const std::string& p, int& err) {
  // With a null buffer realpath allocates the result itself, so it must be released with free once
  // copied.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) {
    err = errno;
    return std::nullopt;
  }
  std::string out(r);
  std::free(r);
  return out;
}

// Both arguments must be canonical, since this compares text only. With root /srv/docs,
// /srv/docs/a passes, but /srv/docs-old/a fails because the byte after the root is "-" and not
// "/".
bool inside(std::string_view path, std::string_view root) {
  if (path == root) return true;
  // This root already ends in its slash, so the separator test below would reject /etc.
  if (root == "/") return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// True when the relative path may be looked up at all: no NUL and no ".." segment.
bool acceptableRelPath(std::string_view rel) {
  // The path is later passed on as a C string, which would end at the NUL and name a different
  // file.
  if (rel.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  // Whole segments are compared, so "a/../b" is refused while "a..b" passes. The bound includes
  // rel.size() so that an empty path or a final slash yields one last empty segment; i then moves
  // past the end and the loop stops.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (rel.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

// Owns one descriptor and closes it on whichever return leaves the scope. Copying is deleted
// because two owners would close the same number twice; a negative value from a failed open is
// left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads length bytes from offset; false with errno on failure or a short file.
bool readRange(int fd, uint64_t offset, uint64_t length, std::string& out, int& err) {
  out.resize(length);
  uint64_t done = 0;
  while (done < length) {
    // pread may deliver fewer bytes than asked, so the loop resumes at offset + done. For 100
    // bytes from offset 50, a first read of 60 is followed by one of 40 at offset 110.
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the call before it read anything; done is unchanged, so the same read
      // is repeated.
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      // The file shrank while being served.
      err = EIO;
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// The order is part of the contract: httpDate indexes this by weekday::c_encoding, where Sunday is
// 0, and kMonths by month number minus one.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// There is no overflow check, so callers must pass short slices; parseHTTPDate passes two or four
// characters. Signs and spaces are refused.
std::optional<int> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<uint64_t> parseU64(std::string_view s) {
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, so the loop
  // needs no overflow test. Longer input is refused even when it has leading zeros.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

void setMeshdStaticHeaders(http::ResponseWriter& w) {
  auto& h = w.headers();
  h.set("X-Meshd", "1");
  h.set("X-Relay-Handled-By", "meshd");
  h.set("X-Orvek-Runtime", "meshd");
  h.set("X-Orvek-Backend", "meshd");
}

void setDocsCacheHeaders(http::ResponseWriter& w, const http::Request* req) {
  if (!req || req->path.empty()) return;
  const std::string& p = req->path;
  // A path ending in "/" is answered with an index page, so it is treated like .html. Other assets
  // get no cache headers from here.
  if (p.ends_with('/') || p.ends_with(".html") || p.ends_with(".json")) {
    w.headers().set("Cache-Control", "no-store");
    w.headers().set("Pragma", "no-cache");
  }
}

std::string_view contentTypeForName(std::string_view name) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  // The lookup uses a lowercased extension with its dot, so new entries must be written that way
  // to match.
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  size_t slash = name.rfind('/');
  // Cutting to the last path segment first keeps a dot in a directory name from counting:
  // "/v1.2/README" becomes application/octet-stream. The last dot decides, so "app.js.map" is
  // application/json.
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = asciiLower(base.substr(dot));
    for (const auto& e : kTypes) {
      if (e.ext == ext) return e.type;
    }
  }
  return "application/octet-stream";
}

std::string httpDate(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // Rounding down to the day splits t into a calendar date and a time of day. Zero seconds gives
  // "Thu, 01 Jan 1970 00:00:00 GMT".
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  const weekday wd{day};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// Accepts just the fixed-width form; other date forms give nullopt, which serveFileBelow treats as
// an absent condition, except in If-Range, where it rules out a partial reply.
std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view s) {
  using namespace std::chrono;
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed width, 29 bytes.
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  bool dayOK = false;
  for (auto d : kDays) dayOK = dayOK || d == s.substr(0, 3);
  if (!dayOK) return std::nullopt;
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == s.substr(8, 3)) month = i + 1;
  }
  auto dd = digits(s.substr(5, 2));
  auto yy = digits(s.substr(12, 4));
  auto hh = digits(s.substr(17, 2));
  auto mi = digits(s.substr(20, 2));
  auto ss = digits(s.substr(23, 2));
  // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!month || !dd || !yy || !hh || !mi || !ss || *hh > 23 || *mi > 59 || *ss > 60) return std::nullopt;
  const year_month_day ymd{year{*yy}, std::chrono::month{month}, day{static_cast<unsigned>(*dd)}};
  // Catches dates whose parts look fine alone, such as 31 Feb.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{*hh} + minutes{*mi} + seconds{*ss};
}

// Whole means the header is to be ignored, as for another unit, several ranges or bad syntax. out
// is written only for Partial, and then lies within size with a length of at least 1.
RangeOutcome parseByteRange(std::string_view header, uint64_t size, ByteRange& out) {
  if (!header.starts_with("bytes=")) return RangeOutcome::Whole;
  std::string_view ranges = trimSpace(header.substr(6));
  if (ranges.empty() || ranges.find(',') != std::string_view::npos) return RangeOutcome::Whole;
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::Whole;
  std::string_view a = trimSpace(ranges.substr(0, dash));
  std::string_view b = trimSpace(ranges.substr(dash + 1));
  // Suffix form, counting from the end: "bytes=-500" of 1000 bytes gives offset 500, length 500.
  // With 200 bytes the length is cut to 200 and the offset is 0, so the subtraction cannot wrap.
  if (a.empty()) {
    auto n = parseU64(b);
    if (!n) return RangeOutcome::Whole;
    if (*n == 0 || size == 0) return RangeOutcome::Unsatisfiable;
    uint64_t len = std::min(*n, size);
    out = {size - len, len};
    return RangeOutcome::Partial;
  }
  auto first = parseU64(a);
  if (!first) return RangeOutcome::Whole;
  // The guard keeps size - 1 from wrapping on an empty file.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = parseU64(b);
    if (!l || *l < *first) return RangeOutcome::Whole;
    last = std::min(*l, last);
  }
  // Has to come before the length is computed: with "bytes=200-" and 100 bytes, last is 99 and the
  // subtraction would wrap. "bytes=90-200" passes and gives offset 90, length 10.
  if (*first >= size) return RangeOutcome::Unsatisfiable;
  out = {*first, last - *first + 1};
  return RangeOutcome::Partial;
}

void serveFileBelow(http::ResponseWriter& w, const http::Request& req, const std::string& root,
                    std::string_view relPath) {
  if (!acceptableRelPath(relPath)) {
    writePlainNotFound(w);
    return;
  }
  int err = 0;
  // The root is resolved too, because the containment tests compare it with resolved paths; a root
  // reached through a symlink would otherwise fail them.
  auto rootReal = realPath(root, err);
  if (!rootReal) {
    writeFileError(w, err);
    return;
  }
  while (relPath.starts_with('/')) relPath.remove_prefix(1);
  std::string wanted = *rootReal;
  if (!relPath.empty()) {
    wanted += '/';
    wanted += relPath;
  }
  auto real = realPath(wanted, err);
  if (!real) {
    writeFileError(w, err);
    return;
  }
  // A symlink may point anywhere; only what resolves inside the root is served.
  if (!inside(*real, *rootReal)) {
    writePlainNotFound(w);
    return;
  }
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) {
    writeFileError(w, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // An empty relPath is the root itself and goes straight to its index. A request for
    // /docs/guide, if that is a directory, is sent to /docs/guide/ with its query kept.
    if (!relPath.empty() && !relPath.ends_with('/')) {
      // Relative links of the index page need the final "/".
      std::string location = req.path + "/";
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      w.headers().set("Location", location);
      w.write_header(301);
      return;
    }
    auto index = realPath(*real + "/index.html", err);
    if (!index) {
      writeFileError(w, err);
      return;
    }
    // index.html may itself be a symlink, so the resolved target is tested again.
    if (!inside(*index, *rootReal)) {
      writePlainNotFound(w);
      return;
    }
    real = std::move(index);
  }

  // The path is already resolved, so its last part should not be a symlink; if one has taken its
  // place since, O_NOFOLLOW makes open fail with ELOOP, which ends as 404.
  Fd fd(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    writeFileError(w, errno);
    return;
  }
  // Asks the open descriptor, not the path, so size and time belong to the file that will be read.
  if (::fstat(fd.get(), &st) != 0) {
    writeFileError(w, errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    writePlainNotFound(w);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::chrono::sys_seconds mtime{std::chrono::seconds(st.st_mtim.tv_sec)};
  // A time at or before the epoch counts as unknown: no Last-Modified is sent, date conditions are
  // skipped and If-Range cannot match.
  const bool hasMtime = st.st_mtim.tv_sec > 0;
  auto& h = w.headers();
  const bool readOnly = req.method == "GET" || req.method == "HEAD";

  if (hasMtime) {
    if (auto ius = parseHTTPDate(trimSpace(req.header("If-Unmodified-Since"))); ius && mtime > *ius) {
      w.write_header(412);
      return;
    }
    // HTTP dates carry whole seconds and mtime was cut to them above, so a client that returns our
    // Last-Modified gets an exact match and a 304.
    if (auto ims = parseHTTPDate(trimSpace(req.header("If-Modified-Since")));
        readOnly && ims && mtime <= *ims) {
      h.del("Content-Type");
      h.del("Content-Length");
      h.set("Last-Modified", httpDate(mtime));
      w.write_header(304);
      return;
    }
  }

  // A type set by the caller wins, as for the favicon. Otherwise the resolved name decides, so a
  // directory request gets the type of its index.html.
  if (!h.has("Content-Type")) h.set("Content-Type", contentTypeForName(*real));
  if (hasMtime) h.set("Last-Modified", httpDate(mtime));
  h.set("Accept-Ranges", "bytes");

  ByteRange range{0, size};
  int status = 200;
  const std::string rangeHeader = req.header("Range");
  bool rangeApplies = !rangeHeader.empty() && readOnly;
  if (rangeApplies) {
    // If-Range here can only be a date, since no entity tags are sent.
    std::string ifRange(trimSpace(req.header("If-Range")));
    if (!ifRange.empty()) {
      auto d = parseHTTPDate(ifRange);
      // The date must match exactly; any difference means the client's part may come from other
      // content, so the whole file is sent with 200.
      rangeApplies = hasMtime && d && *d == mtime;
    }
  }
  if (rangeApplies) {
    switch (parseByteRange(rangeHeader, size, range)) {
      case RangeOutcome::Whole:
        range = {0, size};
        break;
      case RangeOutcome::Partial:
        // For "bytes=0-99" of 1000 bytes the header reads "bytes 0-99/1000"; the end is inclusive,
        // hence the minus one.
        status = 206;
        h.set("Content-Range",
              fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size));
        break;
      case RangeOutcome::Unsatisfiable:
        h.set("Content-Range", fmt::format("bytes */{}", size));
        writePlain(w, 416, "invalid range: failed to overlap\n");
        return;
    }
  }

  if (req.method == "HEAD") {
    // No body is written here, so the length that GET would send has to be stated explicitly.
    h.set("Content-Length", std::to_string(range.length));
    w.write_header(status);
    return;
  }
  std::string body;
  // The range is read completely before the status goes out, so a failed read can still become an
  // error reply. The price is that the whole range sits in memory.
  if (!readRange(fd.get(), range.first, range.length, body, err)) {
    // These headers describe the file and would be wrong on an error reply.
    h.del("Content-Range");
    h.del("Last-Modified");
    h.del("Accept-Ranges");
    // The file was already opened, so a failure now must not be reported as 404.
    writeFileError(w, err == ENOENT ? EIO : err);
    return;
  }
  w.write_header(status);
  w.write(body);
}

void handleDocsRedirect(App& /*app*/, http::ResponseWriter& w, http::Request& req) {
  setMeshdStaticHeaders(w);
  setDocsCacheHeaders(w, &req);
  w.headers().set("Location", "/docs/");
  if (req.method == "GET" || req.method == "HEAD") {
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    w.write_header(302);
    w.write("<a href=\"/docs/\">Found</a>.\n\n");
    return;
  }
  w.write_header(302);
}

void handleDocs(App& app, http::ResponseWriter& w, http::Request& req) {
  setMeshdStaticHeaders(w);
  setDocsCacheHeaders(w, &req);
  // Both forms of the path must carry the prefix, though an empty req.path is accepted; the substr
  // below relies on the first test.
  if (!req.decoded_path.starts_with(kDocsPrefix) ||
      (!req.path.empty() && !req.path.starts_with(kDocsPrefix))) {
    writePlainNotFound(w);
    return;
  }
  std::string_view rel = std::string_view(req.decoded_path).substr(kDocsPrefix.size());
  serveFileBelow(w, req, app.cfg.HTTP.PublicDir + "/docs", rel);
}

void handleFavicon(App& app, http::ResponseWriter& w, http::Request& req) {
  setMeshdStaticHeaders(w);
  // Must be set before the call, since serveFileBelow fills in a type only when none is present.
  w.headers().set("Content-Type", "image/svg+xml");
  serveFileBelow(w, req, app.cfg.HTTP.PublicDir, "favicon.svg");
}

// version and commit share one value, as do package_version and build_version, so clients may read
// either key of a pair.
Json versionDocument(const BuildInfo& build) {
  return Json::obj({
      {"ok", true},
      {"service", "meshd"},
      {"runtime", "meshd"},
      {"version", build.Version},
      {"commit", build.Version},
      {"package_version", build.BuildVersion},
      {"build_version", build.BuildVersion},
      {"build", buildInfoPublicMap(build)},
      {"protocol_version", envIntDefault("RELAY_PROTOCOL_VERSION", 3)},
      {"crypto_profile", envString("RELAY_CRYPTO_PROFILE", "qor-pq-v1")},
  });
}

void handleVersion(App& app, http::ResponseWriter& w, http::Request& req) {
  const Instant start = requestStart(req);
  setMeshdStaticHeaders(w);
  writeJSON(w, 200, versionDocument(app.buildInfo()), start);
}

// Does not look at the drain state: a draining relay still reports "alive" with 200 here, while
// handleHotRoute answers 503.
void handleLiveness(App& app, http::ResponseWriter& w, http::Request& req) {
  const Instant start = requestStart(req);
  // Cut to whole seconds so that the count below is Unix time in seconds, not in clock ticks.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  writeJSON(w, 200,
            Json::obj({
                {"service", "meshd"},
                {"runtime", "meshd"},
                {"version", app.cfg.Version},
                {"build", buildInfoPublicMap(app.buildInfo())},
                {"checked_at", static_cast<int64_t>(now.time_since_epoch().count())},
                {"ok", true},
                {"status", "alive"},
            }),
            start);
}

}  // namespace meshd::frame
