// Shared pieces of the chain tests: an App over its own fresh database and a
// few statement helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "meshd/chain/chain.h"
#include "meshd/frame/app.h"
#include "meshd/frame/app_test_support.h"
#include "platform/db/pool.h"
#include "platform/db/testing/testing.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::chain::test_support {

using namespace std::chrono_literals;

// The 60 seconds start at each call, so a stuck statement ends in an error instead of hanging the
// test run.
inline platform::Context ctx() {
  return platform::Context().with_timeout(60s);
}

using frame::test_support::connect;
using frame::test_support::execSQL;

// Rows as "a,b;c,d" with NULL for null.
inline std::string queryText(frame::App& app, const std::string& sql) {
  return frame::test_support::rowsText(*app.hotPool(), sql, ",");
}

// A parse failure marks the test as failed but does not stop it; the caller goes on with a null
// value.
inline Json parseJSON(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// The placeholder is not JSON, so a value that cannot be encoded shows up in a text comparison.
inline std::string jsonText(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : std::string("<unencodable>");
}

// An empty payload becomes a null value without being parsed; other text must be valid JSON or the
// test fails. The default creation time is a fixed 1000, which keeps results independent of the
// clock.
inline SystemChainEntryDraft draft(std::string chainID, std::string kind, std::string payload,
                                   int64_t created = 1000, std::optional<int64_t> effective = std::nullopt,
                                   std::string status = "") {
  SystemChainEntryDraft d;
  d.ChainID = std::move(chainID);
  d.EntryType = std::move(kind);
  d.Payload = payload.empty() ? Json() : parseJSON(payload);
  d.CreatedAt = created;
  d.EffectiveFrom = effective;
  d.Status = std::move(status);
  return d;
}

inline int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace meshd::chain::test_support
