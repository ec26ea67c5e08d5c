/*
 * Turns a build time given as text into the version and timestamp strings the node reports. The
 * text is parsed to UTC seconds, and the formatters shift that instant into the fixed build zone
 * before splitting it into date and time. An empty source in the parse result means the text was
 * not understood; BuildInfoFrom then uses the clock and marks the time as "runtime".
 * effectiveBuildInfo prefers a build record already in the config over computing one.
 */
#include "meshd/frame/build_info.h"

#include <fmt/format.h>

#include <cctype>

#include "meshd/frame/text.h"

namespace meshd::frame {
namespace {

namespace chr = std::chrono;

// Signs are not digits, so "-5" is not taken as Unix seconds and goes on to the layouts, which
// refuse it.
bool isDigitText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads exactly n digits at pos.
bool digits(std::string_view s, size_t& pos, int n, int& out) {
  // On failure pos stays where it was, but out may already be overwritten, so callers must use it
  // only after true.
  if (pos + n > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool lit(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

enum class Sep { T, Space };
// Colon takes "+03:00" or "Z", NoColon "+0300", SpaceNoColon " +0300", and None text without a
// zone.
enum class Zone { Colon, NoColon, SpaceNoColon, None };

// One layout: date, separator, time, optional fraction (RFC 3339 only), zone form.
std::optional<SysSeconds> parseLayout(std::string_view s, Sep sep, Zone zone, bool fraction) {
  size_t p = 0;
  int Y, M, D, h, m, sec;
  if (!digits(s, p, 4, Y) || !lit(s, p, '-') || !digits(s, p, 2, M) || !lit(s, p, '-') || !digits(s, p, 2, D))
    return std::nullopt;
  if (!lit(s, p, sep == Sep::T ? 'T' : ' ')) return std::nullopt;
  if (!digits(s, p, 2, h) || !lit(s, p, ':') || !digits(s, p, 2, m) || !lit(s, p, ':') || !digits(s, p, 2, sec))
    return std::nullopt;
  // Fraction digits are skipped, not rounded: 05.9 stays second 5. A dot with no digit after it is
  // refused.
  if (fraction && p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
    if (p == start) return std::nullopt;
  }
  chr::seconds offset{0};
  switch (zone) {
    // Text without a zone is read as local time in the build zone, not as UTC.
    case Zone::None: offset = kBuildZoneSeconds; break;
    case Zone::Colon:
      if (p < s.size() && s[p] == 'Z') {
        ++p;
        break;
      }
      [[fallthrough]];
    case Zone::NoColon:
    case Zone::SpaceNoColon: {
      if (zone == Zone::SpaceNoColon && !lit(s, p, ' ')) return std::nullopt;
      if (p >= s.size() || (s[p] != '+' && s[p] != '-')) return std::nullopt;
      int sign = s[p] == '-' ? -1 : 1;
      ++p;
      int oh, om;
      if (!digits(s, p, 2, oh)) return std::nullopt;
      if (zone == Zone::Colon && !lit(s, p, ':')) return std::nullopt;
      if (!digits(s, p, 2, om)) return std::nullopt;
      if (oh > 23 || om > 59) return std::nullopt;
      // East is positive: "+03:00" gives 10800 seconds, which the return below subtracts, so 12:00
      // local becomes 09:00 UTC.
      offset = chr::seconds(sign * (oh * 3600 + om * 60));
      break;
    }
  }
  // The whole text must be used up. Without this check the zoneless layouts would accept
  // "2024-01-02T03:04:05+0300" and silently ignore its offset.
  if (p != s.size()) return std::nullopt;
  chr::year_month_day ymd{chr::year(Y), chr::month(static_cast<unsigned>(M)),
                          chr::day(static_cast<unsigned>(D))};
  // Fields were read only as digits, so ranges are checked here: February 30, hour 24 and second
  // 60 are all refused.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  auto local = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(m) + chr::seconds(sec);
  return SysSeconds(local - offset);
}

}  // namespace

ParsedBuildTime parseBuildTimestamp(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return {};
  if (isDigitText(text)) {
    auto v = parseDecimalInt64(text);
    // Zero and unparsable numbers return an empty source and do not fall through to the layouts,
    // none of which is digits only.
    if (v && *v > 0) return {SysSeconds(chr::seconds(*v)), "ldflags"};
    return {};
  }
  struct L {
    Sep sep;
    Zone zone;
    bool fraction;
  };
  // The separators and zone forms exclude each other, so a text fits at most one layout and the
  // order does not affect the result.
  static constexpr L layouts[] = {
      {Sep::T, Zone::Colon, true},         {Sep::T, Zone::NoColon, false},
      {Sep::Space, Zone::NoColon, false},  {Sep::Space, Zone::SpaceNoColon, false},
      {Sep::T, Zone::None, false},         {Sep::Space, Zone::None, false},
  };
  for (const auto& l : layouts) {
    if (auto t = parseLayout(text, l.sep, l.zone, l.fraction)) return {*t, "ldflags"};
  }
  return {};
}

// Local March 7, 14:05 gives "0.6.03.071405". Year and seconds are left out, so builds within the
// same minute share a version.
std::string qorBuildVersion(SysSeconds t) {
  auto local = t + kBuildZoneSeconds;
  auto dp = chr::floor<chr::days>(local);
  chr::year_month_day ymd(dp);
  chr::hh_mm_ss tod(local - dp);
  return fmt::format("0.6.{:02d}.{:02d}{:02d}{:02d}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count());
}

namespace {
// Expects a time already shifted to the wanted zone and adds no suffix; each caller appends the
// one that matches its shift.
std::string formatYMDHMS(SysSeconds local) {
  auto dp = chr::floor<chr::days>(local);
  chr::year_month_day ymd(dp);
  chr::hh_mm_ss tod(local - dp);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}
}  // namespace

std::string buildZoneRFC3339(SysSeconds t) {
  return formatYMDHMS(t + kBuildZoneSeconds) + std::string(kBuildZoneOffset);
}

std::string rfc3339UTC(SysSeconds t) { return formatYMDHMS(t) + "Z"; }

BuildInfo BuildInfoFrom(std::string_view revision, std::string_view buildTime, const Clock& clock) {
  BuildInfo b;
  b.Version = std::string(trimSpace(revision));
  if (b.Version.empty()) b.Version = "dev";
  auto parsed = parseBuildTimestamp(buildTime);
  SysSeconds t;
  if (!parsed.source.empty()) {
    t = parsed.time;
    b.TimeSource = "ldflags";
  } else {
    // An empty clock is allowed and means the system clock; tests can pass a fixed one.
    auto now = clock ? clock() : chr::system_clock::now();
    t = chr::floor<chr::seconds>(now);
    b.TimeSource = "runtime";
  }
  b.BuildVersion = qorBuildVersion(t);
  b.Timestamp = buildZoneRFC3339(t);
  b.Timezone = std::string(kBuildZoneName);
  b.UTCOffset = std::string(kBuildZoneOffset);
  return b;
}

platform::json::Json buildInfoPublicMap(const BuildInfo& b) {
  using platform::json::Json;
  return Json::obj({{"version", b.Version},
                    {"build_version", b.BuildVersion},
                    {"timestamp", b.Timestamp},
                    {"timezone", b.Timezone},
                    {"utc_offset", b.UTCOffset},
                    {"time_source", b.TimeSource}});
}

BuildInfo effectiveBuildInfo(const Config& cfg) {
  if (!cfg.Build.Timestamp.empty()) {
    BuildInfo b = cfg.Build;
    if (b.BuildVersion.empty()) {
      auto parsed = parseBuildTimestamp(b.Timestamp);
      // A timestamp at the Unix epoch counts as unset, so BuildVersion stays empty then, as it
      // does for unreadable text.
      if (!parsed.source.empty() && parsed.time.time_since_epoch().count() != 0)
        b.BuildVersion = qorBuildVersion(parsed.time);
    }
    return b;
  }
  return BuildInfoFrom(cfg.Version, "", {});
}

}  // namespace meshd::frame
