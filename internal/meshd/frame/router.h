// Method-and-path router with the pattern rules the node's clients rely on:
// the most specific pattern wins (an exact path over a subtree, a longer subtree
// over a shorter one), a GET pattern also serves HEAD, a subtree root asked
// without its final "/" is redirected, other methods of a known path get 405
// (a read also where a wider GET subtree would take it).
#pragma once

#include <algorithm>
#include <cassert>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/request.h"

namespace meshd::frame {

template <class H>
class Router {
 public:
  enum class Outcome { Found, Redirect, NotFound, MethodNotAllowed };
  struct Match {
    Outcome outcome = Outcome::NotFound;
    const H* handler = nullptr;
    std::string location;  // Redirect: the path to go to
    std::string allow;     // MethodNotAllowed: the Allow header value
  };

  // Pattern forms: "GET /version" (exact), "GET /wallet/" (the subtree below and
  // including /wallet/), "GET /peer/{$}" (exactly /peer/). A second registration of
  // one pattern keeps the first.
  void add(std::string_view pattern, H handler) {
    auto sp = pattern.find(' ');
    std::string method(pattern.substr(0, sp));
    std::string path(pattern.substr(sp + 1));
    bool exact_only = false;
    if (path.ends_with("{$}")) {
      path.resize(path.size() - 3);
      exact_only = true;
    }
    if (path.ends_with('/') && !exact_only) {
      subtree_[path].try_emplace(method, std::move(handler));
    } else {
      exact_[path].try_emplace(method, std::move(handler));
    }
  }

  // path is the request path as sent, still percent-encoded. Segments are cut
  // at its own "/" only, so an escaped "/" (%2F) stays inside its segment; a
  // segment that decodes to "." or ".." ("%2e%2E") is a dot segment like the
  // plain one, so what handlers read decoded is what was matched.
  Match match(std::string_view method, std::string_view path) const {
    Match m;
    if (path.empty() || path[0] != '/') {
      m.outcome = Outcome::NotFound;
      return m;
    }
    assert(!isCleanPath(path) || cleanPath(path) == path);
    if (!isCleanPath(path)) {
      std::string clean = cleanPath(path);
      if (clean != path) {
        m.outcome = Outcome::Redirect;
        m.location = std::move(clean);
        return m;
      }
    }
    std::string decoded;
    std::string_view key = path;
    if (path.find('%') != std::string_view::npos) {
      auto d = matchKey(path);
      if (!d) {
        m.outcome = Outcome::NotFound;
        return m;
      }
      decoded = std::move(*d);
      key = decoded;
    }
    bool exact = false;
    const H* h = find(method, key, &exact);
    // Without an exact match, a path that lacks its final "/" may be a subtree root.
    if (!exact && !key.ends_with('/')) {
      std::string slashed(key);
      slashed += '/';
      bool slashedExact = false;
      if (find(method, slashed, &slashedExact) && slashedExact) {
        m.outcome = Outcome::Redirect;
        m.location = std::string(path) + '/';
        return m;
      }
    }
    // A read of a path registered exactly for other methods only is that path
    // asked with the wrong method, even where a wider GET subtree would take
    // it: 405 and what it takes, not whatever the subtree answers for a name
    // it does not know. Writes keep their subtrees (peer calls post below them).
    if (h && !exact && (method == "GET" || method == "HEAD")) {
      if (auto it = exact_.find(key); it != exact_.end() && !it->second.empty()) {
        m.outcome = Outcome::MethodNotAllowed;
        m.allow = allowList(methodsOf(it->second));
        return m;
      }
    }
    if (h) {
      m.outcome = Outcome::Found;
      m.handler = h;
      return m;
    }
    std::vector<std::string> methods = allowedMethods(key);
    if (!methods.empty()) {
      m.outcome = Outcome::MethodNotAllowed;
      m.allow = allowList(methods);
      return m;
    }
    m.outcome = Outcome::NotFound;
    return m;
  }

  // 1 for ".", 2 for "..", each dot written plainly or as %2e / %2E; else 0.
  static int dotSegment(std::string_view seg) {
    int dots = 0;
    size_t i = 0;
    while (i < seg.size()) {
      if (seg[i] == '.') {
        i += 1;
      } else if (seg.size() - i >= 3 && seg[i] == '%' && seg[i + 1] == '2' &&
                 (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
        i += 3;
      } else {
        return 0;
      }
      if (++dots > 2) return 0;
    }
    return dots;
  }

  // Whether cleanPath would give p back unchanged: it starts with "/" and has
  // no empty segment before the last and no dot segment. Most paths are, and
  // this needs no copy.
  static bool isCleanPath(std::string_view p) {
    if (p.empty() || p[0] != '/') return false;
    size_t i = 1;
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      std::string_view seg = p.substr(i, j - i);
      if (dotSegment(seg) != 0) return false;
      if (seg.empty() && j < p.size()) return false;  // "//"
      i = j + 1;
    }
    return true;
  }

  // Collapses "//", "/./" and "/../" (dots escaped or not) as a browser would;
  // keeps a final "/". Kept segments stay as they were written.
  static std::string cleanPath(std::string_view p) {
    std::vector<std::string_view> parts;
    std::string_view last;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      std::string_view seg = p.substr(i, j - i);
      last = seg;
      if (const int dots = dotSegment(seg); dots != 0) {
        if (dots == 2 && !parts.empty()) parts.pop_back();
      } else if (!seg.empty()) {
        parts.push_back(seg);
      }
      i = j + 1;
    }
    std::string out = "/";
    for (size_t k = 0; k < parts.size(); ++k) {
      if (k) out += '/';
      out += parts[k];
    }
    bool trailing = p.size() > 1 && (p.ends_with('/') || dotSegment(last) != 0);
    if (trailing && out.size() > 1) out += '/';
    return out;
  }

  // The clean path as matched: each segment decoded, with "%" and a decoded
  // "/" written back escaped so that no new segment appears. Nothing on a bad
  // escape.
  static std::optional<std::string> matchKey(std::string_view p) {
    std::string out;
    out.reserve(p.size());
    size_t i = 1;
    out += '/';
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      auto seg = platform::http::percent_decode(p.substr(i, j - i), false);
      if (!seg) return std::nullopt;
      for (char c : *seg) {
        if (c == '/') {
          out += "%2F";
        } else if (c == '%') {
          out += "%25";
        } else {
          out += c;
        }
      }
      if (j < p.size()) out += '/';
      i = j + 1;
    }
    return out;
  }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ByMethod = std::unordered_map<std::string, H, StringHash, std::equal_to<>>;
  using ByPath = std::unordered_map<std::string, ByMethod, StringHash, std::equal_to<>>;

  static const H* pick(const ByMethod& by, std::string_view method) {
    auto it = by.find(method);
    if (it != by.end()) return &it->second;
    if (method == "HEAD") {
      it = by.find("GET");
      if (it != by.end()) return &it->second;
    }
    return nullptr;
  }

  // Best handler for method and path; *exact tells whether the pattern equals the path.
  const H* find(std::string_view method, std::string_view path, bool* exact) const {
    *exact = false;
    if (auto it = exact_.find(path); it != exact_.end()) {
      if (const H* h = pick(it->second, method)) {
        *exact = true;
        return h;
      }
    }
    // Longest subtree prefix first: walk back over the "/" positions of the path.
    size_t end = path.size();
    while (true) {
      size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
      if (slash == std::string_view::npos) break;
      std::string_view prefix = path.substr(0, slash + 1);
      if (auto it = subtree_.find(prefix); it != subtree_.end()) {
        if (const H* h = pick(it->second, method)) {
          *exact = prefix.size() == path.size();
          return h;
        }
      }
      if (slash == 0) break;
      end = slash;
    }
    return nullptr;
  }

  static void collect(const ByMethod& by, std::vector<std::string>& out) {
    for (const auto& [m, h] : by) {
      (void)h;
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    }
  }

  // Sorted, with HEAD wherever GET is.
  static std::string allowList(std::vector<std::string> methods) {
    if (std::find(methods.begin(), methods.end(), "GET") != methods.end() &&
        std::find(methods.begin(), methods.end(), "HEAD") == methods.end())
      methods.push_back("HEAD");
    std::sort(methods.begin(), methods.end());
    std::string out;
    for (size_t i = 0; i < methods.size(); ++i) {
      if (i) out += ", ";
      out += methods[i];
    }
    return out;
  }

  static std::vector<std::string> methodsOf(const ByMethod& by) {
    std::vector<std::string> out;
    collect(by, out);
    return out;
  }

  // What the path takes: its own methods and those of the subtrees above it,
  // but no subtree's read where the path is registered itself (see match).
  std::vector<std::string> allowedMethods(std::string_view path) const {
    std::vector<std::string> out;
    const auto own = exact_.find(path);
    const bool registered = own != exact_.end() && !own->second.empty();
    if (registered) collect(own->second, out);
    for (const auto& [prefix, by] : subtree_) {
      if (!path.starts_with(prefix)) continue;
      for (const auto& [m, h] : by) {
        (void)h;
        if (registered && (m == "GET" || m == "HEAD")) continue;
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
      }
    }
    return out;
  }

  ByPath exact_;
  ByPath subtree_;
};

}  // namespace meshd::frame
