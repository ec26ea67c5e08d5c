// The error text every block route shares, {"code","message","details":{}},
// and the answers made of it.
#pragma once

#include <string>
#include <string_view>

#include "meshd/frame/answers.h"
#include "meshd/frame/stage_timings.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::blocks {

using platform::json::Json;

inline constexpr std::string_view kBatchItemNotObject = "Элемент batch должен быть объектом";

// The compact JSON text with "code", "message" and "details" (always {}) in
// this order.
std::string apiErrorString(std::string_view code, std::string_view message);

// "SIGNATURE_INVALID" in the error text.
std::string signatureInvalid();

// The item's value at key as legacy text, spaces trimmed.
std::string looseText(const Json& item, std::string_view key);

// The text as a non-empty JSON object, else {"error": text}.
Json blockErrorBody(std::string_view errorText);
// The "code" of the error text; empty when it has none.
std::string blockErrorCode(std::string_view errorText);

// Answers the error text with the status the route gives its code.
void writeBlockError(platform::http::ResponseWriter& w, int status, std::string_view errorText,
                     frame::Instant start);

// Finishes the timings at the stage and answers the frame's deferred error
// with the reason.
void writeBlockDeferred(platform::http::ResponseWriter& w, frame::stageTimings& timings,
                        std::string_view stage, std::string_view reason, frame::Instant start);

// The normalized 16 lower-case hex digits form.
bool isBlockID(std::string_view id);

// An item's id: its "id" when the key is present (null included), else the
// index as decimal text.
Json blockItemID(const Json& item, size_t index);

}  // namespace meshd::blocks
