// The include rules, page numbers and times of wallet info.
#include <gtest/gtest.h>

#include "meshd/wallets/finance/wallet_info.h"
#include "platform/json/reader.h"

namespace meshd::wallets {
namespace {

using platform::json::Json;

// Each row gives the include value as JSON text. In the first accepted list the second "zk" is
// dropped, so the first mention sets the place, and in the array row one element brings two parts
// with its comma.
TEST(WalletInfoInclude, PartsInRequestOrder) {
  const std::vector<std::string> all = {"balance", "transactions", "dsr-list", "zk"};
  struct Case {
    const char* include;  // JSON; nullptr: absent
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {nullptr, all, true},
      {R"("")", all, true},
      {R"(" , ,")", all, true},
      {R"([])", all, true},
      {R"("zk, balance,zk")", {"zk", "balance"}, true},
      {R"(["transactions,zk", " balance"])", {"transactions", "zk", "balance"}, true},
      {R"("balance,history")", {}, false},
      {R"("Balance")", {}, false},
  };
  for (const auto& c : cases) {
    std::optional<Json> v;
    if (c.include) v = *platform::json::parse(c.include);
    auto [parts, ok] = walletInfoIncludeParts(v ? &*v : nullptr);
    EXPECT_EQ(ok, c.ok) << (c.include ? c.include : "<absent>");
    // After a refusal only the flag counts; what the returned list then holds is left open.
    if (ok) {
      EXPECT_EQ(parts, c.want) << (c.include ? c.include : "<absent>");
    }
  }
  // The text between the two commas stays as an empty piece, so callers of the splitter must skip
  // blanks themselves.
  EXPECT_EQ(splitWalletInfoInclude(" a,,b "), (std::vector<std::string>{"a", "", "b"}));
}

TEST(WalletInfoPage, PositiveIntegersOnly) {
  struct Case {
    const char* payload;
    int64_t want;
  } cases[] = {{R"({})", 1},
               {R"({"page": "3"})", 3},
               {R"({"page": 2})", 2},
               {R"({"page": "0"})", 1},
               {R"({"page": "-2"})", 1},
               {R"({"page": "two"})", 1},
               {R"({"page": " 4 "})", 4}};
  // The default passed is 1, so a missing key, "0", "-2" and "two" all give 1.
  for (const auto& c : cases)
    EXPECT_EQ(parsePayloadPage(*platform::json::parse(c.payload), "page", 1), c.want) << c.payload;
}

TEST(WalletInfoTime, MicrosecondsAsUTCText) {
  // The fraction is dropped: 1714568645123456 is 1714568645 whole seconds plus 123456
  // microseconds.
  EXPECT_EQ(walletInfoFormatMicrotime(1714568645123456), Json("2024-05-01 13:04:05"));
  // One microsecond short of a full second still counts as no time.
  EXPECT_EQ(walletInfoFormatMicrotime(999999), Json());
  EXPECT_EQ(walletInfoFormatMicrotime(0), Json());
  EXPECT_EQ(walletInfoFormatMicrotime(-5), Json());
}

}  // namespace
}  // namespace meshd::wallets
