/*
 * Turns loose fields into sealed system chain entries, and reads stored payloads and writes
 * entries as JSON. Sealing runs in a fixed order: the input is checked, the payload is brought to
 * a plain object and hashed, that hash joins the other fields in a second hash, and the entry id
 * is made from the result. A change to any hashed value therefore reaches the entry hash and,
 * through it, the id. The quoting helpers keep broken bytes and invisible characters readable in
 * the message for a refused kind.
 */
#include "meshd/chain/entry.h"

#include <fmt/format.h>

#include <algorithm>

#include "meshd/frame/canonical.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/json_text.h"
#include "meshd/frame/text.h"
#include "platform/json/reader.h"

namespace meshd::chain {

namespace {

// Length of the UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t utf8At(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte fixes the length; a stray continuation byte (0x80 to 0xbf) or a byte from 0xf8
  // up matches no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // from reading past the end.
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    cp = c;
    return 1;
  }
  // The shift keeps just the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
  // 0x07 for four.
  cp = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Smallest code point each length may carry, indexed by n. It refuses overlong forms: c0 80
  // decodes to 0, below the 0x80 that two bytes require.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Code points written as escapes besides the controls: the spaces and
// format characters that would not show in a message.
bool unprintable(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xa0) || cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff ||
         (cp >= 0x2000 && cp <= 0x200f);
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = utf8At(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Controls without a short escape above, such as 0x01, which becomes \x01.
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (unprintable(cp)) {
          // Four digits are enough, because the highest code point unprintable() accepts is
          // 0xfeff.
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

namespace {

using frame::optionalText;
// An absent value becomes JSON null instead of a missing key, so the hash input has the same ten
// keys for every entry.
Json optionalInt(const std::optional<int64_t>& v) {
  return v ? Json(*v) : Json();
}

}  // namespace

bool isSystemChainEntryType(std::string_view kind) {
  return std::find(kSystemChainEntryTypes.begin(), kSystemChainEntryTypes.end(), kind) !=
         kSystemChainEntryTypes.end();
}

bool isSystemChainEntryStatus(std::string_view status) {
  return std::find(kSystemChainEntryStatuses.begin(), kSystemChainEntryStatuses.end(), status) !=
         kSystemChainEntryStatuses.end();
}

std::string unsupportedEntryTypeMessage(std::string_view kind) {
  return "unsupported system chain entry_type " + quoteText(kind);
}

std::string systemChainEntryID(std::string_view kind, int64_t revision, std::string_view entryHash) {
  std::string k(kind);
  for (auto& c : k) {
    if (c == '_') c = '-';
  }
  k = frame::asciiLower(k);
  // Twelve is a minimum width, not a limit: revision 1234567890123 keeps its 13 digits. Ids of one
  // kind therefore sort as text in revision order only up to 999999999999.
  return fmt::format("{}-{:012d}-{}", k, revision,
                     entryHash.substr(0, std::min<size_t>(16, entryHash.size())));
}

platform::Result<SystemChainEntry> BuildSystemChainEntry(
    std::string_view chainID, std::string_view kind, int64_t revision, const Json& payload,
    const std::optional<std::string>& prevEntryHash, int64_t createdAt, std::optional<int64_t> effectiveFrom,
    const std::optional<std::string>& signerWalletID, const std::optional<std::string>& signature,
    std::string_view status) {
  using platform::ErrorCode;
  // The trimmed id is both hashed and stored, so " c1 " and "c1" seal to the same entry.
  std::string chain(frame::trimSpace(chainID));
  if (chain.empty())
    return platform::fail(ErrorCode::InvalidArgument, "system chain entry requires chain_id");
  if (!isSystemChainEntryType(kind)) {
    return platform::fail(ErrorCode::InvalidArgument, unsupportedEntryTypeMessage(kind));
  }
  if (revision <= 0) {
    return platform::fail(ErrorCode::InvalidArgument, "system chain entry revision must be positive");
  }

  // Whatever form the payload arrives in, body ends up a plain object; null and {} thus give the
  // same payload hash.
  Json body;
  if (payload.is_null()) {
    body = Json::object();
  } else if (payload.is_object()) {
    body = frame::cloneValue(payload);
  } else if (payload.is_record()) {
    // A record built by code becomes the plain dictionary it stands for.
    auto plain = frame::jsonRoundTrip(payload);
    if (!plain) return platform::fail(std::move(plain.error()));
    body = std::move(*plain);
  } else {
    return platform::fail(ErrorCode::InvalidArgument, "system chain entry payload must be an object");
  }

  platform::Result<std::string> payloadHash;
  if (kind == "NETWORK_GENESIS" && body.contains("genesis_entry_hash")) {
    // The genesis names its own hash, so that key cannot be part of what is hashed.
    Json hashed = body;
    // Only the top-level key is dropped. A genesis_entry_hash nested under another key still
    // counts in the hash.
    hashed.as_object().erase("genesis_entry_hash");
    payloadHash = frame::canonicalHash(hashed);
  } else {
    payloadHash = frame::canonicalHash(body);
  }
  if (!payloadHash) return platform::fail(std::move(payloadHash.error()));

  // The default is applied before hashing, so an empty status and "active" give the same entry
  // hash.
  std::string st = status.empty() ? std::string("active") : std::string(status);
  // The payload enters only through its hash. Status is part of the input, so the same entry
  // sealed as "applied" gets another hash and id than as "active". Adding, dropping or renaming a
  // key here would change the hash of every entry sealed afterwards.
  Json input = Json::obj({
      {"chain_id", chain},
      {"created_at", createdAt},
      {"effective_from", optionalInt(effectiveFrom)},
      {"entry_type", std::string(kind)},
      {"payload_hash", *payloadHash},
      {"prev_entry_hash", optionalText(prevEntryHash)},
      {"revision", revision},
      {"signature", optionalText(signature)},
      {"signer_wallet_id", optionalText(signerWalletID)},
      {"status", st},
  });
  auto entryHash = frame::canonicalHash(input);
  if (!entryHash) return platform::fail(std::move(entryHash.error()));

  SystemChainEntry e;
  // The id must be made before entryHash is moved into the entry below.
  e.EntryID = systemChainEntryID(kind, revision, *entryHash);
  e.ChainID = std::move(chain);
  e.EntryType = std::string(kind);
  e.Revision = revision;
  e.Payload = std::move(body);
  e.PayloadHash = std::move(*payloadHash);
  e.PrevEntryHash = prevEntryHash;
  e.EntryHash = std::move(*entryHash);
  e.CreatedAt = createdAt;
  e.EffectiveFrom = effectiveFrom;
  e.SignerWalletID = signerWalletID;
  e.Signature = signature;
  e.Status = std::move(st);
  return e;
}

void sortSystemChainEntries(std::vector<SystemChainEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const SystemChainEntry& a, const SystemChainEntry& b) {
    if (a.Revision != b.Revision) return a.Revision < b.Revision;
    // std::string compares bytes as unsigned, so "B" comes before "b" and both before a UTF-8
    // "\xc3\xa9".
    return a.EntryID < b.EntryID;
  });
}

platform::Result<Json> decodeSystemChainPayload(std::string_view text) {
  // Blank text is answered before the parser sees it, so a row stored without a payload is no
  // parse error.
  if (frame::trimSpace(text).empty()) return Json::object();
  auto v = platform::json::parse(text);
  if (!v) return platform::fail(std::move(v.error()));
  if (v->is_null()) return Json::object();
  if (!v->is_object()) {
    return platform::fail(platform::ErrorCode::Parse, "system chain payload is not a JSON object");
  }
  return std::move(*v);
}

Json SystemChainEntry::MarshalJSON() const {
  Json out = Json::record();
  out.set("entry_id", EntryID);
  out.set("chain_id", ChainID);
  out.set("entry_type", EntryType);
  out.set("revision", Revision);
  out.set("payload", Payload.is_null() ? Json::object() : Payload);
  out.set("payload_hash", PayloadHash);
  // Presence is tested, not content: an empty previous hash is still written as "". An absent one
  // is left out here, although it is null in the hash input.
  if (PrevEntryHash) out.set("prev_entry_hash", *PrevEntryHash);
  out.set("entry_hash", EntryHash);
  out.set("created_at", CreatedAt);
  if (EffectiveFrom) out.set("effective_from", *EffectiveFrom);
  if (SignerWalletID) out.set("signer_wallet_id", *SignerWalletID);
  if (Signature) out.set("signature", *Signature);
  out.set("status", Status);
  return out;
}

}  // namespace meshd::chain
