// The key a coupon's signed block list is checked with: the coupon row's,
// decoded with the read whose key is verified; a row changed is what the next
// read gives.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/encoding.h"
#include "meshd/zk/routes/block_sign.h"
#include "meshd/zk/routes/mutation_errors.h"
#include "meshd/zk/sql_text.h"

namespace meshd::zk {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A stand-in public key of the right size.
Bytes keyBytes(uint8_t b) {
  return Bytes(frame::kMLDSA65PublicKeyBytes, b);
}
std::string keyText(uint8_t b) {
  return frame::encodeBase64URLRaw(keyBytes(b));
}

TEST(ZKSigningKeys, TheReadCarriesTheRowsKeyDecoded) {
  frame::App app;
  frame::test_support::connect(app, "zk_signing_keys");
  const std::string id = "zk-keys-1";
  frame::test_support::execSQL(app, "INSERT INTO zk_coupons (id, public_key, expires_at) VALUES ('" + id +
                                        "', '" + keyText(1) + "', now() + interval '1 day')");
  const auto ctx = platform::Context().with_timeout(5s);
  auto conn = app.hotPool()->acquire(ctx);
  ASSERT_TRUE(conn) << conn.error().message();
  struct Case {
    const char* name;
    std::string set;
    std::optional<Bytes> want;
  } cases[] = {{"as stored", "", keyBytes(1)},
               {"another key", "public_key = '" + keyText(2) + "'", keyBytes(2)},
               {"a text that does not decode", "public_key = '-'", std::nullopt},
               {"the first key again", "public_key = '" + keyText(1) + "'", keyBytes(1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.set.empty()) frame::test_support::execSQL(app, "UPDATE zk_coupons SET " + c.set);
    auto read = zkCouponSigningMaterial(ctx, *conn, id, false);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(read->DecodedKey);
    EXPECT_EQ(*read->DecodedKey, c.want);
  }
  // A read whose key is only compared carries no decoding.
  auto compared = zkCouponSigningMaterial(ctx, *conn, id, false, false);
  ASSERT_TRUE(compared) << compared.error().message();
  EXPECT_FALSE(compared->DecodedKey);
}

// The decoding the material carries is the one checked, not its text decoded
// again: one of the wrong size is refused before any verifier is asked (this
// App has none), though the text is a key.
TEST(ZKSigningKeys, TheCarriedDecodingIsTheOneChecked) {
  frame::App app;
  zkSigningMaterial m{keyText(1), "ML-DSA-65", nowUTCMicros() + std::chrono::hours(1),
                      std::make_shared<const std::optional<Bytes>>(Bytes(5, 1))};
  auto st =
      zkVerifyBlockSignature(app, platform::Context().with_timeout(5s), "zk-keys-2", {}, Bytes(3, 1), m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::wraps(st.error(), zkSignatureInvalidError())) << st.error().message();
}

}  // namespace
}  // namespace meshd::zk
