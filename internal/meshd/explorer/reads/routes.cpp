// The explorer's GET routes: guard, deadline, input checks, and the answer of
// each list, daily and detail read.
#include <chrono>
#include <functional>
#include <string>

#include "meshd/explorer/reads/reads.h"
#include "meshd/explorer/reads/waited_read.h"
#include "meshd/frame/inline_pass.h"
#include "meshd/frame/text.h"
#include "platform/http/request.h"

namespace meshd::explorer {

namespace chr = std::chrono;

namespace {

// Two and a half seconds is the whole database budget of a list, daily or detail read: one Context
// goes to the read, so the queries made under it share this time.
constexpr auto kExplorerDeadline = chr::milliseconds(2500);

}  // namespace

// Starts from a fresh Context and not from one of the request, so the timeout is the single limit
// set here. Callers make one per request and pass the same one down; a second call would start a
// new budget.
platform::Context explorerRequestContext() {
  return platform::Context().with_timeout(kExplorerDeadline);
}

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Gives the error as an object, {"error": {"code": ..., "message": ...}}, for failures a client
// may want to tell apart by code: refused transaction filters (400) and failed reads (503).
void writeCodedError(ResponseWriter& w, int status, std::string_view code, std::string message,
                     frame::Instant start) {
  frame::writeJSON(w, status, Json::obj({{"error", Json::obj({{"code", std::string(code)}, {"message", message}})}}),
                   start);
}

// Gives the error as bare text, {"error": "invalid wallet_id"}. The detail routes use this shape
// for 400 and 404 but the coded one for 503, so a client of those routes meets both shapes.
void writePlainError(ResponseWriter& w, int status, std::string_view text, frame::Instant start) {
  frame::writeJSON(w, status, Json::obj({{"error", std::string(text)}}), start);
}

using listRead =
    std::function<platform::Result<Json>(frame::App&, const platform::Context&, const Json& payload)>;
// A list that writes its answer body itself (as writeJSON would).
using encodedListRead = std::function<platform::Result<std::string>(frame::App&, const platform::Context&,
                                                                   const Json& payload, const Request& req)>;

// What differs between list routes; serveList holds the steps they share. The text members are
// views, so they must point at storage that outlives the handler table, as string literals do.
struct listRoute {
  std::string_view Section;
  std::string_view FailureCode;
  // Used by serveList just for the depth check. Read gets no limits from the route and brings its
  // own, so the two must be kept equal, or the check judges a different page than the one read.
  int64_t DefaultPerPage;
  int64_t MaxPerPage;
  bool TransactionFilters;
  listRead Read;
  // When set, it is used instead of Read. The null default lets a route leave it out of its
  // initialiser.
  encodedListRead EncodedRead = nullptr;
};

// Runs the steps from cheap to costly: database guard, filter check, page depth, then the read.
// Each step that refuses has written its answer before the return, so a request gets exactly one
// response.
void serveList(frame::App& app, ResponseWriter& w, const Request& req, const Json& payload,
               frame::Instant start, const listRoute& route) {
  // The guard receives the writer and the start time because nothing is written here after a
  // false: the answer for that case is its own.
  if (!explorerReadDBReady(app, w, route.Section, start)) return;
  const platform::Context ctx = explorerRequestContext();
  if (route.TransactionFilters) {
    auto [code, message] = explorerValidateTransactionFilters(payload);
    // An empty code means the filters passed. Otherwise the code and message go to the client as a
    // 400 and the read is not started.
    if (!code.empty()) {
      writeCodedError(w, 400, code, message, start);
      return;
    }
  }
  // A page deeper than the offset limit is refused before any database work.
  if (auto refused =
          explorerPageOutOfRange(explorerPaginationInputBounded(payload, route.DefaultPerPage, route.MaxPerPage))) {
    frame::writeJSON(w, 400, *refused, start);
    return;
  }
  if (route.EncodedRead) {
    auto body = route.EncodedRead(app, ctx, payload, req);
    if (!body) {
      writeCodedError(w, 503, route.FailureCode, body.error().message(), start);
      return;
    }
    // The body is already JSON text here, so it must not go through writeJSON, which takes a Json
    // value.
    frame::writePreencodedJSON(w, 200, *body, start);
    return;
  }
  auto page = route.Read(app, ctx, payload);
  if (!page) {
    writeCodedError(w, 503, route.FailureCode, page.error().message(), start);
    return;
  }
  frame::writeJSON(w, 200, *page, start);
}

using detailRead = std::function<platform::Result<std::optional<Json>>(frame::App&, const platform::Context&,
                                                                       const std::string& id)>;
// The normalised id, or nothing when the rest of the path breaks the route's rule.
using idRule = std::function<std::optional<std::string>(std::string_view rest)>;

// What differs between detail routes. Prefix has to match the registered path up to the wildcard,
// since serveDetail cuts it off to find the id.
struct detailRoute {
  std::string_view Section;
  std::string_view Prefix;
  std::string_view InvalidText;
  std::string_view NotFoundText;
  std::string_view FailureCode;
  idRule Rule;
  detailRead Read;
};

// Takes the id from the path, lets the route's rule normalise or refuse it, and looks it up. A
// malformed id is a 400 without a query, an unknown one a 404, a failed read a 503.
void serveDetail(frame::App& app, ResponseWriter& w, const Request& req, frame::Instant start,
                 const detailRoute& route) {
  if (!explorerReadDBReady(app, w, route.Section, start)) return;
  std::string_view path = req.decoded_path;
  // A path without the prefix leaves an empty rest, which then goes to the rule like other input;
  // the wallet and coupon rules refuse it by their minimum length.
  std::string_view rest = path.starts_with(route.Prefix) ? path.substr(route.Prefix.size()) : std::string_view();
  auto decoded = platform::http::percent_decode(rest, false);
  if (!decoded) {
    writePlainError(w, 400, route.InvalidText, start);
    return;
  }
  auto id = route.Rule(*decoded);
  if (!id) {
    writePlainError(w, 400, route.InvalidText, start);
    return;
  }
  const platform::Context ctx = explorerRequestContext();
  auto found = route.Read(app, ctx, *id);
  if (!found) {
    writeCodedError(w, 503, route.FailureCode, found.error().message(), start);
    return;
  }
  // Two layers are unwrapped: the Result says whether the read worked, the optional inside whether
  // a record exists. Testing them in this order keeps a database failure from being reported as
  // "not found".
  if (!*found) {
    writePlainError(w, 404, route.NotFoundText, start);
    return;
  }
  frame::writeJSON(w, 200, **found, start);
}

// Length is counted in bytes and both bounds are inclusive. Ranges are spelled out in ASCII, so
// the result does not depend on the locale and a multi-byte UTF-8 letter is refused.
bool idChars(std::string_view s, size_t min, size_t max, bool extra) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum && !(extra && (c == '_' || c == '-'))) return false;
  }
  return true;
}

// Lower-cases before the check, so a hash typed in capitals is looked up in the same form as its
// lower-case spelling.
std::optional<std::string> txHashRule(std::string_view rest) {
  std::string h = frame::asciiLower(frame::trimSpace(rest));
  if (!explorerIsTxHash(h)) return std::nullopt;
  return h;
}

std::optional<std::string> walletIDRule(std::string_view rest) {
  std::string_view id = frame::trimSpace(rest);
  if (!idChars(id, 8, 64, false)) return std::nullopt;
  return std::string(id);
}

// Returns the number printed afresh, so " 42 " becomes "42". Zero, negatives and values that do
// not parse as int64 are refused, and the DSR route relies on that when it converts the text back.
std::optional<std::string> dsrIDRule(std::string_view rest) {
  auto v = frame::parseDecimalInt64(frame::trimSpace(rest));
  if (!v || *v <= 0) return std::nullopt;
  return std::to_string(*v);
}

std::optional<std::string> zkIDRule(std::string_view rest) {
  std::string_view id = frame::trimSpace(rest);
  if (!idChars(id, 4, 64, true)) return std::nullopt;
  return std::string(id);
}

// A function-local static, built once on first use and shared by handleExplorerTransactions and
// the handler table. The limits are constexpr so that the captureless lambdas can use the same two
// values as the route's own fields.
const listRoute& transactionsRoute() {
  constexpr int64_t kPer = kExplorerTransactionsPerPage;
  constexpr int64_t kMax = kExplorerTransactionsMaxPerPage;
  static const listRoute r{"transactions", "EXPLORER_TRANSACTIONS_FAILED", kPer, kMax, true,
                           [](frame::App& a, const platform::Context& c, const Json& p) {
                             return explorerTransactionsWithPageLimit(a, c, p, kPer, kMax);
                           },
                           [](frame::App& a, const platform::Context& c, const Json& p, const Request& req) {
                             // The read the I/O thread began for this request, if it did.
                             auto* begun = frame::inlineAnswer<std::shared_ptr<explorerTransactionsPageRead>>(req);
                             // Without a begun read a null pointer is passed. Otherwise a raw
                             // pointer goes down and the shared_ptr found through the request
                             // remains the owner.
                             return explorerTransactionsPageJSON(a, c, p, kPer, kMax, begun ? begun->get() : nullptr);
                           }};
  return r;
}

}  // namespace

void handleExplorerTransactions(frame::App& app, ResponseWriter& w, const Request& req, const Json& payload,
                                frame::Instant start) {
  serveList(app, w, req, payload, start, transactionsRoute());
}

// Has no page or filter check of its own: the payload goes to the read as it came, and a failure
// there is a 503. The days are wrapped as {"items": [...]}.
void handleExplorerTransactionsDaily(frame::App& app, ResponseWriter& w, const Json& payload,
                                     frame::Instant start) {
  if (!explorerReadDBReady(app, w, "transactions_daily", start)) return;
  const platform::Context ctx = explorerRequestContext();
  auto days = explorerTransactionsDaily(app, ctx, payload);
  if (!days) {
    writeCodedError(w, 503, "EXPLORER_TRANSACTIONS_DAILY_FAILED", days.error().message(), start);
    return;
  }
  frame::writeJSON(w, 200, Json::obj({{"items", std::move(*days)}}), start);
}

// Binds paths to handlers. The list and detail helpers turn a route description into a handler, so
// a new route of either kind needs a description and no new control flow.
void registerHandlers(frame::HandlerTable& table) {
  using platform::json::Json;
  auto list = [](listRoute route) {
    // The route is moved into the closure because the parameter dies when this lambda returns,
    // while the handler stays in the table.
    return [route = std::move(route)](frame::App& app, ResponseWriter& w, Request& req, const Json& payload,
                                      frame::Instant start, const frame::RouteSpec&) {
      serveList(app, w, req, payload, start, route);
    };
  };
  auto detail = [](detailRoute route) {
    return [route = std::move(route)](frame::App& app, ResponseWriter& w, Request& req, const Json&,
                                      frame::Instant start, const frame::RouteSpec&) {
      serveDetail(app, w, req, start, route);
    };
  };
  table.set("/explorer/summary", [](frame::App& app, ResponseWriter& w, Request&, const Json&,
                                    frame::Instant start, const frame::RouteSpec&) {
    handleExplorerSummary(app, w, start);
  });
  table.set("/explorer/transactions", list(transactionsRoute()));
  // This path also fits the transactions wildcard below, so it has an exact entry of its own;
  // "daily" is not meant as a hash.
  table.set("/explorer/transactions/daily", [](frame::App& app, ResponseWriter& w, Request&, const Json& payload,
                                               frame::Instant start, const frame::RouteSpec&) {
    handleExplorerTransactionsDaily(app, w, payload, start);
  });
  table.set("/explorer/transactions/*",
            detail({"transaction_detail", "/explorer/transactions/", "invalid tx_hash", "transaction not found",
                    "EXPLORER_TRANSACTION_DETAIL_FAILED", txHashRule,
                    [](frame::App& a, const platform::Context& c, const std::string& id) {
                      return explorerTransactionDetail(a, c, id);
                    }}));
  // The 25 and 100 appear twice, in the route for the depth check and in the call for the read.
  // Change them together.
  table.set("/explorer/wallets", list({"wallets", "EXPLORER_WALLETS_FAILED", 25, 100, false,
                                       [](frame::App& a, const platform::Context& c, const Json& p) {
                                         return explorerWalletsWithPageLimit(a, c, p, 25, 100);
                                       }}));
  table.set("/explorer/wallets/*",
            detail({"wallet_detail", "/explorer/wallets/", "invalid wallet_id", "wallet not found",
                    "EXPLORER_WALLET_DETAIL_FAILED", walletIDRule,
                    [](frame::App& a, const platform::Context& c, const std::string& id) {
                      return explorerWalletDetail(a, c, id);
                    }}));
  table.set("/explorer/dsr", list({"dsr", "EXPLORER_DSR_FAILED", 25, 100, false,
                                   [](frame::App& a, const platform::Context& c, const Json& p) {
                                     return explorerDSR(a, c, p);
                                   }}));
  table.set("/explorer/dsr/*", detail({"dsr_detail", "/explorer/dsr/", "invalid dsr id", "dsr not found",
                                       "EXPLORER_DSR_DETAIL_FAILED", dsrIDRule,
                                       [](frame::App& a, const platform::Context& c, const std::string& id) {
                                         // stoll cannot throw here: dsrIDRule passes on nothing
                                         // but the decimal text of a positive int64.
                                         return explorerDSRDetail(a, c, std::stoll(id));
                                       }}));
  table.set("/explorer/zk/coupons", list({"zk_coupons", "EXPLORER_ZK_COUPONS_FAILED", 25, 100, false,
                                          [](frame::App& a, const platform::Context& c, const Json& p) {
                                            return explorerZKCouponsWithPageLimit(a, c, p, 25, 100);
                                          }}));
  table.set("/explorer/zk/coupons/*",
            detail({"zk_coupon_detail", "/explorer/zk/coupons/", "invalid zk_id", "zk coupon not found",
                    "EXPLORER_ZK_COUPON_DETAIL_FAILED", zkIDRule,
                    [](frame::App& a, const platform::Context& c, const std::string& id) {
                      return explorerZKCouponDetail(a, c, id);
                    }}));
  table.set("/explorer/zk/active-blocks",
            list({"zk_active_blocks", "EXPLORER_ZK_ACTIVE_BLOCKS_FAILED", 25, 100, false,
                  [](frame::App& a, const platform::Context& c, const Json& p) {
                    return explorerZKActiveBlocksWithPageLimit(a, c, p, 25, 100);
                  }}));
}

}  // namespace meshd::explorer
