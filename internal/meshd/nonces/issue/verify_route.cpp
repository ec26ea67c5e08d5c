/*
 * Spends a prepaid nonce for a storage server and answers the HTTP request. The handler parses the
 * payload, checks that a database pool exists, starts the deadline and settles who is calling
 * before a verifyCall runs its read or append path. Both paths look the row up, refuse or expire
 * it, compare the amounts and then delete it. The delete decides between concurrent calls, because
 * the earlier lookup locks nothing. Database failures become deferred answers that carry the
 * failing stage, while broken rules get a status and a code.
 */
#include "meshd/nonces/issue/verify_route.h"

#include <algorithm>
#include <chrono>

#include "meshd/frame/answers.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/nonces/issue/verify_caller.h"
#include "meshd/nonces/issue/verify_forward.h"
#include "meshd/nonces/issue/verify_rows.h"

namespace meshd::nonces {

namespace {

using platform::http::ResponseWriter;

using frame::unixNow;

// CreatedTS 0 stands for a row without a creation time, and such a row never expires here. The
// comparison is strict: at time 1000 the cutoff is 640, so a nonce created at 640 still passes and
// one from 639 is expired. Both the read and the append path use this limit.
bool expired(const walletNonceVerifyRecord& r) {
  return r.CreatedTS > 0 && r.CreatedTS < unixNow() - kReadNonceLifetimeSeconds;
}

// One verify: the writer, its timings and what it was asked.
struct verifyCall {
  frame::App& app;
  ResponseWriter& w;
  platform::http::Request& req;
  const Json& payload;
  frame::Instant start;
  frame::stageTimings timings;
  platform::Context ctx;
  walletNonceVerifyRequest in;
  walletNonceVerifyCaller caller;

  // Dereferences without a check, so the handler must have tested hotPool() before it calls read
  // or append.
  platform::db::Pool& pool() { return *app.hotPool(); }

  // Timings go into the header before the body is written, since HTTP headers cannot follow the
  // body. A call must end in exactly one answer, so every path returns right after answering.
  void answer(std::string_view stage, int status, const Json& body) {
    timings.finish(stage);
    timings.writeHeader(w);
    frame::writeJSON(w, status, body, start);
  }
  void deferred(std::string_view stage, std::string_view reason) {
    timings.finish(stage);
    timings.writeHeader(w);
    frame::writeMeshdDeferred(w, reason, start);
  }
  void ok(bool idempotent = false) {
    Json body = Json::obj({{"status", "ok"}});
    if (idempotent) body["idempotent"] = true;
    answer("response", 200, body);
  }
  void refuse(int status, std::string_view code, std::string_view message) {
    answer("response", status, walletNonceError(code, message));
  }

  // The nonce is held here for another storage server, or not paid yet.
  bool refusedRecord(const walletNonceVerifyRecord& r) {
    // An unset list skips this check, while a set but empty list refuses every record.
    if (caller.Servers &&
        std::find(caller.Servers->begin(), caller.Servers->end(), r.ServerID) == caller.Servers->end()) {
      refuse(403, "NO_RIGHTS", "nonce выдан для другого узла хранения");
      return true;
    }
    // The row stays in place, so the same nonce can be verified again once its billing has
    // completed.
    if (r.BillingPending) {
      refuse(409, "NONCE_NOT_PAID", "оплата nonce ещё не завершена");
      return true;
    }
    return false;
  }

  // A peer's status and body are passed on unchanged; without a peer answer the nonce counts as
  // unknown.
  void notHere() {
    auto fwd = forwardWalletNonceVerify(app, ctx, req, payload, caller.Servers);
    if (fwd.OK) return answer("peer_forward", fwd.Status, fwd.Answer);
    refuse(404, "NONCE_INVALID", "nonce_id не найден или уже использован");
  }

  // Deletes an expired nonce and answers so; false when it is not expired.
  bool expiredAnswered(const walletNonceVerifyRecord& r) {
    if (!expired(r)) return false;
    // A failed delete also returns true, because a response has been written and the caller must
    // stop.
    if (auto st = deleteWalletNonce(pool(), ctx, r.NonceID); !st) {
      deferred("db_delete_expired", "wallet_nonce_expire_delete_failed");
      return true;
    }
    timings.mark("db_delete_expired");
    refuse(404, "NONCE_EXPIRED", "nonce истёк (TTL 6 мин)");
    return true;
  }

  // The atomic attempt consumes in one statement, but an empty result does not tell why nothing
  // was taken. The slower path then looks the row up to find the reason, and may still consume it.
  void read() {
    if (frame::envBool("RELAY_NONCE_VERIFY_ATOMIC_CONSUME", true)) {
      auto taken = consumeWalletNonceReadAtomic(pool(), ctx, in.NonceID, in.BlocksCount, caller.Servers);
      if (!taken) return deferred("db_consume_atomic", "wallet_nonce_consume_failed");
      timings.mark("db_consume_atomic");
      timings.SQLCount += 1;
      if (*taken) return ok();
    }
    auto found = fetchWalletNonce(pool(), ctx, in.NonceID, "read");
    if (!found) return deferred("db_lookup", "wallet_nonce_lookup_failed");
    timings.mark("db_lookup");
    if (!*found) return notHere();
    const auto& r = **found;
    // The order matters: rights and billing are tested first, so a nonce of another server or one
    // still being billed is not deleted as expired.
    if (refusedRecord(r) || expiredAnswered(r)) return;
    // A read may use less than was paid for, yet the whole nonce is spent. With 10 blocks paid, a
    // request for 4 passes and one for 11 gets 400.
    if (r.BlocksCount < in.BlocksCount) {
      return refuse(400, "BLOCKS_COUNT_EXCEEDED",
                    "запрошено блоков " + std::to_string(in.BlocksCount) + ", оплачено " +
                        std::to_string(r.BlocksCount));
    }
    auto consumed = consumeWalletNonce(pool(), ctx, in.NonceID, caller.Servers);
    if (!consumed) return deferred("db_consume", "wallet_nonce_consume_failed");
    timings.mark("db_consume");
    // False means the row went, or stopped matching, between the lookup and the delete.
    if (*consumed) return ok();
    refuse(404, "NONCE_INVALID", "nonce уже использован");
  }

  // The commit record is looked up before the nonce, because a consumed append nonce no longer has
  // its row. This lets a repeated request get an idempotent ok instead of a 404.
  void append() {
    auto record = fetchWalletNonceConsumed(pool(), ctx, in.NonceID);
    if (!record) return deferred("consumed_lookup", "wallet_nonce_consumed_lookup_failed");
    timings.mark("consumed_lookup");
    if (*record) {
      if ((*record)->ExpiresTS >= unixNow()) {
        const std::string& stored = (*record)->CommitHash;
        // Hashes conflict only when both are present and differ beyond ASCII case: "AB12" matches
        // "ab12", and an empty one on either side matches anything.
        if (!in.CommitHash.empty() && !stored.empty() &&
            frame::asciiLower(in.CommitHash) != frame::asciiLower(stored)) {
          return refuse(409, "NONCE_ALREADY_USED", "nonce уже использован для другого commit_hash");
        }
        return ok(true);
      }
      // An outdated commit record is removed, and the request goes on as if there had been none.
      if (auto st = deleteWalletNonceConsumed(pool(), ctx, in.NonceID); !st) {
        return deferred("consumed_cleanup", "wallet_nonce_consumed_cleanup_failed");
      }
      timings.mark("consumed_cleanup");
    }
    auto found = fetchWalletNonce(pool(), ctx, in.NonceID, "append");
    if (!found) return deferred("db_lookup", "wallet_nonce_lookup_failed");
    timings.mark("db_lookup");
    if (!*found) return notHere();
    const auto& r = **found;
    if (refusedRecord(r) || expiredAnswered(r)) return;
    // Unlike a read, an append must name exactly the number of blocks paid for.
    if (r.BlocksCount != in.BlocksCount) {
      return refuse(400, "BLOCKS_COUNT_MISMATCH",
                    "block_ids=" + std::to_string(in.BlocksCount) +
                        ", nonce.blocks_count=" + std::to_string(r.BlocksCount));
    }
    // A stored size of 0 means none was recorded, so it is not compared. A stored 4096 refuses a
    // request for 4095.
    if (r.TotalBytes >= 1 && r.TotalBytes != in.TotalBytes) {
      return refuse(400, "TOTAL_BYTES_MISMATCH",
                    "total_bytes=" + std::to_string(in.TotalBytes) +
                        ", nonce.total_bytes=" + std::to_string(r.TotalBytes));
    }
    auto consumed = consumeWalletNonceAppend(pool(), ctx, in.NonceID, in.CommitHash, caller.Servers);
    if (!consumed) return deferred("db_consume", "wallet_nonce_consume_failed");
    timings.mark("db_consume");
    if (*consumed) return ok();
    refuse(404, "NONCE_INVALID", "nonce уже использован");
  }
};

}  // namespace

void handleWalletNonceVerify(frame::App& app, ResponseWriter& w, platform::http::Request& req,
                             const Json& payload, frame::Instant start) {
  verifyCall call{app, w, req, payload, start, frame::newStageTimings(start), platform::Context(), {}, {}};
  auto parsed = parseWalletNonceVerifyInput(payload);
  if (!parsed.Unsupported.empty()) return call.deferred("unsupported_detect", parsed.Unsupported);
  if (!parsed.Error.is_null()) return call.answer("parse", 400, parsed.Error);
  // This must come before any step that uses pool().
  if (!app.hotPool()) return call.deferred("config_check", "database_not_configured");
  call.timings.mark("parse");
  call.in = std::move(parsed.Request);
  // The clock starts after parsing and is shared by the caller check, the queries and the
  // forwarding.
  call.ctx = platform::Context().with_timeout(kNonceVerifyDeadline);

  // Only the storage node the nonce was bought for may consume it.
  call.caller = walletNonceVerifyCallerOf(app, call.ctx, req, walletNonceVerifyAlreadyForwarded(req));
  if (!call.caller.Refusal.empty()) {
    return call.answer(
        "caller_proof", 403,
        walletNonceError("NO_RIGHTS", "verify должен быть подписан узлом хранения: " + call.caller.Refusal));
  }
  call.timings.mark("caller_proof");
  // Any scope other than "append" is handled as a read.
  if (call.in.Scope == "append") return call.append();
  call.read();
}

void registerVerifyHandlers(frame::HandlerTable& table) {
  table.set("/wallet/nonce/verify", [](frame::App& app, ResponseWriter& w, platform::http::Request& req,
                                       const Json& payload, frame::Instant start, const frame::RouteSpec&) {
    handleWalletNonceVerify(app, w, req, payload, start);
  });
}

}  // namespace meshd::nonces
