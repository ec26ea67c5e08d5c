// The errors of the coupon and block-sign writes and their one answer.
#pragma once

#include "meshd/frame/answers.h"
#include "platform/error.h"
#include "platform/http/response_writer.h"

namespace meshd::zk {

const platform::Error& zkCouponDuplicateError();      // "zk coupon public key already exists"
const platform::Error& zkCouponNotFoundError();       // "zk coupon not found"
const platform::Error& zkCouponExpiredError();        // "zk coupon expired"
const platform::Error& zkSignatureInvalidError();     // "zk signature invalid"
const platform::Error& zkCouponIDExhaustedError();    // "zk coupon id generation exhausted"
const platform::Error& zkMutationsNeedDatabaseError();  // "database is required for zk mutations"

// 409 ZK_COUPON_DUPLICATE, 404 ZK_COUPON_NOT_FOUND, 403 ZK_COUPON_EXPIRED,
// 403 ZK_SIGNATURE_INVALID, 503 ZK_COUPON_ID_UNAVAILABLE, else 503
// ZK_MUTATION_FAILED with the error's text; each {"ok": false, "error": {code, message}}.
void writeZKMutationError(platform::http::ResponseWriter& w, const platform::Error& err, frame::Instant start);

// {"ok": false, "error": {"code", "message"}} with the status.
void writeZKError(platform::http::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                  frame::Instant start);

}  // namespace meshd::zk
