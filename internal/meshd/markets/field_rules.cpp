/*
 * Turns loosely typed request values into checked text, numbers and lists for market mutations,
 * and builds and checks what gets signed, hashed and reserved. The single-value rules start from
 * the trimmed text of marketFieldText and give back either the normalised value or an error, so a
 * caller has to test the result before reading it. The list and wallet-field rules run those same
 * rules on each element or key and stop at the first refusal. Signing text is built with escaping,
 * and its check ties the public key to the wallet id before it tests the signature. The static
 * patterns and tables stay constant, so calls share no changing state.
 */
#include "meshd/markets/field_rules.h"

#include <algorithm>
#include <span>

#include <re2/re2.h>

#include <charconv>

#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/markets/config_objects.h"
#include "meshd/services/signing.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/wallet_id.h"
#include "platform/crypto/digest.h"

namespace meshd::markets {

namespace {

// Counts UTF-8 code points by skipping continuation bytes, those whose top two bits are 10. An é
// stored as C3 A9 counts once, so a limit in characters does not punish non-ASCII text.
size_t mktCodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool mktTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// An empty view passes, so the caller has to check the length as well.
bool mktIsHexLower(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string marketFieldText(const Json& value) {
  return std::string(frame::trimSpace(frame::valueToLegacyString(value)));
}

bool marketIDValid(std::string_view id) {
  // One leading segment that starts with a letter, then 1 to 15 more, gives 2 to 16 segments.
  // Later segments may start with a digit; a lone "qor" or a trailing dash fails.
  static const RE2 kMarketID(R"(^[a-z][a-z0-9]*(?:-[a-z0-9]+){1,15}$)");
  // The pattern bounds the number of segments but not their length, so the 64-byte cap is a
  // separate test.
  return !id.empty() && id.size() <= 64 && RE2::FullMatch(id, kMarketID);
}

mktResult<std::string> marketRequireID(const Json& value) {
  // Lower-casing comes before the check, so " QOR-USDT " is accepted and returned as "qor-usdt".
  std::string id = frame::asciiLower(marketFieldText(value));
  if (!marketIDValid(id))
    return mktFail(400, "MARKET_ID_INVALID", "market_id must be lowercase ASCII segments like qor-usdt");
  return id;
}

bool marketWalletValid(std::string_view id) {
  // Letter case is kept and significant: two ids that differ only in case are different wallets.
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

mktResult<std::string> marketRequireWallet(const Json& value, std::string_view field) {
  std::string id = marketFieldText(value);
  if (!marketWalletValid(id))
    return mktFieldFail("MARKET_FIELD_INVALID", field, std::string(field) + " must be a 32-character wallet id");
  return id;
}

mktResult<std::string> marketRequireBase64(const Json& value, std::string_view field) {
  std::string s = marketFieldText(value);
  // The alphabet loop refuses padding, "+" and "/". The decode after it catches text with good
  // characters but an impossible length, such as a single "A". The text itself is returned, not
  // the decoded bytes.
  bool ok = !s.empty();
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      ok = false;
  }
  if (ok && !frame::decodeBase64URLRaw(s)) ok = false;
  if (!ok) return mktFieldFail("MARKET_SIGNATURE_INVALID", field, std::string(field) + " must be base64url");
  return s;
}

mktResult<std::string> marketRequireSignature(const Json& value) {
  auto s = marketRequireBase64(value, "signature");
  // The error is made anew rather than passed on, so this one carries no field detail.
  if (!s) return mktFail(400, "MARKET_SIGNATURE_INVALID", "signature must be base64url");
  return s;
}

mktResult<int64_t> marketRequireTimestamp(const Json& value, std::string_view field) {
  std::string s = marketFieldText(value);
  // The digit test runs before from_chars because that would accept a leading minus; "-5" and
  // "1.5" stop here.
  bool digits = !s.empty();
  for (char c : s) {
    if (c < '0' || c > '9') digits = false;
  }
  int64_t out = 0;
  if (digits) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Catches digits that overflow int64_t, such as 99999999999999999999. Leading zeros are fine:
    // "007" gives 7.
    if (ec != std::errc() || p != s.data() + s.size()) digits = false;
  }
  if (!digits)
    return mktFieldFail("MARKET_FIELD_INVALID", field, std::string(field) + " must be an integer timestamp");
  return out;
}

mktResult<std::string> marketRequireSemver(const Json& value, std::string_view field) {
  // Each part is 0 or a number without a leading zero, so one version has one spelling: "1.02.0"
  // is refused.
  static const RE2 kSemver(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$)");
  std::string s = marketFieldText(value);
  if (!RE2::FullMatch(s, kSemver))
    return mktFail(400, "MARKET_VERSION_INVALID", std::string(field) + " must be MAJOR.MINOR.PATCH");
  return s;
}

mktResult<std::string> marketRequireToken(const Json& value, std::string_view field, size_t maxBytes) {
  std::string s = marketFieldText(value);
  bool ok = !s.empty() && s.size() <= maxBytes;
  for (char c : s) {
    if (!mktTokenChar(c)) ok = false;
  }
  // The first character must be a letter or digit, which refuses ".orvek". Testing ok first
  // guarantees that s[0] exists.
  if (ok && !((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z') || (s[0] >= '0' && s[0] <= '9')))
    ok = false;
  if (!ok) return mktFieldFail("MARKET_FIELD_INVALID", field, std::string(field) + " is invalid");
  return s;
}

mktResult<std::string> marketRequireOneOf(const Json& value, std::string_view field,
                                          std::initializer_list<std::string_view> allowed) {
  std::string s = marketFieldText(value);
  // The allowed words are gathered while searching, so that a failure can list them all in its
  // details. The comparison is case-sensitive: "Active" does not match "active".
  Json words = Json::array();
  for (auto w : allowed) {
    if (w == s) return s;
    words.push_back(std::string(w));
  }
  return mktFail(400, "MARKET_FIELD_INVALID", std::string(field) + " is invalid",
                 Json::obj({{"field", std::string(field)}, {"allowed", std::move(words)}}));
}

mktResult<std::string> marketRequireNonEmptyString(const Json& value, std::string_view field,
                                                   size_t maxChars) {
  std::string s = marketFieldText(value);
  // Empty and overlong text share the same error. The limit counts code points, not bytes.
  if (s.empty() || mktCodePoints(s) > maxChars)
    return mktFieldFail("MARKET_FIELD_REQUIRED", field, std::string(field) + " is required");
  return s;
}

mktResult<std::string> marketRequireBlockID(const Json& value, std::string_view field, bool zoneAllowed) {
  // Lower-casing first lets the hex test and the zone test below look at lower case only, so
  // "FFFC..." cannot slip past the prefix check.
  std::string s = frame::asciiLower(marketFieldText(value));
  if (s.size() != 16 || !mktIsHexLower(s))
    return mktFieldFail("MARKET_BLOCK_ID_INVALID", field, std::string(field) + " must be 16 hex characters");
  if (!zoneAllowed && s.starts_with("fff"))
    return mktFieldFail("MARKET_BLOCK_ID_INVALID", field, std::string(field) + " uses a reserved technical zone");
  return s;
}

mktResult<std::vector<std::string>> marketNormalizeBlockList(const Json& value, std::string_view field) {
  if (!value.is_array())
    return mktFieldFail("MARKET_BLOCK_ID_INVALID", field, std::string(field) + " must be an array");
  std::vector<std::string> out;
  for (const Json& e : value.as_array()) {
    // List elements may not lie in the technical zone, hence the false.
    auto id = marketRequireBlockID(e, field, false);
    if (!id) return std::unexpected(id.error());
    // Duplicates are compared after normalising, so ids that differ only in case collapse into the
    // first one. The search is linear and keeps first-seen order.
    if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  }
  return out;
}

mktResult<std::vector<std::string>> marketNormalizeWalletList(const Json& value, std::string_view field) {
  if (!value.is_array())
    return mktFieldFail("MARKET_FIELD_INVALID", field, std::string(field) + " must be an array");
  std::vector<std::string> out;
  for (const Json& e : value.as_array()) {
    auto id = marketRequireWallet(e, field);
    if (!id) return std::unexpected(id.error());
    if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  }
  return out;
}

mktStatus marketApplyWalletFields(const Json& request, marketMutationRow& row, std::string_view action,
                                  bool envFill) {
  // Pairs a request key with the row member it fills, so one loop serves the four wallets.
  struct walletField {
    std::string_view key;
    std::string marketMutationRow::*slot;
  };
  static const walletField kFields[] = {
      {"escrow_wallet_id", &marketMutationRow::EscrowWalletID},
      {"fee_wallet_id", &marketMutationRow::FeeWalletID},
      {"relay_storage_wallet_id", &marketMutationRow::RelayStorageWalletID},
      {"official_market_maker_wallet_id", &marketMutationRow::OfficialMarketMakerWalletID},
  };
  for (const auto& f : kFields) {
    // A key present in the request wins over both the row and the environment, and a bad value
    // fails the call. Wallets handled before the failure are already written to row.
    if (const Json* v = request.find(f.key)) {
      auto id = marketRequireWallet(*v, f.key);
      if (!id) return std::unexpected(id.error());
      row.*f.slot = *id;
      continue;
    }
    // The environment only fills gaps: the row's slot must still be empty and the action must be
    // "init". An unusable value leaves the slot empty without an error; marketAssertActiveComplete
    // reports it if the row is active.
    if (action == "init" && envFill && (row.*f.slot).empty()) {
      auto [id, usable] = marketEnvWallet(f.key);
      if (usable) row.*f.slot = id;
    }
  }
  return {};
}

mktStatus marketAssertActiveComplete(const marketMutationRow& row) {
  // Rows in other states may be incomplete. For an active row the checks run in a fixed order, and
  // only the first gap is reported.
  if (row.Status != "active") return {};
  auto missing = [](std::string_view field) -> mktStatus {
    return mktFieldFail("MARKET_FIELD_REQUIRED", field, std::string(field) + " is required for active market");
  };
  if (row.MarketChainBlockIDs.empty()) return missing("market_chain_block_ids");
  if (row.MarketMetaBlockID.empty()) return missing("market_meta_block_id");
  if (row.EscrowWalletID.empty()) return missing("escrow_wallet_id");
  if (row.FeeWalletID.empty()) return missing("fee_wallet_id");
  if (row.RelayStorageWalletID.empty()) return missing("relay_storage_wallet_id");
  if (row.OfficialMarketMakerWalletID.empty()) return missing("official_market_maker_wallet_id");
  // For these members having no entries counts as missing, so an empty value does not satisfy the
  // rule.
  if (row.OfficialBot.size() == 0) return missing("official_bot");
  if (row.PaymentAdapters.size() == 0) return missing("payment_adapters");
  if (row.Defaults.size() == 0) return missing("defaults");
  if (row.OfficialStrategy.size() == 0) return missing("official_strategy");
  return {};
}

std::string marketCanonicalEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Escaping the backslash along with the two separators keeps the text unambiguous: a|b=c\d
    // becomes a\|b\=c\\d.
    if (c == '\\' || c == '|' || c == '=') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Fields are written in the order given and none are sorted, so signer and checker must agree on
// the order.
std::string marketCanonicalBuild(std::string_view action, const marketSigningFields& fields) {
  std::string out = "QORv3|";
  out += action;
  for (const auto& [k, v] : fields) {
    out += '|';
    out += marketCanonicalEscape(k);
    out += '=';
    out += marketCanonicalEscape(v);
  }
  return out;
}

mktStatus marketVerifySignature(frame::App& app, const platform::Context& ctx, std::string_view signing,
                                std::string_view signature, std::string_view publicKey,
                                std::string_view walletID, std::string_view code) {
  // With the setting off, the decoding and the wallet match are skipped too, not just the
  // signature test.
  if (!frame::envBool("MARKET_REGISTRY_REQUIRE_SIGNATURE", true)) return {};
  auto sig = frame::decodeBase64URLRaw(signature);
  auto key = frame::decodeBase64URLRaw(publicKey);
  if (signature.empty() || publicKey.empty() || !sig || !key)
    return mktFail(400, code, "Signature or public key is not valid base64url");
  // Ties the key to the wallet: a valid signature made with some other key fails here, before the
  // costlier verification.
  auto derived = wallets::deriveWalletIDFromSignPublicKey(publicKey, "ML-DSA-65");
  if (!derived || *derived != walletID) return mktFail(400, code, "wallet_id does not match public key");
  traffic::mldsaVerifyItem item;
  item.Message.assign(signing.begin(), signing.end());
  item.Signature.assign(sig->begin(), sig->end());
  item.PublicKey.assign(key->begin(), key->end());
  auto res = traffic::verifyMLDSA65Batch(app, ctx, std::span<const traffic::mldsaVerifyItem>(&item, 1));
  // A failed call, a wrong result count and a false verdict all end in the same refusal.
  if (!res || res->size() != 1 || !(*res)[0]) return mktFail(400, code, "Signature verification failed");
  return {};
}

platform::Result<std::string> marketEventHash(std::string_view eventType, const Json& payload,
                                              std::string_view signature) {
  std::string text(eventType);
  text += '\n';
  // Sorted keys make the hash independent of the order in which the payload's members were
  // written.
  if (auto st = services::serviceRegistryWriteSortedJSON(text, payload); !st)
    return std::unexpected(std::move(st.error()));
  text += '\n';
  text += signature;
  return "mrev_" + services::serviceRegistryDigestB64(text);
}

std::string marketReservedBlockID(std::string_view marketID, std::string_view kind, int64_t index,
                                  bool technicalZone) {
  // The id is derived from its inputs alone, so the same market, kind and index give the same id
  // again. Lower-casing makes "QOR-USDT" and "qor-usdt" agree.
  const std::string text = "QORv3|market-registry-block|" + frame::asciiLower(marketID) + "|" +
                           std::string(kind) + "|" + std::to_string(index);
  std::string hex = platform::crypto::sha256Hex(text).substr(0, 16);
  // The zone prefix replaces the first four digits, so the length stays 16.
  if (technicalZone) return "fffc" + hex.substr(4);
  // Moves an ordinary id out of the range that marketRequireBlockID refuses: fff66d15f35ec3b2
  // becomes eff66d15f35ec3b2.
  if (hex.starts_with("fff")) hex[0] = 'e';
  return hex;
}

std::array<int64_t, 3> marketSemverParts(std::string_view text) {
  std::array<int64_t, 3> out{0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    if (start > text.size()) break;
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.size() - start : dot - start);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // A part counts only if the whole piece is a number; otherwise it stays 0. So "1.x.3" gives
    // {1, 0, 3}, and "1.2" gives {1, 2, 0}.
    if (ec == std::errc() && p == piece.data() + piece.size() && !piece.empty()) out[i] = v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int marketCompareSemver(std::string_view a, std::string_view b) {
  auto x = marketSemverParts(a);
  auto y = marketSemverParts(b);
  // The first differing part decides, compared as numbers: 1.10.0 is above 1.9.9, which a text
  // comparison would reverse.
  for (int i = 0; i < 3; ++i) {
    if (x[i] > y[i]) return 1;
    if (x[i] < y[i]) return -1;
  }
  return 0;
}

std::string marketTokenFromEnv(const std::string& key, std::string_view def) {
  std::string v(frame::trimSpace(frame::envString(key, "")));
  if (v.empty()) v = std::string(def);
  // The default goes through the same checks as the environment value. A bad value gives empty
  // text instead of falling back to the default.
  if (v.empty() || v.size() > 64) return "";
  for (char c : v) {
    if (!mktTokenChar(c)) return "";
  }
  return v;
}

}  // namespace meshd::markets
