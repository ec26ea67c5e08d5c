/*
 * Table-driven tests for the helpers that turn a list request into a query: paging bounds, the
 * limit on deep pages, the page count, the ORDER BY text and the WHERE conditions with their
 * arguments. The helpers are called directly and their results compared with exact text or
 * numbers, so a reworded SQL fragment fails here even when it means the same. The tables also pin
 * what happens to input that cannot be read, which is mostly ignored or replaced by a default
 * rather than reported. Only the deep-page test touches the process environment.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "meshd/explorer/explorer.h"
#include "meshd/frame/env_test_support.h"

namespace meshd::explorer {
namespace {

// Gives the bound arguments as plain strings in placeholder order, the first being $1, so a table
// can state them next to the SQL text they belong to.
std::vector<std::string> argTexts(const explorerWhere& w) {
  std::vector<std::string> out;
  for (const auto& p : w.Args) out.push_back(p.text());
  return out;
}

// A readable number outside the range is clamped, while an unreadable one falls back to the
// default. So per_page 0 becomes 1 and 1000 becomes the caller's maximum, but "abc" becomes 25; a
// page of "1.5" or a repeated page becomes page 1.
TEST(ExplorerPaging, BoundsTable) {
  struct Case {
    const char* name;
    Json payload;
    int64_t def, max;
    int64_t page, perPage, offset;
  };
  // The numbers after the payload are the caller's default and maximum, then the wanted page, page
  // size and offset. The offset is (page - 1) * perPage: page +3 with 10 rows skips 20. For page
  // 9223372036854775807 with 100 rows that product does not fit in 64 bits, so the offset stays at
  // INT64_MAX instead of wrapping to a negative number.
  const Case cases[] = {
      {"defaults", Json::object(), 25, 100, 1, 25, 0},
      {"per_page 0 is one row", Json::obj({{"per_page", "0"}}), 25, 100, 1, 1, 0},
      {"per_page 1000 public", Json::obj({{"per_page", "1000"}}), 25, 100, 1, 100, 0},
      {"per_page 1000 console", Json::obj({{"per_page", "1000"}}), 100, 250, 1, 250, 0},
      {"per_page abc", Json::obj({{"per_page", "abc"}}), 25, 100, 1, 25, 0},
      {"page -4", Json::obj({{"page", "-4"}}), 25, 100, 1, 25, 0},
      {"page +3 per_page 10", Json::obj({{"page", "+3"}, {"per_page", "10"}}), 25, 100, 3, 10, 20},
      {"repeated page", Json::obj({{"page", Json::arr({"2", "3"})}}), 25, 100, 1, 25, 0},
      {"caller passes 0", Json::object(), 0, 0, 1, 25, 0},
      {"page 1.5", Json::obj({{"page", "1.5"}}), 25, 100, 1, 25, 0},
      {"offset held at the 64-bit edge", Json::obj({{"page", "9223372036854775807"}, {"per_page", "100"}}), 25,
       100, INT64_MAX, 100, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto b = explorerPaginationInputBounded(c.payload, c.def, c.max);
    EXPECT_EQ(b.Page, c.page) << c.name;
    EXPECT_EQ(b.PerPage, c.perPage) << c.name;
    EXPECT_EQ(b.Offset, c.offset) << c.name;
  }
}

// The limit applies to the offset, not the page number, and an offset equal to it still passes.
TEST(ExplorerPaging, DeepPagesAreRefusedAtTheSettingsLimit) {
  struct Case {
    const char* limit;  // nullptr: the default
    int64_t page, perPage;
    bool refused;
  };
  // With 100 rows, page 1001 starts at 100000 and passes, while page 1002 starts at 100100 and is
  // refused. Under a limit of 50 with 10 rows, page 6 starts at 50 and passes, and page 7 starts
  // at 60. The "junk" case expects the same refusal as the default limit gives.
  const Case cases[] = {
      {nullptr, 1001, 100, false},  // offset 100000, the default limit
      {nullptr, 1002, 100, true},
      {nullptr, INT64_MAX, 100, true},
      {"50", 6, 10, false},
      {"50", 7, 10, true},
      {"junk", 1002, 100, true},
  };
  for (const auto& c : cases) {
    // Made anew for each case, and the variable is then set or unset before the check, so a limit
    // in the runner's own environment cannot decide the result.
    frame::test_support::EnvGuard env;
    if (c.limit)
      env.set("RELAY_EXPLORER_MAX_OFFSET", c.limit);
    else
      env.unset("RELAY_EXPLORER_MAX_OFFSET");
    auto b = explorerPaginationInputBounded(
        Json::obj({{"page", std::to_string(c.page)}, {"per_page", std::to_string(c.perPage)}}), 25, 100);
    auto refused = explorerPageOutOfRange(b);
    EXPECT_EQ(refused.has_value(), c.refused) << c.page << " limit " << (c.limit ? c.limit : "default");
    if (refused) {
      const Json* err = refused->find("error");
      // A fatal check, because the next line dereferences err.
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->find("code")->as_string(), "EXPLORER_PAGE_OUT_OF_RANGE");
    }
  }
}

TEST(ExplorerPaging, PagesOfTheListPage) {
  struct Case {
    int64_t total, perPage, pages;
  };
  // The division rounds up, so 21 rows at 10 a page need 3 pages and 20 need 2. An empty list
  // still counts as 1 page.
  for (const Case c : {Case{21, 10, 3}, Case{0, 10, 1}, Case{20, 10, 2}, Case{1, 1, 1}}) {
    explorerPageBounds b;
    b.PerPage = c.perPage;
    Json page = explorerListPage(Json::array(), b, c.total, "exact");
    EXPECT_EQ(page.find("pagination")->find("pages")->as_int(), c.pages) << c.total << "/" << c.perPage;
  }
}

// The tie-breaker tx_hash DESC stays the same whichever direction is asked for, which keeps rows
// with equal sort values in a fixed order from page to page.
TEST(ExplorerOrder, SortKeysSuffixesAndFallbacks) {
  const explorerSortMap sorts = {{"amount", "amount"}, {"created_at", "created_at"}, {"date", "created_at"}};
  struct Case {
    const char* name;
    Json payload;
    const char* want;
  };
  // A direction suffix on the sort key beats dir, and order serves as another name for dir. An
  // unknown key falls back to the default column but keeps the direction: bogus with asc gives
  // created_at ASC. An unknown direction falls back to DESC.
  const Case cases[] = {
      {"default", Json::object(), "created_at DESC, tx_hash DESC"},
      {"suffix wins over dir", Json::obj({{"sort", "amount_desc"}, {"dir", "asc"}}), "amount DESC, tx_hash DESC"},
      {"upper-case suffix", Json::obj({{"sort", "AMOUNT_ASC"}, {"dir", "desc"}}), "amount ASC, tx_hash DESC"},
      {"bare suffix", Json::obj({{"sort", "_desc"}}), "created_at DESC, tx_hash DESC"},
      {"bogus key keeps dir", Json::obj({{"sort", "bogus"}, {"dir", "asc"}}), "created_at ASC, tx_hash DESC"},
      {"sideways dir", Json::obj({{"sort", "amount"}, {"dir", "sideways"}}), "amount DESC, tx_hash DESC"},
      {"order as dir", Json::obj({{"sort", "date"}, {"order", "asc"}}), "created_at ASC, tx_hash DESC"},
      {"client text never reaches the clause", Json::obj({{"sort", "amount; DROP TABLE ttx; --"}}),
       "created_at DESC, tx_hash DESC"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(explorerOrderSQL(c.payload, sorts, "created_at", "DESC", "tx_hash", "DESC"), c.want) << c.name;
}

TEST(ExplorerFilters, TransactionConditionsAndArguments) {
  // 32 characters is a length the filter check accepts as a wallet id; the builder itself does not
  // check, as the "abc" sender case shows.
  const std::string W(32, 'W');
  struct Case {
    const char* name;
    Json payload;
    std::string text;
    std::vector<std::string> args;
  };
  // Amounts become units of nine decimals, so "1,5" is bound as 1500000000. A day given as to runs
  // to its last microsecond: 2024-02-29 ends at 1709251199999999, one less than the start of the
  // next day. A bad hash must match nothing instead of dropping the filter, and its 1 = 0 takes no
  // argument, so in the last case receiver is still $1.
  const Case cases[] = {
      {"none", Json::object(), "", {}},
      {"bad hash is always false", Json::obj({{"tx_hash", "xyz"}}), "WHERE 1 = 0", {}},
      {"hash lower-cased", Json::obj({{"tx_hash", std::string(64, 'A')}}), "WHERE tx_hash = decode($1, 'hex')",
       {std::string(64, 'a')}},
      {"wallet in", Json::obj({{"wallet_id", W}, {"direction", "IN"}}), "WHERE receiver = $1", {W}},
      {"wallet out", Json::obj({{"wallet_id", W}, {"direction", "outgoing"}}), "WHERE sender = $1", {W}},
      {"wallet both", Json::obj({{"wallet_id", W}}), "WHERE (sender = $1 OR receiver = $2)", {W, W}},
      {"direction alone adds nothing", Json::obj({{"direction", "both"}}), "", {}},
      {"sender short key", Json::obj({{"sender", "abc"}}), "WHERE sender = $1", {"abc"}},
      {"memo contains", Json::obj({{"memo", "a_b"}}), "WHERE memo LIKE $1", {"%a_b%"}},
      {"amount comma", Json::obj({{"amount_min", "1,5"}}), "WHERE amount >= $1::numeric", {"1500000000"}},
      {"amount exponent ignored", Json::obj({{"amount_max", "1e3"}}), "", {}},
      {"same day from and to", Json::obj({{"from", "2024-02-29"}, {"to", "2024-02-29"}}),
       "WHERE created_at >= $1 AND created_at <= $2", {"1709164800000000", "1709251199999999"}},
      {"unreadable dates ignored", Json::obj({{"from", "yesterday"}, {"to", "2024-02-30"}}), "", {}},
      {"injected text travels as an argument", Json::obj({{"memo", "'; DROP TABLE ttx; --"}}),
       "WHERE memo LIKE $1", {"%'; DROP TABLE ttx; --%"}},
      {"several in order", Json::obj({{"receiver", W}, {"tx_hash", "zz"}, {"amount_max", "2"}}),
       "WHERE 1 = 0 AND receiver = $1 AND amount <= $2::numeric", {W, "2000000000"}},
  };
  for (const auto& c : cases) {
    auto w = explorerTransactionWhere(c.payload);
    EXPECT_EQ(w.Text, c.text) << c.name;
    EXPECT_EQ(argTexts(w), c.args) << c.name;
    // Filtered must agree with the text: set exactly when there is a WHERE clause, even one
    // without arguments.
    EXPECT_EQ(w.Filtered, !c.text.empty()) << c.name;
  }
}

// This check reports what the WHERE builder lets through, such as a short sender. Empty code and
// message mean the filters are accepted.
TEST(ExplorerFilters, TransactionFilterCheck) {
  const std::string W(32, 'W');
  struct Case {
    Json payload;
    const char* code;
    const char* message;
  };
  // The message names the full key even when the short one was sent: sender is reported as
  // sender_wallet_id. A direction needs a wallet only when it narrows the list, so "both" alone
  // passes and "out" alone does not.
  const Case cases[] = {
      {Json::object(), "", ""},
      {Json::obj({{"wallet_id", std::string(31, 'a')}}), "WALLET_ID_INVALID", "wallet_id must be a valid wallet id"},
      {Json::obj({{"wallet_id", std::string(31, 'a') + "-"}}), "WALLET_ID_INVALID",
       "wallet_id must be a valid wallet id"},
      {Json::obj({{"sender", "abc"}}), "WALLET_ID_INVALID", "sender_wallet_id must be a valid wallet id"},
      {Json::obj({{"receiver_wallet_id", "x"}}), "WALLET_ID_INVALID", "receiver_wallet_id must be a valid wallet id"},
      {Json::obj({{"wallet_id", W}, {"direction", "up"}}), "TRANSACTION_DIRECTION_INVALID",
       "direction must be incoming, outgoing or both"},
      {Json::obj({{"direction", "out"}}), "TRANSACTION_DIRECTION_REQUIRES_WALLET",
       "wallet_id is required when direction is set"},
      {Json::obj({{"direction", "both"}}), "", ""},
      {Json::obj({{"wallet_id", W}, {"direction", "IN"}}), "", ""},
  };
  for (const auto& c : cases) {
    auto [code, message] = explorerValidateTransactionFilters(c.payload);
    EXPECT_EQ(code, c.code) << message;
    EXPECT_EQ(message, c.message);
  }
}

TEST(ExplorerFilters, OtherLists) {
  struct Case {
    const char* name;
    explorerWhere got;
    std::string text;
    std::vector<std::string> args;
  };
  // Wallet balances are compared as decimal text, so "1,5" is bound as 1.500000000 here and not as
  // units. Coupon status is derived from expires_at and binds nothing, and an unknown status adds
  // no condition. The coupon wallet filter binds the same id twice, as $2 for the sender and $3
  // for the receiver.
  const Case cases[] = {
      {"wallet contains and balances", explorerWalletWhere(Json::obj({{"wallet", "ab_c"}, {"balance_min", "1,5"},
                                                                      {"balance_max", "x"}})),
       "WHERE w.wallet_id LIKE $1 AND w.balance >= $2::numeric", {"%ab_c%", "1.500000000"}},
      {"dsr status as written", explorerDSRWhere(Json::obj({{"wallet_id", "W1"}, {"status", "ACTIVE"}})),
       "WHERE r.wallet_id = $1 AND r.status = $2", {"W1", "ACTIVE"}},
      {"coupon status any case", explorerZKCouponWhere(Json::obj({{"status", "ACTIVE"}})),
       "WHERE c.expires_at >= CURRENT_TIMESTAMP", {}},
      {"coupon expired", explorerZKCouponWhere(Json::obj({{"status", "expired"}})),
       "WHERE c.expires_at < CURRENT_TIMESTAMP", {}},
      {"coupon other status", explorerZKCouponWhere(Json::obj({{"status", "paused"}})), "", {}},
      {"coupon by wallet", explorerZKCouponWhere(Json::obj({{"zk_id", "z1"}, {"wallet", "W"}})),
       "WHERE c.id LIKE $1 AND EXISTS (SELECT 1 FROM zk_payments p JOIN ttx t ON t.tx_hash = p.tx_hash WHERE "
       "p.zk_id = c.id AND (t.sender = $2 OR t.receiver = $3))",
       {"%z1%", "W", "W"}},
      {"active blocks by blockid", explorerZKActiveBlockWhere(Json::obj({{"blockid", "b1"}, {"zk_id", "z"}})),
       "WHERE block_id LIKE $1 AND zk_id LIKE $2", {"%b1%", "%z%"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.Text, c.text) << c.name;
    EXPECT_EQ(argTexts(c.got), c.args) << c.name;
  }
}

}  // namespace
}  // namespace meshd::explorer
