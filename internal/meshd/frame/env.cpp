/*
 * Reads typed settings from the process environment and falls back to the caller's default when a
 * value is missing or does not parse. Apart from lookupEnv and getenvClean, the readers go through
 * trimmedEnv, which makes an unset key and a blank one look alike. Number and duration parsing is
 * left to the text and duration helpers, so a bad value ends as an empty optional and then as the
 * default.
 */
#include "meshd/frame/env.h"

#include <cstdlib>
#include <unordered_set>

#include "meshd/frame/durations.h"
#include "meshd/frame/text.h"

namespace meshd::frame {

std::optional<std::string> lookupEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(v);
}

namespace {
std::string trimmedEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return {};
  return std::string(trimSpace(v));
}
}  // namespace

std::string envString(const std::string& key, std::string_view def) {
  std::string v = trimmedEnv(key);
  if (v.empty()) return std::string(def);
  return v;
}

int64_t envInt(const std::string& key, int64_t def) {
  std::string v = trimmedEnv(key);
  if (v.empty()) return def;
  // A number beyond 64 bits also gives def; it is not clamped.
  return parseDecimalInt64(v).value_or(def);
}

bool envBool(const std::string& key, bool def) {
  std::string v = asciiLower(trimmedEnv(key));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return def;
}

std::vector<std::string> envCSV(const std::string& key) {
  std::vector<std::string> out;
  std::string raw = trimmedEnv(key);
  if (raw.empty()) return out;
  std::unordered_set<std::string> seen;
  std::string_view rest = raw;
  // CR is no separator, but trimming each part removes it: "x\r\n,y" gives "x" and "y".
  auto isSep = [](char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n'; };
  while (!rest.empty()) {
    size_t i = 0;
    while (i < rest.size() && !isSep(rest[i])) ++i;
    std::string part(trimSpace(rest.substr(0, i)));
    // Drops the separator along with the part; the last part has none to drop.
    rest.remove_prefix(i < rest.size() ? i + 1 : i);
    if (part.empty()) continue;
    // The set takes its own copy, so part can still be moved into the result.
    if (seen.insert(part).second) out.push_back(std::move(part));
  }
  return out;
}

Duration envDurationSeconds(const std::string& key, Duration def) {
  auto n = parseDecimalInt64(trimmedEnv(key));
  if (!n || *n <= 0) return def;
  // Large counts clamp: 99999999999 seconds would be 10^20 nanoseconds and become the largest
  // Duration.
  return saturatingDuration(*n, 1000000000);
}

std::string getenvClean(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return {};
  std::string s(v);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(trimSpace(s));
}

int64_t envPositiveInt(const std::string& key, int64_t def) {
  auto n = parseDecimalInt64(trimmedEnv(key));
  if (!n || *n <= 0) return def;
  return *n;
}

Duration envDuration(const std::string& key, Duration def) {
  auto d = parseDuration(trimmedEnv(key));
  if (!d || *d <= Duration::zero()) return def;
  return *d;
}

}  // namespace meshd::frame
