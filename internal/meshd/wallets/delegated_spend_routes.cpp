// POST /wallet/dsr/create, POST /wallet/dsr/update-status and GET /wallet/dsr/list.
#include <chrono>

#include "meshd/frame/answers.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/wallets/delegated_spend_rules.h"
#include "meshd/wallets/wallet_id.h"

namespace meshd::wallets {

using platform::json::Json;
using namespace std::chrono_literals;

namespace {

// The signature check and the database work of one mutation share a single context, so time spent
// on verifying is taken from what the transaction has left.
constexpr auto kMutationDeadline = 5s;
constexpr auto kListDeadline = 1200ms;

// Mutation failures are flat, with ok, code and error at the top level. The list route nests code
// and message under error instead, so clients cannot read both with the same code.
void writeDSRFailure(platform::http::ResponseWriter& w, int status, std::string_view code,
                     std::string_view message, frame::Instant start) {
  frame::writeJSON(w, status, Json::obj({{"ok", false}, {"code", code}, {"error", message}}), start);
}

// Wall-clock time is needed because the value is compared with the created time a client signed
// and is stored as the rule's updated time.
int64_t unixMicroNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Finds the answer by the sentinel an error wraps, so context added with wrap() on the way up does
// not change what the client gets.
void writeWalletDSRMutationError(platform::http::ResponseWriter& w, const platform::Error& err,
                                 frame::Instant start) {
  // The rows hold references to the sentinels, which have static storage duration, so the table
  // can be rebuilt on each call without copying errors.
  struct Answer {
    const platform::Error& sentinel;
    int status;
    std::string_view code;
    std::string_view message;
  } const answers[] = {
      {ErrWalletDSRDatabaseRequired(), 503, "DATABASE_NOT_CONFIGURED",
       "database is required for wallet dsr mutations"},
      {ErrWalletNotFound(), 404, "DSR_WALLET_NOT_FOUND", "Кошелёк не найден или не имеет sign_public_key"},
      {ErrWalletDSRSignatureInvalid(), 403, "DSR_SIGNATURE_INVALID", "Подпись неверна"},
      {ErrWalletDSRRuleNotFound(), 404, "DSR_RULE_NOT_FOUND", "DSR-правило не найдено"},
      {ErrWalletDSRCreatedStale(), 400, "DSR_INVALID_REQUEST",
       "created должен отличаться от времени узла не более чем на 5 минут"},
      {ErrWalletDSRCreationReused(), 409, "DSR_CREATION_REUSED",
       "Подпись создания DSR-правила уже использована"},
      {ErrWalletDSRRuleRevoked(), 409, "DSR_RULE_REVOKED", "DSR-правило отозвано"},
      {ErrWalletDSRStatusStale(), 409, "DSR_STATUS_STALE",
       "updated должен быть позже последнего изменения правила"},
      {ErrWalletDSRRuleExists(), 409, "DSR_RULE_EXISTS",
       "Для этого ключа уже есть DSR-правило с другими правами"},
  };
  for (const auto& a : answers) {
    if (platform::wraps(err, a.sentinel)) return writeDSRFailure(w, a.status, a.code, a.message, start);
  }
  // Whatever matches no sentinel, such as a failed query, lock or commit, is answered as 503 with
  // the error's own text.
  writeDSRFailure(w, 503, "DSR_MUTATION_FAILED", err.message(), start);
}

// The order of steps is binding: verifyWalletDSRCreation may narrow the grants held in the input,
// and createWalletDSRRule must store the narrowed ones. Repeating an identical request while the
// rule is still active or paused answers 200 with the same id.
void handleWalletDSRCreate(frame::App& app, platform::http::ResponseWriter& w, const Json& body,
                           frame::Instant start) {
  auto in = parseWalletDSRCreateInput(body);
  if (!in) return writeDSRFailure(w, in.error().Status, "DSR_INVALID_REQUEST", in.error().Message, start);
  // Input is judged first, so a malformed request gets its 400 even when no database is
  // configured.
  if (!app.hotPool()) return writeWalletDSRMutationError(w, ErrWalletDSRDatabaseRequired(), start);
  const auto ctx = platform::Context().with_timeout(kMutationDeadline);
  auto legacy = verifyWalletDSRCreation(app, ctx, *in);
  if (!legacy) return writeWalletDSRMutationError(w, legacy.error(), start);
  auto id = createWalletDSRRule(app, ctx, *in, unixMicroNow());
  if (!id) return writeWalletDSRMutationError(w, id.error(), start);
  Json answer = Json::obj({{"status", "ok"}, {"dsr_id", *id}});
  // The earlier test of legacy only looked for an error; this reads the value, which is false when
  // the full text was signed.
  if (*legacy) {
    // The old creation text names no grant, so none was taken from the request.
    answer["creation_message"] = "legacy";
    answer["grants_narrowed"] = true;
    // Mirrors what narrowWalletDSRGrants leaves behind: three false flags, its transfer scope and
    // an empty list.
    answer["granted"] = Json::obj({{"can_read", false},
                                   {"can_write", false},
                                   {"can_transfer", false},
                                   {"transfer_scope", in->TransferScope},
                                   {"allowed_wallets", Json::array()}});
  }
  frame::writeJSON(w, 200, answer, start);
}

// The signature is checked over the parsed input, not the raw body. The status is already trimmed
// and lower-cased by then, so a client sending " Paused" must have signed paused.
void handleWalletDSRUpdateStatus(frame::App& app, platform::http::ResponseWriter& w, const Json& body,
                                 frame::Instant start) {
  auto in = parseWalletDSRUpdateStatusInput(body);
  if (!in) return writeDSRFailure(w, in.error().Status, "DSR_INVALID_REQUEST", in.error().Message, start);
  if (!app.hotPool()) return writeWalletDSRMutationError(w, ErrWalletDSRDatabaseRequired(), start);
  const auto ctx = platform::Context().with_timeout(kMutationDeadline);
  if (auto st = verifyWalletDSROwnerSignature(app, ctx, in->WalletID,
                                              canonicalWalletDSRUpdateStatusMessage(*in), in->Signature);
      !st) {
    return writeWalletDSRMutationError(w, st.error(), start);
  }
  // The stored rule is looked at only once the signature holds, so a wrongly signed request does
  // not learn whether the rule exists or is revoked.
  if (auto st = updateWalletDSRStatus(app, ctx, *in); !st)
    return writeWalletDSRMutationError(w, st.error(), start);
  frame::writeJSON(w, 200, Json::obj({{"status", "ok"}}), start);
}

// The status filter is optional, and leaving it out lists the wallet's rules in every status.
void handleWalletDSRList(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                         frame::Instant start) {
  const std::string walletID = frame::firstPayloadString(payload, {"wallet_id"});
  if (walletID.empty())
    return frame::writeJSON(w, 400, Json::obj({{"error", "wallet_id обязателен"}}), start);
  if (!isWalletID(walletID)) {
    return frame::writeJSON(
        w, 400, Json::obj({{"error", "wallet_id должен содержать 32 латинских букв или цифр"}}), start);
  }
  auto failure = [&](std::string_view code, std::string_view message) {
    frame::writeJSON(w, 503, Json::obj({{"error", Json::obj({{"code", code}, {"message", message}})}}),
                     start);
  };
  if (!app.hotPool()) return failure("DATABASE_NOT_CONFIGURED", "database is required for wallet dsr list");
  auto rules = walletDSRRulesByWallet(app, platform::Context().with_timeout(kListDeadline), walletID,
                                      frame::firstPayloadString(payload, {"status"}));
  if (!rules) return failure("WALLET_DSR_LIST_FAILED", rules.error().message());
  // Starting from an empty array makes a wallet without rules answer with [], not null.
  Json list = Json::array();
  for (auto& r : *rules) list.push_back(std::move(r));
  frame::writeJSON(w, 200, Json::obj({{"rules", std::move(list)}}), start);
}

void registerWalletDSRHandlers(frame::HandlerTable& table) {
  // Adapts the four-argument handlers to the table's signature by dropping the request and the
  // route spec. The inner lambda must capture handler by value, because bind's parameter is gone
  // by the time a request arrives.
  auto bind = [&](std::string_view path, void (*handler)(frame::App&, platform::http::ResponseWriter&,
                                                         const Json&, frame::Instant)) {
    table.set(path, [handler](frame::App& app, platform::http::ResponseWriter& w, platform::http::Request&,
                              const Json& payload, frame::Instant start,
                              const frame::RouteSpec&) { handler(app, w, payload, start); });
  };
  bind("/wallet/dsr/create", handleWalletDSRCreate);
  bind("/wallet/dsr/update-status", handleWalletDSRUpdateStatus);
  bind("/wallet/dsr/list", handleWalletDSRList);
}

}  // namespace meshd::wallets
