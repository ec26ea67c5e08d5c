/*
 * Encodes a JSON value once, tags it with the SHA-256 of those bytes and answers with either the
 * full body or 304. The body is built before a header is set, the headers before the status, and
 * the status before the body. The tag comparison and the duration text are helpers of that one
 * path.
 */
#include "meshd/frame/cacheable.h"

#include <fmt/format.h>

#include <cstdint>

#include "meshd/frame/text.h"
#include "platform/crypto/digest.h"
#include "platform/json/writer.h"

namespace meshd::frame {

using platform::json::Json;

namespace {

// "." and the digits of rem written to width places without trailing zeros;
// nothing when rem is 0.
std::string fraction(uint64_t rem, int width) {
  if (rem == 0) return "";
  // Padding keeps the place value: 1 in nine places gives .000000001, and 500 in three places
  // gives .5 once the zeros are dropped.
  std::string digits = fmt::format("{:0{}d}", rem, width);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

bool relayETagMatches(std::string_view header, std::string_view tag) {
  auto clean = [](std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    // Trimming follows the quotation marks, so space inside the quotes is dropped as well.
    return trimSpace(s);
  };
  std::string_view a = clean(header);
  std::string_view b = clean(tag);
  return !a.empty() && !b.empty() && a == b;
}

std::string durationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating in unsigned arithmetic also covers the smallest int64, whose magnitude has no signed
  // form.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000) return fmt::format("{}{}ns", sign, u);
  if (u < 1000000) return fmt::format("{}{}{}µs", sign, u / 1000, fraction(u % 1000, 3));
  if (u < 1000000000) return fmt::format("{}{}{}ms", sign, u / 1000000, fraction(u % 1000000, 6));
  uint64_t secs = u / 1000000000;
  std::string out = sign;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) {
    // With hours present the minutes are written even at zero: 3600 s gives 1h0m0s.
    out += fmt::format("{}h{}m", h, m);
  } else if (m > 0) {
    out += fmt::format("{}m", m);
  }
  out += fmt::format("{}{}s", s, fraction(u % 1000000000, 9));
  return out;
}

void writeCacheableJSONWithPolicy(platform::http::ResponseWriter& w, const platform::http::Request* req,
                                  int status, const Json& value, std::chrono::nanoseconds ttl,
                                  std::string_view policy, Instant start) {
  std::string body;
  platform::json::WriteOptions opts;
  opts.escape.html = false;
  opts.trailing_newline = true;
  // Encoding comes first so that a failure can still answer 500 without an ETag or a caching
  // policy.
  if (!platform::json::write(body, value, opts)) {
    writeJSON(w, 500, Json::obj({{"ok", false}, {"error", "failed to encode response"}}), start);
    return;
  }
  std::string tag = platform::crypto::sha256Hex(body);
  // Replaced before use, so that max-age, the stale window and the TTL header agree.
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = std::chrono::seconds(5);
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();

  auto& h = w.headers();
  h.set("ETag", "\"" + tag + "\"");
  std::string cacheControl = fmt::format("{}, max-age={}", policy, secs);
  if (policy == "public") {
    // Doubling precedes the cut to whole seconds: 1500ms gives max-age=1 but a stale window of 3.
    cacheControl += fmt::format(", stale-while-revalidate={}",
                                std::chrono::duration_cast<std::chrono::seconds>(ttl * 2).count());
  }
  h.set("Cache-Control", cacheControl);
  h.set("X-Orvek-Cache-TTL", durationText(ttl));
  h.set("Content-Type", "application/json; charset=utf-8");
  h.set("X-Meshd", "1");
  h.set("X-Relay-Handled-By", "meshd");
  h.set("X-Orvek-Runtime", "meshd");
  h.set("X-Orvek-Backend", "meshd");
  h.set("X-Relay-Execution-Time", fmt::format("{:.2f}ms", elapsedMS(start)));

  // The headers are already set, so a 304 carries the same ETag and Cache-Control as the full
  // answer.
  if (req && relayETagMatches(req->header("If-None-Match"), tag)) {
    w.write_header(304);
    return;
  }
  w.write_header(status);
  (void)w.write(body);
}

}  // namespace meshd::frame
