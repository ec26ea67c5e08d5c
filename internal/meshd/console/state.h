// The console's part of the App: the login throttle kept in memory, the
// session key, the bcrypt verdicts, the encoded cached answers and the
// providers of unbuilt neighbours.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "meshd/console/admin_writer.h"
#include "meshd/console/console.h"
#include "meshd/console/session.h"
#include "meshd/console/view_sources.h"

namespace meshd::console {

using ThrottleClock = std::chrono::steady_clock;

struct adminThrottleEntry {
  int Attempts = 0;
  ThrottleClock::time_point LastAt{};
};

// Bounds of the in-memory state.
inline constexpr std::size_t kThrottleMemoryMaxEntries = 10000;
inline constexpr std::size_t kBcryptVerdictMaxEntries = 64;
inline constexpr std::size_t kSessionVerdictMaxEntries = 32;

// A cookie value whose signature held under a signing key, and its session.
struct adminSessionVerdict {
  std::string signingKey;
  std::string cookie;
  adminSession session;
};

// The signing key last derived, with the session key and credential it came from.
struct adminSigningMemo {
  std::string sessionKey;
  std::string kind;
  std::string text;
  std::string signingKey;
};

struct State {
  // Login attempts by client address when the database cannot keep them.
  std::mutex throttleMu;
  std::unordered_map<std::string, adminThrottleEntry> throttle;
  // The throttle's clock; tests move it.
  std::function<ThrottleClock::time_point()> throttleNow = [] { return ThrottleClock::now(); };

  // Whether a stored hash verifies against the legacy default, by legacy
  // value and hash text: a pure function of them, so kept.
  std::mutex verdictMu;
  std::unordered_map<std::string, bool> legacyVerdicts;

  // The random key sessions are signed with (from the settings row, or made
  // for this process without a database), and the signing key last derived
  // from it; both under sessionKeyMu.
  std::mutex sessionKeyMu;
  std::string sessionKey;
  adminSigningMemo signing;

  // Cookies whose signature held, by signing key: a pure function of the two,
  // so a key change passes none; the expiry is checked at every use.
  std::mutex sessionVerdictMu;
  std::vector<adminSessionVerdict> sessionVerdicts;

  // Cached section answers as the console writer encodes them, by cache key;
  // each serves only a hit whose payload equals the one it was made from. At
  // most as many as the response cache holds; expired ones go at each insert.
  std::mutex encodedMu;
  std::unordered_map<std::string, std::shared_ptr<const adminEncodedAnswer>> encoded;

  ConsoleProviders providers;
  ViewSources viewSources;
};

}  // namespace meshd::console
