// Filter, order and page builders of the explorer lists. Client values only
// ever become placeholder arguments; the SQL text is made of the fixed
// fragments below and of columns from the fixed sort lists of each caller.
#include <limits>
#include <string>

#include <fmt/format.h>

#include "meshd/explorer/explorer.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/env.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/text.h"

namespace meshd::explorer {

namespace {

namespace db = platform::db;

// Collects conditions and numbers each argument by its position.
class whereBuilder {
 public:
  // The next placeholder, after appending the argument.
  std::string arg(db::Param p) {
    // The argument goes in first, so the new size is its 1-based number: the first call returns
    // "$1", the second "$2". Placeholders stay right only if every argument enters through here.
    out_.Args.push_back(std::move(p));
    return fmt::format("${}", out_.Args.size());
  }
  void add(std::string condition) { conditions_.push_back(std::move(condition)); }
  // Callable only on an rvalue because it moves the result out; the builder is spent afterwards.
  // Without conditions Text stays empty and Filtered false, so the caller can append Text to its
  // query either way.
  explorerWhere done() && {
    if (!conditions_.empty()) {
      out_.Filtered = true;
      out_.Text = "WHERE ";
      for (size_t i = 0; i < conditions_.size(); ++i) {
        if (i) out_.Text += " AND ";
        out_.Text += conditions_[i];
      }
    }
    return std::move(out_);
  }

 private:
  explorerWhere out_;
  std::vector<std::string> conditions_;
};

std::string readParam(const Json& payload, std::initializer_list<std::string_view> keys) {
  return frame::explorerPayloadString(payload, keys);
}

// Callers pass the result to arg(), so the pattern reaches the database as a value and not as SQL
// text.
std::string containsPattern(std::string_view text) {
  return fmt::format("%{}%", text);
}

// The ranges are spelled out so that the result does not depend on the locale.
bool isExplorerWalletID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace

// An unlisted word is reported as "invalid" rather than read as "both", so that
// explorerValidateTransactionFilters can refuse it.
std::string explorerTransactionDirection(const Json& payload) {
  const std::string d = frame::asciiLower(readParam(payload, {"direction"}));
  if (d.empty() || d == "both") return "both";
  if (d == "in" || d == "incoming") return "incoming";
  if (d == "out" || d == "outgoing") return "outgoing";
  return "invalid";
}

// Nothing is refused here: dates and amounts that cannot be read add no condition, and an
// "invalid" direction filters like "both". Callers that want an error for a bad wallet or
// direction run explorerValidateTransactionFilters first.
explorerWhere explorerTransactionWhere(const Json& payload) {
  whereBuilder b;
  if (const std::string hash = frame::asciiLower(readParam(payload, {"tx_hash"})); !hash.empty()) {
    // A text that is no hash gets a condition that never holds, so the list comes back empty.
    // Passing it to decode could raise a database error, and dropping it would list every
    // transaction.
    if (explorerIsTxHash(hash))
      b.add("tx_hash = decode(" + b.arg(hash) + ", 'hex')");
    else
      b.add("1 = 0");
  }
  if (const std::string wallet = readParam(payload, {"wallet_id"}); !wallet.empty()) {
    const std::string dir = explorerTransactionDirection(payload);
    if (dir == "incoming") {
      b.add("receiver = " + b.arg(wallet));
    } else if (dir == "outgoing") {
      b.add("sender = " + b.arg(wallet));
    } else {
      // The wallet is bound twice, once for each column. Taking the first placeholder in its own
      // statement keeps the numbers in reading order, for example $2 and $3 after a hash, since
      // the operands of + have no fixed order of evaluation.
      const std::string first = b.arg(wallet);
      b.add("(sender = " + first + " OR receiver = " + b.arg(wallet) + ")");
    }
  }
  if (const std::string s = readParam(payload, {"sender_wallet_id", "sender"}); !s.empty())
    b.add("sender = " + b.arg(s));
  if (const std::string r = readParam(payload, {"receiver_wallet_id", "receiver"}); !r.empty())
    b.add("receiver = " + b.arg(r));
  if (const std::string memo = readParam(payload, {"memo"}); !memo.empty())
    b.add("memo LIKE " + b.arg(containsPattern(memo)));
  // A plain date starts at midnight here and ends at its last microsecond in the "to" filter, so
  // the same date in both covers that whole day.
  if (auto from = explorerDateToMicros(readParam(payload, {"from"}), false))
    b.add("created_at >= " + b.arg(*from));
  if (auto to = explorerDateToMicros(readParam(payload, {"to"}), true)) b.add("created_at <= " + b.arg(*to));
  // Units may pass the bigint range; compared as numeric they still answer.
  if (const std::string min = explorerDecimalToUnits(readParam(payload, {"amount_min"})); !min.empty())
    b.add("amount >= " + b.arg(min) + "::numeric");
  if (const std::string max = explorerDecimalToUnits(readParam(payload, {"amount_max"})); !max.empty())
    b.add("amount <= " + b.arg(max) + "::numeric");
  return std::move(b).done();
}

// The first failure is returned, wallets before direction. Only these fields are checked; an
// unreadable hash, date or amount passes.
std::pair<std::string, std::string> explorerValidateTransactionFilters(const Json& payload) {
  struct walletParam {
    std::string_view Name;
    std::string Value;
  };
  // A value sent under a short alias is still reported by its full name, so a bad "sender" is
  // answered as sender_wallet_id.
  const walletParam wallets[] = {
      {"wallet_id", readParam(payload, {"wallet_id"})},
      {"sender_wallet_id", readParam(payload, {"sender_wallet_id", "sender"})},
      {"receiver_wallet_id", readParam(payload, {"receiver_wallet_id", "receiver"})},
  };
  for (const auto& [name, v] : wallets) {
    if (!v.empty() && !isExplorerWalletID(v))
      return {"WALLET_ID_INVALID", fmt::format("{} must be a valid wallet id", name)};
  }
  const std::string dir = explorerTransactionDirection(payload);
  if (dir == "invalid") return {"TRANSACTION_DIRECTION_INVALID", "direction must be incoming, outgoing or both"};
  // A direction means nothing without a wallet to be seen from, and explorerTransactionWhere would
  // silently ignore it.
  if (dir != "both" && readParam(payload, {"wallet_id"}).empty())
    return {"TRANSACTION_DIRECTION_REQUIRES_WALLET", "wallet_id is required when direction is set"};
  return {};
}

explorerWhere explorerWalletWhere(const Json& payload) {
  whereBuilder b;
  if (const std::string w = readParam(payload, {"wallet"}); !w.empty())
    b.add("w.wallet_id LIKE " + b.arg(containsPattern(w)));
  // Balances are compared as decimal token amounts, while the transaction filters above convert
  // theirs to units.
  if (const std::string min = explorerPayloadDecimal(payload, {"balance_min"}); !min.empty())
    b.add("w.balance >= " + b.arg(min) + "::numeric");
  if (const std::string max = explorerPayloadDecimal(payload, {"balance_max"}); !max.empty())
    b.add("w.balance <= " + b.arg(max) + "::numeric");
  return std::move(b).done();
}

explorerWhere explorerDSRWhere(const Json& payload) {
  whereBuilder b;
  if (const std::string w = readParam(payload, {"wallet", "wallet_id"}); !w.empty())
    b.add("r.wallet_id = " + b.arg(w));
  if (const std::string s = readParam(payload, {"status"}); !s.empty()) b.add("r.status = " + b.arg(s));
  return std::move(b).done();
}

explorerWhere explorerZKCouponWhere(const Json& payload) {
  whereBuilder b;
  if (const std::string id = readParam(payload, {"zk_id"}); !id.empty())
    b.add("c.id LIKE " + b.arg(containsPattern(id)));
  if (const std::string key = readParam(payload, {"public_key"}); !key.empty())
    b.add("c.public_key LIKE " + b.arg(containsPattern(key)));
  if (const std::string w = readParam(payload, {"wallet"}); !w.empty()) {
    const std::string first = b.arg(w);
    // EXISTS keeps one row per coupon however many of its payments involve the wallet; a plain
    // join would repeat the coupon and inflate counts.
    b.add("EXISTS (SELECT 1 FROM zk_payments p JOIN ttx t ON t.tx_hash = p.tx_hash WHERE p.zk_id = c.id"
          " AND (t.sender = " +
          first + " OR t.receiver = " + b.arg(w) + "))");
  }
  // Any other status adds no condition. A coupon that expires exactly now counts as active, so
  // none with an expiry falls in both groups.
  const std::string status = frame::asciiLower(readParam(payload, {"status"}));
  if (status == "active")
    b.add("c.expires_at >= CURRENT_TIMESTAMP");
  else if (status == "expired")
    b.add("c.expires_at < CURRENT_TIMESTAMP");
  return std::move(b).done();
}

explorerWhere explorerZKActiveBlockWhere(const Json& payload) {
  whereBuilder b;
  if (const std::string id = readParam(payload, {"block_id", "blockid"}); !id.empty())
    b.add("block_id LIKE " + b.arg(containsPattern(id)));
  if (const std::string zk = readParam(payload, {"zk_id"}); !zk.empty())
    b.add("zk_id LIKE " + b.arg(containsPattern(zk)));
  return std::move(b).done();
}

explorerPageBounds explorerPaginationInputBounded(const Json& payload, int64_t defaultPerPage,
                                                  int64_t maxPerPage) {
  explorerPageBounds b;
  b.Page = std::max<int64_t>(frame::explorerPayloadInt(payload, 1, {"page"}), 1);
  // Limits that are zero or negative are replaced, so max is at least 1 and the clamp below has a
  // valid range. The default is clamped too: with a default of 50 and a maximum of 20, a request
  // without per_page gets 20.
  const int64_t def = defaultPerPage > 0 ? defaultPerPage : 25;
  const int64_t max = maxPerPage > 0 ? maxPerPage : 100;
  b.PerPage = std::clamp<int64_t>(frame::explorerPayloadInt(payload, def, {"per_page"}), 1, max);
  int64_t offset = 0;
  // Page 3 with 25 per page starts at 50. Page is at least 1, so the subtraction cannot underflow;
  // a product too large for 64 bits is held at the maximum instead of wrapping to a negative
  // offset.
  if (__builtin_mul_overflow(b.Page - 1, b.PerPage, &offset)) offset = std::numeric_limits<int64_t>::max();
  b.Offset = offset;
  return b;
}

int64_t explorerMaxOffset() {
  const int64_t v = frame::envInt("RELAY_EXPLORER_MAX_OFFSET", 100000);
  // A negative setting falls back to the default. Zero is accepted and leaves only the first page
  // reachable.
  return v >= 0 ? v : 100000;
}

std::optional<Json> explorerPageOutOfRange(const explorerPageBounds& b) {
  const int64_t limit = explorerMaxOffset();
  // The limit itself is still allowed. At 100000 with 25 per page, page 4001 starts at 100000 and
  // passes, while page 4002 starts at 100025 and is refused.
  if (b.Offset <= limit) return std::nullopt;
  return Json::obj(
      {{"error",
        Json::obj({{"code", "EXPLORER_PAGE_OUT_OF_RANGE"},
                   {"message", fmt::format("page {} with per_page {} starts past the deepest row offset of {}; "
                                           "narrow the filters or change the sort instead",
                                           b.Page, b.PerPage, limit)}})}});
}

// Client text only selects among the listed columns and the two directions; it is not copied into
// the SQL. The default direction and tie column are written as given, so they must be fixed texts
// in the caller's code.
std::string explorerOrderSQL(const Json& payload, const explorerSortMap& sorts, std::string_view defaultKey,
                             std::string_view defaultDir, std::string_view tieColumn, std::string_view tieDir) {
  std::string key = frame::asciiLower(readParam(payload, {"sort"}));
  std::string dir;
  {
    std::string d = readParam(payload, {"dir", "order"});
    for (char& c : d)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    dir = std::move(d);
  }
  if (key.empty()) key = std::string(defaultKey);
  // A direction may be part of the key and then overrides the dir parameter: "amount_desc" with
  // dir=asc sorts by amount, DESC. The size checks demand a name before the suffix, so a bare
  // "_asc" stays an ordinary unknown key.
  const bool suffixed = (key.size() > 4 && key.ends_with("_asc")) || (key.size() > 5 && key.ends_with("_desc"));
  if (suffixed) {
    const size_t us = key.rfind('_');
    if (us != 0 && us != std::string::npos) {
      dir = key.substr(us + 1);
      for (char& c : dir) c = static_cast<char>(c - 'a' + 'A');
      key.resize(us);
    }
  }
  std::string_view column;
  std::string_view fallback;
  // The default column is looked up in the same pass, for use when the client's key is unknown.
  // defaultKey must therefore appear in sorts exactly as passed, or such a request leaves ORDER BY
  // without a column.
  for (const auto& [k, col] : sorts) {
    if (k == key) column = col;
    if (k == defaultKey) fallback = col;
  }
  if (column.empty()) column = fallback;
  if (dir != "ASC" && dir != "DESC") {
    dir.clear();
    for (char c : defaultDir) dir += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string tie(tieDir);
  for (char& c : tie)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The tie-break fixes the order of rows with equal sort values; with a unique tie column, rows
  // do not shift between pages.
  return fmt::format("{} {}, {} {}", column, dir, tieColumn, tie == "DESC" ? "DESC" : "ASC");
}

Json explorerPagination(const explorerPageBounds& b, int64_t total, std::string_view mode) {
  // Rounds up without adding to total, which could overflow: 51 rows at 25 per page give 2 + 1 = 3
  // pages. PerPage must not be zero, which explorerPaginationInputBounded ensures. An empty list
  // still counts as one page.
  int64_t pages = total / b.PerPage + (total % b.PerPage != 0 ? 1 : 0);
  if (pages < 1) pages = 1;
  return Json::obj({{"page", b.Page},
                    {"per_page", b.PerPage},
                    {"total", total},
                    {"pages", pages},
                    {"total_mode", std::string(mode)}});
}

Json explorerListPage(Json items, const explorerPageBounds& b, int64_t total, std::string_view mode) {
  // The rows are moved in, not copied through a list of pairs.
  Json out = Json::object();
  out.set("items", std::move(items));
  out.set("pagination", explorerPagination(b, total, mode));
  return out;
}

}  // namespace meshd::explorer
