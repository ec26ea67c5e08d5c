// ZK coupons: creation from an ML-DSA-65 public key and the public read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/db/tx.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::zk {

using Json = platform::json::Json;

// POST /zk/coupon/create.
void handleZKCouponCreate(frame::App& app, platform::http::ResponseWriter& w, const Json& payload,
                          frame::Instant start);
// GET /zk/coupon/<id> and /zk/coupon/<id>/balance.
void handleZKCouponRead(frame::App& app, platform::http::ResponseWriter& w, const platform::http::Request& req,
                        frame::Instant start);

// Creates the coupon in one transaction with its sync event; the answer
// dictionary, or the duplicate, id-exhaustion or database error.
platform::Result<Json> zkCreateCoupon(frame::App& app, const platform::Context& ctx, std::string_view publicKey,
                                      std::string_view algorithm, std::string_view cryptoProfile);

// An id no coupon has yet, tested inside the transaction (at most 100 draws).
platform::Result<std::string> generateUniqueZKCouponID(const platform::Context& ctx, platform::db::Tx& tx);

// The coupon's public dictionary; nothing when it (or its table) does not exist.
platform::Result<std::optional<Json>> zkCoupon(frame::App& app, const platform::Context& ctx, std::string_view zkID);

// A coupon id as the read routes take it from their path: 4 to 64 of A-Z,
// a-z, 0-9, "_" and "-".
bool readableCouponID(std::string_view id);

// Unix seconds of a database timestamp text as a JSON integer, null when unreadable.
Json dbTimestampUnix(std::string_view text);

}  // namespace meshd::zk
