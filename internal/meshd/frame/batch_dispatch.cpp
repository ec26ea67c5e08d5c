/*
 * Turns one /batch payload into a list of results. After the envelope checks, the loop parses each
 * item, looks its method up in a fixed table, runs the matching route handler against an in-memory
 * recorder and converts the recorded status and body into a batchResult. Operations run one after
 * another and share the App and the outer Request. A malformed item or a failed operation becomes
 * a failed entry and the loop goes on, but an exception from a handler leaves the loop before
 * anything is written to the client.
 */
#include "meshd/frame/batch_dispatch.h"

#include "meshd/frame/dispatcher.h"

#include <array>
#include <chrono>
#include <utility>

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::frame {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Json;

namespace {

constexpr std::string_view kOperationShapeError = "Каждая операция должна содержать поля method и params";

// Each batch method and the registry row whose handler serves it. The nonce
// read batch method is served by the single read's handler.
struct batchMethod {
  std::string_view method;
  std::string_view rowPath;
};
// Matching is exact and case-sensitive, with no outer slashes. "batch" itself is not listed, so an
// operation cannot start a nested batch.
constexpr std::array<batchMethod, 7> kBatchMethods = {{
    {"block/init", "/block/init"},
    {"block/bind", "/block/bind"},
    {"block/commit", "/block/commit"},
    {"block/validate", "/block/validate"},
    {"wallet/nonce/read", "/wallet/nonce/read"},
    {"wallet/nonce/read/batch", "/wallet/nonce/read"},
    {"wallet/nonce/write", "/wallet/nonce/write"},
}};

// The registry's row of the path; a plain active POST row when the registry
// does not list it (an App without routes).
RouteSpec rowFor(const App& app, std::string_view rowPath) {
  for (const auto& r : app.routes.routes()) {
    if (r.Path == rowPath) return r;
  }
  return RouteSpec{"POST", rowPath, "active", "", false, "", 0};
}

// Accepts null so that the result of find() can be passed straight in; an absent field and a blank
// one both come out as empty text.
std::string trimmedText(const Json* v) {
  if (!v) return {};
  return std::string(trimSpace(valueToLegacyString(*v)));
}

}  // namespace

batchDispatchOperation parseBatchDispatchOperation(std::size_t index, const Json& item) {
  batchDispatchOperation op;
  op.Index = index;
  op.ID = Json(std::to_string(index));
  if (!item.is_object()) {
    op.Error = std::string(kOperationShapeError);
    return op;
  }
  // The id is taken before method and params are checked, so a refused item still returns under
  // the caller's own id.
  if (const Json* id = item.find("id")) op.ID = *id;
  std::string method = trimmedText(item.find("method"));
  const Json* params = item.find("params");
  if (method.empty() || !params || !params->is_object()) {
    op.Error = std::string(kOperationShapeError);
    return op;
  }
  // Slashes go after the blanks: " //block/init// " is trimmed first and then becomes
  // "block/init". Inner slashes stay.
  std::string_view m = method;
  while (m.starts_with('/')) m.remove_prefix(1);
  while (m.ends_with('/')) m.remove_suffix(1);
  op.Method = std::string(m);
  op.Params = *params;
  op.OK = true;
  return op;
}

batchResult executeBatchDispatchOperation(App& app, Request& req, Json id, std::string_view method,
                                          const Json& params) {
  batchDispatchRecorder rec;
  const Instant start = std::chrono::steady_clock::now();

  const batchMethod* entry = nullptr;
  for (const auto& m : kBatchMethods) {
    if (m.method == method) entry = &m;
  }
  if (!entry) {
    return batchResult{std::move(id), false, std::nullopt, "Неизвестный метод: " + std::string(method)};
  }
  // The row belongs to the mapped path, so "wallet/nonce/read/batch" hands its handler the row of
  // "/wallet/nonce/read".
  const RouteSpec row = rowFor(app, entry->rowPath);
  if (const RouteHandler* handler = app.handlers.find(entry->rowPath)) {
    (*handler)(app, rec, req, params, start, row);
  } else {
    // A known method without a registered handler still records an answer, which is decoded below
    // like any other.
    writeRouteNotImplemented(rec, row, start);
  }

  Json decoded = decodeBatchDispatchPayload(rec.body());
  // The recorder starts at 200, so a handler that returns without setting a status counts as a
  // success with empty data.
  if (rec.status() >= 200 && rec.status() <= 399) {
    return batchResult{std::move(id), true, std::move(decoded), {}};
  }
  return batchResult{std::move(id), false, std::nullopt, batchDispatchErrorText(decoded)};
}

Json decodeBatchDispatchPayload(std::string_view bytes) {
  // Numbers stay exact texts, so an answer's large integers come back unchanged.
  auto parsed = platform::json::parse(bytes);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

std::string batchDispatchErrorText(const Json& answer) {
  const Json* err = answer.find("error");
  if (err && err->is_object()) {
    for (std::string_view key : {"message", "reason"}) {
      if (auto t = trimmedText(err->find(key)); !t.empty()) return t;
    }
  }
  // An error object without usable message or reason is turned into text as a whole, ahead of the
  // top-level message: {"code":"C"} gives "map[code:C]".
  if (auto t = trimmedText(err); !t.empty()) return t;
  if (auto t = trimmedText(answer.find("message")); !t.empty()) return t;
  // Last resort before the fixed text: the whole answer as JSON, so details under other keys still
  // reach the caller.
  if (answer.size() > 0) {
    platform::json::WriteOptions opts;
    opts.escape.html = true;
    if (auto compact = platform::json::dump(answer, opts)) {
      if (auto t = std::string(trimSpace(*compact)); !t.empty()) return t;
    }
  }
  return "Операция завершилась ошибкой";
}

void handleBatchDispatch(App& app, ResponseWriter& w, Request& req, const Json& payload, Instant start) {
  const Json* ops = payload.find("operations");
  if (!ops || !ops->is_array()) {
    writeJSON(w, 400, Json::obj({{"error", "Поле operations обязательно и должно быть массивом"}}), start);
    return;
  }
  const auto& items = ops->as_array();
  if (items.empty()) {
    writeJSON(w, 400, Json::obj({{"error", "Массив operations не может быть пустым"}}), start);
    return;
  }
  // Checked before the loop, so an oversized batch is refused whole and none of its operations
  // runs.
  if (items.size() > kBatchDispatchMaxOperations) {
    writeJSON(w, 400,
              Json::obj({{"error", "Превышен лимит количества операций (максимум 100)"},
                         {"received", items.size()},
                         {"limit", kBatchDispatchMaxOperations}}),
              start);
    return;
  }
  Json results = Json::array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    batchDispatchOperation op = parseBatchDispatchOperation(i, items[i]);
    if (!op.OK) {
      results.push_back(batchResult{std::move(op.ID), false, std::nullopt, std::move(op.Error)}.toJSON());
      continue;
    }
    // Only the id is moved out of op; Method and Params are passed by reference and stay alive in
    // op until the call returns.
    results.push_back(
        executeBatchDispatchOperation(app, req, std::move(op.ID), op.Method, op.Params).toJSON());
  }
  // The outer status is 200 even when operations failed; callers must read "success" in each
  // entry.
  writeJSON(w, 200, Json::obj({{"results", std::move(results)}}), start);
}

void registerBatchDispatch(HandlerTable& table) {
  table.set("/batch", [](App& app, ResponseWriter& w, Request& req, const Json& payload, Instant start,
                         const RouteSpec&) { handleBatchDispatch(app, w, req, payload, start); });
}

}  // namespace meshd::frame
