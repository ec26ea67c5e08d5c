// Peer certified transfers whose effect is in place here already.
#include "meshd/ledger/certified_in_place.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/ledger/ledger_rows.h"
#include "platform/crypto/digest.h"
#include "platform/db/cached_pipeline.h"

namespace meshd::ledger {

using platform::json::Json;

namespace {

// Appends the document as the database writes a jsonb value out, so that its
// digest can be compared with a stored one without the database reading the
// stored document; false where it may be written otherwise. An object's key
// named omit (at this level only) is left out, as if it were not there.
bool appendJsonbText(std::string& out, const Json& v, std::string_view omit = {}) {
  auto appendString = [&out](std::string_view s) {
    out += '"';
    // Runs of bytes written as they are go at once: a certificate is mostly
    // long hex strings.
    for (size_t i = 0; i < s.size();) {
      size_t plain = i;
      while (plain < s.size() && s[plain] != '"' && s[plain] != '\\' &&
             static_cast<unsigned char>(s[plain]) >= 0x20)
        ++plain;
      out.append(s.substr(i, plain - i));
      if (plain == s.size()) break;
      i = plain + 1;
      const char c = s[plain];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          } else {
            out += c;
          }
      }
    }
    out += '"';
  };
  auto appendPairs = [&](std::vector<std::pair<std::string_view, const Json*>> pairs) {
    std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
      return x.first.size() != y.first.size() ? x.first.size() < y.first.size() : x.first < y.first;
    });
    for (size_t i = 1; i < pairs.size(); ++i)
      if (pairs[i].first == pairs[i - 1].first) return false;
    out += '{';
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) out += ", ";
      appendString(pairs[i].first);
      out += ": ";
      if (!appendJsonbText(out, *pairs[i].second)) return false;
    }
    out += '}';
    return true;
  };
  switch (v.kind()) {
    case platform::json::Kind::Null: out += "null"; return true;
    case platform::json::Kind::Bool: out += v.as_bool() ? "true" : "false"; return true;
    case platform::json::Kind::Int: out += std::to_string(v.as_int()); return true;
    case platform::json::Kind::Uint: out += std::to_string(v.as_uint()); return true;
    case platform::json::Kind::Double: return false;
    case platform::json::Kind::NumberText: {
      const std::string& t = v.as_number_text();
      const bool plain = !t.empty() && t.find_first_not_of("-0123456789.") == std::string::npos &&
                         t.find('-', 1) == std::string::npos;
      const size_t lead = t.starts_with('-') ? 1 : 0;
      // A minus before nothing but zeros is dropped by the database.
      if (!plain || (lead == 1 && t.find_first_not_of("0.", 1) == std::string::npos)) return false;
      out += t;
      return true;
    }
    case platform::json::Kind::String: appendString(v.as_string()); return true;
    case platform::json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Json& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        if (!appendJsonbText(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case platform::json::Kind::Object: {
      std::vector<std::pair<std::string_view, const Json*>> pairs;
      for (const auto& [k, e] : v.as_object())
        if (omit.empty() || k != omit) pairs.emplace_back(k, &e);
      return appendPairs(std::move(pairs));
    }
    case platform::json::Kind::Record: {
      std::vector<std::pair<std::string_view, const Json*>> pairs;
      for (const auto& [k, e] : v.as_record().fields)
        if (omit.empty() || k != omit) pairs.emplace_back(k, &e);
      return appendPairs(std::move(pairs));
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> jsonbDocumentText(const Json& v) {
  std::string out;
  if (!appendJsonbText(out, v)) return std::nullopt;
  return out;
}

std::optional<std::string> certifiedInPlaceDigest(const Json& event) {
  std::string text;
  text.reserve(16384);
  if (!appendJsonbText(text, event, "event_type")) return std::nullopt;
  const auto digest = platform::crypto::md5(std::string_view(text));
  return platform::crypto::hexEncode(platform::crypto::ByteView(digest.data(), digest.size()));
}

std::set<size_t> certifiedTransfersInPlace(platform::db::Conn& conn, const platform::Context& ctx,
                                           const std::vector<const Json*>& payloads,
                                           const std::vector<std::optional<std::string>>& digests) {
  const bool given = digests.size() == payloads.size();
  std::vector<std::string> txHashes;
  std::map<std::string, std::vector<std::pair<size_t, std::string>>> wanted;  // by tx hash
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (!payloads[i]) continue;
    const Json& event = *payloads[i];
    // As the stored row names it: the hash's bytes in lower-case hex.
    auto txBytes = platform::crypto::hexDecode(frame::trimSpace(frame::relayString(frame::member(event, "tx_hash"))));
    if (!txBytes || txBytes->empty()) continue;
    std::optional<std::string> digest = given ? digests[i] : certifiedInPlaceDigest(event);
    if (!digest) continue;
    std::string txHash = platform::crypto::hexEncode(*txBytes);
    auto& at = wanted[txHash];
    if (at.empty()) txHashes.push_back(txHash);
    at.emplace_back(i, std::move(*digest));
  }
  std::set<size_t> out;
  if (txHashes.empty()) return out;
  // Planned again now and then: a plan cached while the table was nearly
  // empty scans the whole table, and a catching-up replica grows it fast.
  auto rows = platform::db::query_cached(
      ctx, conn, "SELECT tx_hash, payload_md5 FROM ledger_applied_txs WHERE tx_hash = ANY($1::text[])",
      {platform::db::array_literal(txHashes)}, kLedgerReplanAfter);
  if (!rows) return out;  // each item goes its whole way
  for (auto row : *rows) {
    auto it = wanted.find(std::string(row.text(0)));
    if (it == wanted.end()) continue;
    for (const auto& [i, digest] : it->second)
      if (digest == row.text(1)) out.insert(i);
  }
  return out;
}

std::set<size_t> certifiedTransfersInPlace(frame::App& app, const platform::Context& ctx,
                                           const std::vector<const Json*>& payloads,
                                           const std::vector<std::optional<std::string>>& digests) {
  if (std::none_of(payloads.begin(), payloads.end(), [](const Json* p) { return p != nullptr; })) return {};
  auto* pool = app.hotPool();
  if (!pool) return {};
  auto conn = pool->acquire(ctx);
  if (!conn) return {};
  return certifiedTransfersInPlace(*conn, ctx, payloads, digests);
}

}  // namespace meshd::ledger
