/*
 * Screens decoded payloads of block, transfer and nonce routes for malformed fields and answers a
 * bad one with a 400 that names the reason. The field rules share one convention: an empty string
 * means pass or absent, anything else is the reason, and the first reason ends the check.
 * rejectEarlyRoutePayload asks the negative cache first, runs the checks on a miss, then counts,
 * stores and writes the refusal. A transfer whose signing time is merely past is let through
 * there; rejectEarlyWindowLeftToRoute can give that refusal afterwards, judged at the dispatch
 * time its caller passes in.
 */
#include "meshd/traffic/early_reject.h"

#include <algorithm>
#include <initializer_list>

#include "meshd/frame/amounts.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/admission.h"
#include "meshd/traffic/traffic.h"

namespace meshd::traffic {

namespace http = platform::http;
using frame::App;
using platform::json::Json;

namespace {

// Five seconds either way. timestampRule accepts a difference of exactly this size and
// signingTimeOnlyPast needs more than it, so the two agree at the edge.
constexpr int64_t kTimestampWindowMicros = 5'000'000;

// Plain ASCII ranges do not depend on the locale, and the bytes of non-ASCII UTF-8 letters fail
// them.
bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The trimmed legacy text of a field; "" when it is missing or null.
std::string fieldText(const Json& payload, std::string_view key) {
  const Json* v = payload.find(key);
  if (!v) return {};
  return std::string(frame::trimSpace(frame::valueToLegacyString(*v)));
}

std::string formatReason(std::string_view field) {
  std::string r(field);
  r += "_format";
  return r;
}

// Wallet ids are exactly 32 ASCII letters and digits.
std::string walletIDRule(const Json& payload, std::string_view field) {
  std::string t = fieldText(payload, field);
  // Absence is not a format error: a missing, null or blank id passes here.
  if (t.empty()) return {};
  if (t.size() == 32 && std::all_of(t.begin(), t.end(), isAlnum)) return {};
  return formatReason(field);
}

// Length is counted in bytes, 4 and 128 included: "ab:1" passes, "ab1" is too short and "a b1"
// fails on the space.
bool identifierShape(std::string_view t) {
  if (t.size() < 4 || t.size() > 128) return false;
  return std::all_of(t.begin(), t.end(),
                     [](char c) { return isAlnum(c) || c == '_' || c == '.' || c == ':' || c == '-'; });
}

// Nonce and block ids; the reason is named after the kind of id, not the field.
std::string identifierText(std::string_view t, std::string_view reason) {
  if (t.empty() || identifierShape(t)) return {};
  return std::string(reason);
}

// Signatures and keys arrive as base64url without padding or as hex (0x or
// not); both fit this alphabet, standard base64 does not.
std::string transportRule(const Json& payload, std::string_view field) {
  std::string t = fieldText(payload, field);
  if (t.empty()) return {};
  // Only the alphabet is tested and nothing is decoded. "0xAB" passes because x is a letter;
  // "ab+/" fails on its last two characters.
  bool ok = std::all_of(t.begin(), t.end(), [](char c) { return isAlnum(c) || c == '-' || c == '_'; });
  return ok ? std::string() : formatReason(field);
}

std::string amountRule(const Json& payload) {
  std::string t = fieldText(payload, "amount");
  // Only the success of the conversion matters here; the converted units are dropped.
  if (t.empty() || frame::decimal9ToUnitsString(t)) return {};
  return "amount_format";
}

std::string unitsRule(const Json& payload) {
  std::string t = fieldText(payload, "amount_units");
  if (t.empty()) return {};
  // Works on the text, so a long run of digits cannot overflow. "007" passes, "000" fails for want
  // of a non-zero digit, and "-5" fails on the sign.
  bool digits = std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool positive = std::any_of(t.begin(), t.end(), [](char c) { return c != '0'; });
  return digits && positive ? std::string() : "amount_units_format";
}

std::string timestampRule(const Json& payload, int64_t nowUnixMicros) {
  // The first spelling wins whenever it is present, even as null.
  const Json* v = payload.find("microtimestamputc");
  if (!v) v = payload.find("microtimestamp_utc");
  if (!v) return {};
  // A blank value passes like a missing one. As the first spelling has already won, a null there
  // passes even when the second spelling holds a time.
  if (frame::trimSpace(frame::valueToLegacyString(*v)).empty()) return {};
  // With now at 1'000'000'000, a time of 1'005'000'000 is accepted and 1'005'000'001 refused. Text
  // that gives no number, zero and negative values are refused too.
  auto ts = frame::numericInt64(*v);
  // Both are positive here, so the difference cannot overflow.
  if (ts && *ts > 0 && *ts - nowUnixMicros <= kTimestampWindowMicros &&
      nowUnixMicros - *ts <= kTimestampWindowMicros)
    return {};
  // The reason uses the first spelling whichever field held the time, and windowLeftToRoute
  // compares against this exact text, so both must change together.
  return "microtimestamputc_window";
}

// The block-count rule of the nonce reads: blank or "0" is one block, else an
// integer from 1 to READ_MAX_BLOCKS (default 64).
std::string blocksCountRule(const Json& payload) {
  const Json* v = payload.find("blocks_count");
  if (!v) return {};
  std::string t(frame::trimSpace(frame::valueToLegacyString(*v)));
  // Zero has to be let through before the range test below, which would refuse it. With the
  // default limit, 64 passes and 65 does not.
  if (t.empty() || t == "0") return {};
  auto n = frame::numericInt64(*v);
  const int64_t maxBlocks = frame::envPositiveInt("READ_MAX_BLOCKS", 64);
  if (n && *n >= 1 && *n <= maxBlocks) return {};
  return "wallet_nonce_read_blocks_count_validation_failed";
}

std::string memoRule(const Json& payload) {
  const Json* v = payload.find("memo");
  if (v && frame::valueToLegacyString(*v).find('|') != std::string::npos) return "memo_format";
  return {};
}

// The order of the list decides which reason is reported: if both sender and receiver are
// malformed, the one listed first is named.
std::string firstWalletIDFailure(const Json& payload, std::initializer_list<std::string_view> fields) {
  for (auto f : fields)
    if (auto r = walletIDRule(payload, f); !r.empty()) return r;
  return {};
}

std::string firstTransportFailure(const Json& payload, std::initializer_list<std::string_view> fields) {
  for (auto f : fields)
    if (auto r = transportRule(payload, f); !r.empty()) return r;
  return {};
}

// Items of a list field, in order, until the first one that is not a dictionary.
template <class Check>
std::string batchField(const Json& payload, std::string_view field, Check check) {
  const Json* list = payload.find(field);
  if (!list || !list->is_array()) return {};
  for (const Json& item : list->as_array()) {
    // A non-dictionary item ends the scan without a reason, so in [good, 7, bad] the third item is
    // not examined.
    if (!item.is_object()) return {};
    if (auto r = check(item); !r.empty()) return r;
  }
  return {};
}

// Wall-clock time, because it is compared with times sent in payloads; cache expiry runs on the
// steady clock instead.
int64_t unixMicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- checks -----------------------------------------------------------------------

std::string earlyRejectWalletTransfer(const Json& payload, int64_t nowUnixMicros) {
  if (auto r = firstWalletIDFailure(
          payload, {"from_wallet_id", "sender", "wallet_id", "to_wallet_id", "receiver", "target_wallet_id"});
      !r.empty())
    return r;
  if (auto r = amountRule(payload); !r.empty()) return r;
  if (auto r = unitsRule(payload); !r.empty()) return r;
  // Ids and amounts have passed by this point, but the signature fields come after it, so a window
  // reason says nothing about them.
  if (auto r = timestampRule(payload, nowUnixMicros); !r.empty()) return r;
  return firstTransportFailure(
      payload, {"signature", "sign", "wallet_signature", "transfer_signature", "delegate_pubkey"});
}

std::string earlyRejectNonceItem(const Json& payload, int64_t nowUnixMicros) {
  if (auto r = firstWalletIDFailure(payload, {"wallet_id", "server_wallet_id", "relay_wallet_id"});
      !r.empty())
    return r;
  if (auto r = identifierText(fieldText(payload, "nonce_id"), "nonce_id_format"); !r.empty()) return r;
  if (auto r = timestampRule(payload, nowUnixMicros); !r.empty()) return r;
  if (auto r = firstTransportFailure(payload, {"sign", "sign_relay", "signature", "delegate_pubkey"});
      !r.empty())
    return r;
  if (auto r = blocksCountRule(payload); !r.empty()) return r;
  if (auto r = amountRule(payload); !r.empty()) return r;
  return memoRule(payload);
}

// Needs no clock, so batchField can take it directly as its check, where the timed checks need a
// lambda that carries the time.
std::string earlyRejectBlockValidate(const Json& payload) {
  if (auto r = identifierText(fieldText(payload, "block_id"), "block_id_format"); !r.empty()) return r;
  if (auto r = identifierText(fieldText(payload, "nonce_id"), "nonce_id_format"); !r.empty()) return r;
  return transportRule(payload, "signature");
}

std::string earlyRejectNonceVerify(const Json& payload) {
  if (auto r = identifierText(fieldText(payload, "nonce_id"), "nonce_id_format"); !r.empty()) return r;
  if (const Json* ids = payload.find("block_ids"); ids && ids->is_array()) {
    for (const Json& id : ids->as_array()) {
      // Items may be of any JSON type, since their legacy text is what gets tested; a blank one
      // passes.
      std::string t(frame::trimSpace(frame::valueToLegacyString(id)));
      if (auto r = identifierText(t, "block_id_format"); !r.empty()) return r;
    }
  }
  std::string hash = fieldText(payload, "commit_hash");
  // Exactly 64 hex digits of either case. A 0x prefix fails, both on the length and on the x.
  if (hash.empty() || (hash.size() == 64 && std::all_of(hash.begin(), hash.end(), isHex))) return {};
  return "commit_hash_format";
}

std::string earlyRejectReason(std::string_view route, const Json& payload, int64_t now) {
  // Both lambdas capture one time, so every item of a batch is judged against the same instant.
  auto nonceItem = [now](const Json& p) { return earlyRejectNonceItem(p, now); };
  auto transfer = [now](const Json& p) { return earlyRejectWalletTransfer(p, now); };
  if (route == "/block/validate") return earlyRejectBlockValidate(payload);
  if (route == "/wallet/transfer") return transfer(payload);
  // These two batch routes are checked as a single item at the top level of the payload, unlike
  // the /batch/ routes below, whose items sit in a list.
  if (route == "/wallet/nonce/read" || route == "/wallet/nonce/write" || route == "/wallet/nonce/append" ||
      route == "/wallet/nonce/read/batch" || route == "/wallet/nonce/append/batch")
    return nonceItem(payload);
  if (route == "/wallet/nonce/verify") return earlyRejectNonceVerify(payload);
  if (route == "/batch/block/validate") return batchField(payload, "items", earlyRejectBlockValidate);
  if (route == "/batch/wallet/nonce/read" || route == "/batch/wallet/nonce/write")
    return batchField(payload, "items", nonceItem);
  if (route == "/wallet/transfer/multiple") return batchField(payload, "transfers", transfer);
  return {};
}

std::string earlyRejectReason(std::string_view route, const Json& payload) {
  return earlyRejectReason(route, payload, unixMicrosNow());
}

namespace {

// The routes earlyRejectReason checks: only their requests can ever be stored
// in the negative cache, so only theirs need the request hash.
bool earlyRejectChecksRoute(std::string_view route) {
  // Must list the same routes as earlyRejectReason. One added only there would be turned away by
  // rejectEarlyRoutePayload before its checks could run.
  static constexpr std::string_view kChecked[] = {
      "/block/validate",          "/wallet/transfer",           "/wallet/nonce/read",
      "/wallet/nonce/write",      "/wallet/nonce/append",       "/wallet/nonce/read/batch",
      "/wallet/nonce/append/batch", "/wallet/nonce/verify",     "/batch/block/validate",
      "/batch/wallet/nonce/read", "/batch/wallet/nonce/write",  "/wallet/transfer/multiple",
  };
  return std::find(std::begin(kChecked), std::end(kChecked), route) != std::end(kChecked);
}

// The transfer routes answer a resend of an applied transfer with its first
// answer even after the signing window, and only the route can look that up:
// a signing time that is merely past is left to it, and the route refuses it
// with this same answer when nothing was applied.
bool signingTimeOnlyPast(const Json& payload, int64_t nowUnixMicros) {
  // Has to pick the field by the same precedence as timestampRule, or it would judge a different
  // time from the one that was refused.
  const Json* v = payload.find("microtimestamputc");
  if (!v) v = payload.find("microtimestamp_utc");
  if (!v) return false;
  auto ts = frame::numericInt64(*v);
  // A time 6 seconds old gives true; one 6 seconds ahead gives a negative difference and false, so
  // it is still refused early.
  return ts && *ts > 0 && nowUnixMicros - *ts > kTimestampWindowMicros;
}

bool windowLeftToRoute(std::string_view route, std::string_view reason, const Json& payload,
                       int64_t nowUnixMicros) {
  if (reason != "microtimestamputc_window") return false;
  if (route == "/wallet/transfer") return signingTimeOnlyPast(payload, nowUnixMicros);
  if (route != "/wallet/transfer/multiple") return false;
  // The item the reason came from, as batchField finds it.
  const Json* list = payload.find("transfers");
  if (!list || !list->is_array()) return false;
  for (const Json& item : list->as_array()) {
    if (!item.is_object()) return false;
    // The first failing item is the one whose reason batchField returned, provided the time is the
    // same as in that run. Items after it play no part in the decision.
    if (!earlyRejectWalletTransfer(item, nowUnixMicros).empty()) return signingTimeOnlyPast(item, nowUnixMicros);
  }
  return false;
}

}  // namespace

// --- negative cache -------------------------------------------------------------

int64_t negativeCacheTTLms() {
  // Milliseconds. Zero or less makes NegativeCache::set store nothing.
  return frame::envInt("RELAY_NEGATIVE_CACHE_TTL_MS", 250);
}

std::optional<NegativeEntry> NegativeCache::get(std::string_view key, Instant now) {
  // An empty key means no lookup, so it counts as neither a hit nor a miss.
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it != items_.end()) {
    // An entry expiring exactly now is already stale, as in pruneLocked. It is erased on the spot
    // and the lookup counts as a miss.
    if (it->second.expiresAt > now) {
      hits.fetch_add(1, std::memory_order_relaxed);
      // Returned as a copy, so the caller can use it after the lock is released and the entry is
      // gone.
      return it->second;
    }
    items_.erase(it);
  }
  misses.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

void NegativeCache::set(std::string_view key, std::string_view reason, int status, Instant now) {
  if (key.empty() || !frame::envBool("RELAY_NEGATIVE_CACHE_ENABLED", true)) return;
  const int64_t ttl = negativeCacheTTLms();
  if (ttl <= 0) return;
  NegativeEntry e{std::string(reason), status, now + std::chrono::milliseconds(ttl)};
  std::lock_guard lock(mu_);
  // Pruning comes before the insert, so the map can reach kPruneAbove + 1 entries until the next
  // set.
  if (items_.size() > kPruneAbove) pruneLocked(now);
  auto it = items_.find(key);
  if (it == items_.end()) {
    items_.emplace(std::string(key), std::move(e));
  } else {
    // Storing a known key again replaces its reason and status and starts a new lifetime.
    it->second = std::move(e);
  }
  sets.fetch_add(1, std::memory_order_relaxed);
}

// The caller must hold mu_. Expired entries go first; if too many live ones remain, they are
// dropped in the map's iteration order, not by age, down to kPruneTo.
void NegativeCache::pruneLocked(Instant now) {
  std::erase_if(items_, [now](const auto& kv) { return kv.second.expiresAt <= now; });
  if (items_.size() <= kPruneAbove) return;
  for (auto it = items_.begin(); it != items_.end() && items_.size() > kPruneTo;) it = items_.erase(it);
}

std::size_t NegativeCache::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

Json NegativeCache::snapshot() const {
  // Each counter is read once so that hit_rate agrees with the hits and misses reported beside it:
  // 3 hits and 1 miss give 0.75, and no lookups give 0.0 instead of a division by zero.
  const uint64_t h = hits.load(), m = misses.load();
  const double rate = h + m == 0 ? 0.0 : static_cast<double>(h) / static_cast<double>(h + m);
  return Json::obj({{"enabled", frame::envBool("RELAY_NEGATIVE_CACHE_ENABLED", true)},
                    {"ttl_ms", negativeCacheTTLms()},
                    {"size", static_cast<uint64_t>(size())},
                    {"hits", h},
                    {"misses", m},
                    {"sets", sets.load()},
                    {"hit_rate", rate}});
}

// --- the dispatcher step ------------------------------------------------------------

void writeEarlyReject(http::ResponseWriter& w, int status, std::string_view reason, Instant start) {
  std::string header = "early_reject:";
  header += reason;
  w.headers().set("X-Meshd-Overload-Reason", header);
  frame::writeJSON(w, status,
                   Json::obj({{"ok", false},
                              {"error", Json::obj({{"code", "INVALID_REQUEST"},
                                                   {"message", "Неверные параметры запроса."},
                                                   {"reason", reason}})}}),
                   start);
}

namespace {

void refuseEarly(AdmissionShield& shield, http::ResponseWriter& w, const std::string& key,
                 const std::string& reason, Instant now, Instant start) {
  shield.pq.skippedEarlyReject.fetch_add(1, std::memory_order_relaxed);
  shield.reasons.add("early_" + reason);
  // Stores the status along with the reason, so a repeat within the lifetime gets the same answer
  // without running the checks.
  shield.negative.set(key, reason, 400, now);
  writeEarlyReject(w, 400, reason, start);
}

}  // namespace

// True means the response has been written and the request must go no further; false means nothing
// was written.
bool rejectEarlyRoutePayload(App& app, http::ResponseWriter& w, std::string_view rowPath, const Json& payload,
                             Instant start) {
  AdmissionShield* shield = admissionShield(app);
  if (!shield || !frame::envBool("RELAY_EARLY_REJECT_ENABLED", true)) return false;
  if (!earlyRejectChecksRoute(rowPath)) {
    // Nothing of this route is ever stored, so its lookup is a miss; a payload
    // decoded from a request always serialises, so it would have had a key.
    if (frame::envBool("RELAY_NEGATIVE_CACHE_ENABLED", true))
      shield->negative.misses.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const std::string key = admissionRequestHash(rowPath, payload);
  // The steady clock keeps entry lifetimes unaffected by changes to the system time.
  const Instant now = std::chrono::steady_clock::now();
  if (frame::envBool("RELAY_NEGATIVE_CACHE_ENABLED", true)) {
    // A hit does not store the entry again, so repeats cannot prolong its life, and it adds
    // nothing to shield->reasons.
    if (auto hit = shield->negative.get(key, now)) {
      shield->pq.skippedEarlyReject.fetch_add(1, std::memory_order_relaxed);
      // Matches by substring, so wallet_signature_format counts as well as signature_format.
      if (hit->reason.find("signature") != std::string::npos)
        shield->pq.negativeSigHits.fetch_add(1, std::memory_order_relaxed);
      writeEarlyReject(w, hit->status, hit->reason, start);
      return true;
    }
  }
  // One reading serves both calls below. With two, a time at the edge of the window could be
  // judged differently by each.
  const int64_t nowMicros = unixMicrosNow();
  std::string reason = earlyRejectReason(rowPath, payload, nowMicros);
  // A request left to the route is not stored either; a cached refusal would answer its resend
  // before the route could look up the first answer.
  if (reason.empty() || windowLeftToRoute(rowPath, reason, payload, nowMicros)) return false;
  refuseEarly(*shield, w, key, reason, now, start);
  return true;
}

bool rejectEarlyWindowLeftToRoute(App& app, http::ResponseWriter& w, std::string_view rowPath,
                                  const Json& payload, Instant start, int64_t dispatchedUnixMicros) {
  AdmissionShield* shield = admissionShield(app);
  if (!shield || !frame::envBool("RELAY_EARLY_REJECT_ENABLED", true)) return false;
  // Repeats the check at the dispatch time, not the current one. A fresh reading could turn a time
  // that was inside the window at dispatch into a past one.
  std::string reason = earlyRejectReason(rowPath, payload, dispatchedUnixMicros);
  // Handles just the case held back earlier; an empty reason or any other reason returns false
  // with nothing written.
  if (!windowLeftToRoute(rowPath, reason, payload, dispatchedUnixMicros)) return false;
  // This refusal does enter the cache, so an identical request within the lifetime is refused by
  // rejectEarlyRoutePayload without reaching the route.
  refuseEarly(*shield, w, admissionRequestHash(rowPath, payload), reason, std::chrono::steady_clock::now(),
              start);
  return true;
}

}  // namespace meshd::traffic
