/*
 * Holds the shared error values of the coupon and block-sign writes and turns an error into the
 * JSON answer a client sees. Code that fails returns a copy of one of these values, possibly
 * wrapped with more context; the writer then looks for the value inside the error and picks the
 * status, code and message from a table.
 */
#include "meshd/zk/routes/mutation_errors.h"

#include "platform/json/value.h"

namespace meshd::zk {

namespace {

using platform::Error;
using platform::ErrorCode;
using platform::json::Json;

}  // namespace

// Like the other errors here, built on the first call and kept for the life of the program, so the
// reference stays valid and the mapping table below can hold it.
const Error& zkCouponDuplicateError() {
  static const Error e(ErrorCode::AlreadyExists, "zk coupon public key already exists");
  return e;
}
const Error& zkCouponNotFoundError() {
  static const Error e(ErrorCode::NotFound, "zk coupon not found");
  return e;
}
const Error& zkCouponExpiredError() {
  static const Error e(ErrorCode::InvalidArgument, "zk coupon expired");
  return e;
}
const Error& zkSignatureInvalidError() {
  static const Error e(ErrorCode::InvalidArgument, "zk signature invalid");
  return e;
}
const Error& zkCouponIDExhaustedError() {
  static const Error e(ErrorCode::Unavailable, "zk coupon id generation exhausted");
  return e;
}
const Error& zkMutationsNeedDatabaseError() {
  static const Error e(ErrorCode::Unavailable, "database is required for zk mutations");
  return e;
}

void writeZKError(platform::http::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                  frame::Instant start) {
  frame::writeJSON(w, status,
                   Json::obj({{"ok", false},
                              {"error", Json::obj({{"code", std::string(code)}, {"message", std::string(message)}})}}),
                   start);
}

void writeZKMutationError(platform::http::ResponseWriter& w, const Error& err, frame::Instant start) {
  struct mapping {
    const Error& sentinel;
    int status;
    std::string_view code;
    std::string_view message;  // empty: the error's own text
  };
  const mapping table[] = {
      {zkCouponDuplicateError(), 409, "ZK_COUPON_DUPLICATE", "ZK-купон с таким публичным ключом уже существует"},
      {zkCouponNotFoundError(), 404, "ZK_COUPON_NOT_FOUND", "ZK-купон не найден"},
      {zkCouponExpiredError(), 403, "ZK_COUPON_EXPIRED", "ZK-купон истек"},
      {zkSignatureInvalidError(), 403, "ZK_SIGNATURE_INVALID", "Неверная подпись блоков"},
      {zkCouponIDExhaustedError(), 503, "ZK_COUPON_ID_UNAVAILABLE", ""},
  };
  for (const auto& m : table) {
    // Matching goes through the wrap chain, so context added on the way up does not change the
    // answer. The first matching row wins.
    if (!platform::wraps(err, m.sentinel)) continue;
    writeZKError(w, m.status, m.code, m.message.empty() ? err.message() : std::string(m.message), start);
    return;
  }
  // Errors without a row, such as database failures or zkMutationsNeedDatabaseError, end here and
  // show their own text.
  writeZKError(w, 503, "ZK_MUTATION_FAILED", err.message(), start);
}

}  // namespace meshd::zk
