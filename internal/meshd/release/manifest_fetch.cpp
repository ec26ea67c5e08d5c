/*
 * Fetches the release manifest over HTTP and keeps the last good body on disk.
 * fetchReleaseManifest loads the cache record for the URL, sends its validators, and then uses
 * either the new body or, on a 304, the cached one; both are decoded again before they are
 * returned. A new body is stored through writeFileAtomic, so a reader finds the old record or the
 * new one, not half of one. checkManifestURL is separate and is not called by the fetch, so
 * callers must run it themselves.
 */
#include "meshd/release/manifest_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "platform/crypto/digest.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::release {

namespace json = platform::json;
using platform::ErrorCode;
using platform::fail;

namespace {

std::string localRFC3339Now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char zone[32];
  // Hours and minutes come from the absolute offset and the sign is put in front: -12600 seconds
  // gives 3 and 30, so "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return std::string(buf) + zone;
}

std::string lowerHostOf(const std::string& url, std::size_t schemeLen) {
  std::string rest = url.substr(schemeLen);
  const std::size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (authority.find('@') != std::string::npos) return {};
  // The brackets stay, so "[::1]:80" gives "[::1]". With no closing bracket, find returns npos,
  // npos + 1 wraps to 0, and the host is empty.
  if (authority.starts_with("[")) return frame::asciiLower(authority.substr(0, authority.find(']') + 1));
  return frame::asciiLower(authority.substr(0, authority.find(':')));
}

}  // namespace

platform::Status checkManifestURL(const std::string& url, bool allowLoopbackHTTP) {
  const std::string lower = frame::asciiLower(url);
  if (lower.starts_with("https://") && !lowerHostOf(url, 8).empty()) return {};
  if (allowLoopbackHTTP && lower.starts_with("http://")) {
    const std::string host = lowerHostOf(url, 7);
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return {};
  }
  return fail(ErrorCode::InvalidArgument, "release manifest URL must be https: " + url);
}

platform::Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode,
                                 std::string_view tempPrefix) {
  const std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file must be in the target's directory, because rename cannot replace a file
  // across file systems.
  std::string tmpl = (dir / (std::string(tempPrefix) + "XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(ErrorCode::Io, "create temporary file in " + dir.string() + ": " + std::strerror(errno));
  auto failWith = [&](const std::string& step) {
    // The text is built first, since close and unlink may overwrite errno.
    const std::string text = step + " " + tmpl + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(ErrorCode::Io, text);
  };
  // fchmod sets the exact mode, which the umask does not narrow.
  if (::fchmod(fd, mode) != 0) return failWith("chmod");
  std::size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from the offset; an interrupted
  // call is simply repeated.
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write");
    }
    off += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on unwritten data.
  if (::fsync(fd) != 0) return failWith("sync");
  // Not handled through failWith, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const std::string text = "close " + tmpl + ": " + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return fail(ErrorCode::Io, text);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const std::string text = "rename " + tmpl + " " + path + ": " + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return fail(ErrorCode::Io, text);
  }
  return {};
}

// Every problem, from a blank path to a member of the wrong type, gives an empty record. Callers
// test Body to tell a hit from a miss.
cachedReleaseManifest readReleaseManifestCache(const std::string& cachePath, const std::string& url) {
  if (frame::trimSpace(cachePath).empty()) return {};
  std::ifstream in(cachePath, std::ios::binary);
  if (!in) return {};
  std::stringstream buf;
  buf << in.rdbuf();
  auto doc = json::parse(buf.str());
  if (!doc || !doc->is_object()) return {};
  cachedReleaseManifest c;
  const std::pair<const char*, std::string*> fields[] = {{"url", &c.URL},       {"etag", &c.ETag},
                                                         {"last_modified", &c.LastModified},
                                                         {"sha256", &c.SHA256}, {"cached_at", &c.CachedAt},
                                                         {"body", &c.Body}};
  for (const auto& [key, out] : fields) {
    const json::Json* v = doc->find(key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return {};
    *out = v->as_string();
  }
  // A record saved for another URL is a miss, so changing the manifest URL does not reuse the old
  // body or its validators.
  if (c.URL != url || frame::trimSpace(c.Body).empty()) return {};
  return c;
}

platform::Status writeReleaseManifestCache(const std::string& cachePath, const std::string& url,
                                           const platform::http::Headers& headers, const std::string& body) {
  // A blank path turns caching off and counts as success.
  if (frame::trimSpace(cachePath).empty() || body.empty()) return {};
  json::Json rec = json::Json::record();
  rec.set("url", url);
  if (std::string v = headers.get("ETag"); !v.empty()) rec.set("etag", v);
  if (std::string v = headers.get("Last-Modified"); !v.empty()) rec.set("last_modified", v);
  rec.set("sha256", platform::crypto::sha256Hex(body));
  rec.set("cached_at", localRFC3339Now());
  rec.set("body", body);
  const std::filesystem::path dir = std::filesystem::path(cachePath).parent_path();
  if (!dir.empty() && dir != ".") {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return fail(ErrorCode::Io, "create " + dir.string() + ": " + ec.message());
      std::filesystem::permissions(dir, std::filesystem::perms(0750), ec);
    }
  }
  auto text = json::dump_indented(rec);
  if (!text) return std::unexpected(text.error());
  return writeFileAtomic(cachePath, *text, 0600, ".release-manifest-cache-");
}

platform::Result<fetchedReleaseManifest> fetchReleaseManifest(const std::string& url, Duration limit,
                                                              const std::string& cachePath) {
  const cachedReleaseManifest cache = readReleaseManifestCache(cachePath, url);
  platform::http::ClientRequest req;
  req.url = url;
  req.timeout = limit;
  // Validators are sent only with a body at hand, since a 304 reply brings none.
  if (!cache.Body.empty()) {
    if (!frame::trimSpace(cache.ETag).empty()) req.headers.set("If-None-Match", cache.ETag);
    if (!frame::trimSpace(cache.LastModified).empty()) req.headers.set("If-Modified-Since", cache.LastModified);
  }
  platform::http::Client client(releaseClientOptions());
  auto resp = client.do_request(req);
  if (!resp) return std::unexpected(resp.error().wrap("GET release manifest"));
  if (resp->status == 304) {
    if (cache.Body.empty())
      return fail(ErrorCode::InvalidArgument, "release manifest returned 304 but local cache is empty");
    auto m = decodeReleaseManifest(cache.Body);
    if (!m) return std::unexpected(m.error().wrap("decode cached release manifest"));
    return fetchedReleaseManifest{*m, cache.Body, true};
  }
  if (resp->status < 200 || resp->status > 299)
    return fail(ErrorCode::Unavailable, "GET release manifest: HTTP " + std::to_string(resp->status) + ": " +
                                            std::string(frame::trimSpace(resp->body)));
  // Decoding comes before the cache write, so a body that does not decode does not replace the
  // stored one. A failed cache write does not fail the fetch.
  auto m = decodeReleaseManifest(resp->body);
  if (!m) return std::unexpected(m.error().wrap("decode release manifest"));
  (void)writeReleaseManifestCache(cachePath, url, resp->headers, resp->body);
  return fetchedReleaseManifest{*m, resp->body, false};
}

}  // namespace meshd::release
