/*
 * Builds the error text that block routes hand around as a string and turns it back into HTTP
 * answers. Text is parsed again when the answer is written, so a plain sentence works as well as
 * coded JSON: it is sent as {"error": text} and yields an empty code. The helpers for item ids and
 * loose fields keep parsing alike across routes.
 */
#include "meshd/blocks/block_errors.h"

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::blocks {

std::string apiErrorString(std::string_view code, std::string_view message) {
  std::string out = "{\"code\":";
  platform::json::append_quoted(out, code);
  out += ",\"message\":";
  platform::json::append_quoted(out, message);
  out += ",\"details\":{}}";
  return out;
}

std::string signatureInvalid() {
  return apiErrorString("SIGNATURE_INVALID", "Подпись неверна");
}

std::string looseText(const Json& item, std::string_view key) {
  return std::string(frame::trimSpace(frame::valueToLegacyString(frame::member(item, key))));
}

Json blockErrorBody(std::string_view errorText) {
  auto parsed = platform::json::parse(errorText);
  // An empty object or a non-object such as 12 is valid JSON but falls through, so it is wrapped
  // under "error" as text.
  if (parsed && parsed->is_object() && parsed->size() > 0) return std::move(*parsed);
  return Json::obj({{"error", std::string(errorText)}});
}

std::string blockErrorCode(std::string_view errorText) {
  auto parsed = platform::json::parse(errorText);
  if (!parsed || !parsed->is_object()) return {};
  return frame::relayString(frame::member(*parsed, "code"));
}

void writeBlockError(platform::http::ResponseWriter& w, int status, std::string_view errorText,
                     frame::Instant start) {
  frame::writeJSON(w, status, blockErrorBody(errorText), start);
}

void writeBlockDeferred(platform::http::ResponseWriter& w, frame::stageTimings& timings,
                        std::string_view stage, std::string_view reason, frame::Instant start) {
  // The finished timings go out as a header, so both steps have to come before the body is
  // written.
  timings.finish(stage);
  timings.writeHeader(w);
  frame::writeMeshdDeferred(w, reason, start);
}

bool isBlockID(std::string_view id) {
  if (id.size() != 16) return false;
  // Upper-case digits fail, so an id has to be lower-cased before this check.
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Json blockItemID(const Json& item, size_t index) {
  if (item.is_object()) {
    if (const Json* id = item.find("id")) return *id;
  }
  return Json(std::to_string(index));
}

}  // namespace meshd::blocks
