#include "meshd/frame/payload.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "meshd/frame/text.h"
#include "platform/json/reader.h"

namespace meshd::frame {

using platform::Error;
using platform::ErrorCode;
using platform::json::Json;
using platform::json::Kind;

namespace {

constexpr std::string_view kBodyTooLarge = "request body too large";
constexpr size_t kEnvelopeLimit = 100;

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::NumberText:
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
    case Kind::Record:
      return "object";
  }
  return "value";
}

bool isGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

// A request without a body counts as one that declares length 0; a chunked
// one has no declared length even when it also sends Content-Length.
bool declaresZeroLength(const platform::http::Request& req) {
  if (req.body_too_large) return false;
  if (!req.body_declared) return true;
  if (!trimSpace(req.headers.get("Transfer-Encoding")).empty()) return false;
  std::string cl = req.headers.get("Content-Length");
  std::string_view v = trimSpace(cl);
  if (v.empty()) return false;
  for (char c : v) {
    if (c != '0') return false;
  }
  return true;
}

}  // namespace

bool isBodyTooLarge(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() == ErrorCode::TooLarge && e->own_message() == kBodyTooLarge) return true;
  }
  return false;
}

bool isEndOfInput(const Error& err) {
  return err.code() == ErrorCode::Parse && err.message() == "EOF";
}

platform::Result<Json> decodeJSONBody(const platform::http::Request& req, int64_t maxBytes) {
  const size_t limit = static_cast<size_t>(maxBytes > 0 ? maxBytes : kDefaultMaxBodyBytes);
  const std::string_view body = req.body;
  // The server stops reading a body at its own limit (the configured maximum)
  // and hands on what came before; otherwise it has buffered the whole body.
  // Either way, reading only the first `limit` bytes gives the answer a
  // limited reader would.
  const bool over = body.size() > limit || req.body_too_large;
  platform::json::ReadOptions opts;
  opts.allow_trailing = true;
  auto parsed = platform::json::parse_prefix(body.substr(0, std::min(limit, body.size())), opts);
  if (!parsed) {
    if (over) return platform::fail(ErrorCode::TooLarge, std::string(kBodyTooLarge));
    return platform::fail(std::move(parsed.error()));
  }
  // A number running up to the limit could go on past it: a limited reader
  // cannot tell where it ends.
  if (over && parsed->value.is_number() && parsed->consumed >= std::min(limit, body.size())) {
    return platform::fail(ErrorCode::TooLarge, std::string(kBodyTooLarge));
  }
  Json& v = parsed->value;
  if (v.is_null()) return platform::fail(ErrorCode::InvalidArgument, "JSON object body is required");
  if (!v.is_object()) {
    return platform::fail(ErrorCode::InvalidArgument,
                          fmt::format("JSON body must be an object, got {}", kindName(v.kind())));
  }
  return std::move(v);
}

platform::Result<Json> decodeRoutePayload(const platform::http::Request& req, int64_t maxBytes) {
  const bool getOrHead = isGetOrHead(req.method);
  if (getOrHead && declaresZeroLength(req)) return queryPayload(req);
  auto decoded = decodeJSONBody(req, maxBytes);
  if (decoded) return decoded;
  if (getOrHead && isEndOfInput(decoded.error())) return queryPayload(req);
  return decoded;
}

Json queryPayload(const platform::http::Request& req) {
  Json out = Json::object();
  auto& obj = out.as_object();
  for (const auto& [name, value] : req.query) {
    auto it = obj.find(name);
    if (it == obj.end()) {
      obj.emplace(name, Json(value));
      continue;
    }
    Json& slot = it->second;
    if (!slot.is_array()) slot = Json::arr({std::move(slot)});
    slot.push_back(Json(value));
  }
  return out;
}

std::optional<Json> validateRouteEnvelope(const Json& payload, const RouteSpec& row) {
  if (row.EnvelopeKey.empty()) return std::nullopt;
  const Json* items = payload.find(row.EnvelopeKey);
  if (items == nullptr || !items->is_array()) {
    return Json::obj({{"error", fmt::format("Поле {} обязательно и должно быть массивом", row.EnvelopeKey)}});
  }
  const size_t n = items->as_array().size();
  if (n == 0) return Json::obj({{"error", fmt::format("Массив {} не может быть пустым", row.EnvelopeKey)}});
  if (n > kEnvelopeLimit) {
    return Json::obj({{"error", "Превышен лимит количества операций (максимум 100)"},
                      {"received", static_cast<uint64_t>(n)},
                      {"limit", static_cast<uint64_t>(kEnvelopeLimit)}});
  }
  return std::nullopt;
}

}  // namespace meshd::frame
