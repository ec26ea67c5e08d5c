/*
 * Builds the JSON sent to the child program and decodes the batch reply that comes back. The same
 * array of m, s and p objects goes out bare for a one-shot run or as the items of a daemon
 * request, and both forms share appendMLDSAPayloadArray. The append functions add to the caller's
 * string, so a line can be built in a reused buffer. A separate helper turns a stopped or expired
 * context into an error.
 */
#include "meshd/traffic/lattix_pool.h"

#include "platform/json/reader.h"

namespace meshd::traffic {

using platform::Error;
using platform::ErrorCode;
using platform::Result;
using platform::Status;

namespace {

Error parseError(std::string message) {
  return Error(ErrorCode::Parse, std::move(message));
}

void appendPayload(std::string& out, const mldsaVerifyPayload& p) {
  out += R"({"m":")";
  out += p.Message;
  out += R"(","s":")";
  out += p.Signature;
  out += R"(","p":")";
  out += p.PublicKey;
  out += "\"}";
}

// The sum only feeds reserve(), so a difference from the real length affects allocation and not
// the text.
std::size_t payloadsSize(std::span<const mldsaVerifyPayload> payloads) {
  std::size_t n = 2;
  for (const auto& p : payloads) n += p.Message.size() + p.Signature.size() + p.PublicKey.size() + 20;
  return n;
}

}  // namespace

// Cancellation is tested first, so a context that is both stopped and past its deadline reports
// Canceled.
std::optional<platform::Error> contextError(const platform::Context& ctx) {
  if (ctx.stop_requested()) return Error(ErrorCode::Canceled, "context canceled");
  if (ctx.expired()) return Error(ErrorCode::Timeout, "context deadline exceeded");
  return std::nullopt;
}

// Hex texts need no escaping, so the lines are put together directly.
void appendMLDSAPayloadArray(std::string& out, std::span<const mldsaVerifyPayload> payloads) {
  out += '[';
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (i) out += ',';
    appendPayload(out, payloads[i]);
  }
  out += ']';
}

// op is written unescaped like the hex texts, so it must hold no quotes, backslashes or control
// characters. Without payloads the items key is left out: "ping" gives {"op":"ping"}.
void appendMLDSADaemonRequest(std::string& out, std::string_view op,
                              std::span<const mldsaVerifyPayload> payloads) {
  out.reserve(out.size() + payloadsSize(payloads) + op.size() + 24);
  out += R"({"op":")";
  out += op;
  out += '"';
  if (!payloads.empty()) {
    out += R"(,"items":)";
    appendMLDSAPayloadArray(out, payloads);
  }
  out += '}';
}

std::string encodeMLDSADaemonRequest(std::string_view op, std::span<const mldsaVerifyPayload> payloads) {
  std::string out;
  appendMLDSADaemonRequest(out, op, payloads);
  return out;
}

std::string encodeMLDSAPayloadArray(std::span<const mldsaVerifyPayload> payloads) {
  std::string out;
  out.reserve(payloadsSize(payloads));
  appendMLDSAPayloadArray(out, payloads);
  return out;
}

Result<std::vector<mldsaVerifyResult>> decodeMLDSAVerifyBatchResponse(std::string_view text) {
  auto doc = platform::json::parse(text);
  if (!doc) return std::unexpected(doc.error().wrap("decode lattix batch response"));
  std::vector<mldsaVerifyResult> out;
  // A null document, like a missing or null results field, counts as an empty list and not as a
  // parse error.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return std::unexpected(parseError("decode lattix batch response: not an object"));
  const auto* results = doc->find("results");
  if (!results || results->is_null()) return out;
  if (!results->is_array())
    return std::unexpected(parseError("decode lattix batch response: results is not a list"));
  out.reserve(results->as_array().size());
  // Null items and items without ok still take their place, so positions match those in the reply:
  // {"results":[{"ok":true},null]} gives two entries, the first with OK true and the second left
  // as constructed.
  for (const auto& item : results->as_array()) {
    mldsaVerifyResult r;
    if (item.is_object()) {
      const auto* ok = item.find("ok");
      if (ok && ok->is_bool()) {
        r.OK = ok->as_bool();
      } else if (ok && !ok->is_null()) {
        return std::unexpected(parseError("decode lattix batch response: ok is not a boolean"));
      }
    } else if (!item.is_null()) {
      return std::unexpected(parseError("decode lattix batch response: result is not an object"));
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace meshd::traffic
