/*
 * Checks listed and unlisted states twice, as bare text and carried by a wrapped error, expecting
 * the same answer.
 */
#include "meshd/frame/transient_db_errors.h"

#include <gtest/gtest.h>

namespace meshd::frame {
namespace {

// 40002 is refused although it shares its class with 40001, so whole codes must be compared.
TEST(TransientDatabaseErrors, StatesThatPassWhenOthersEnd) {
  struct Case {
    const char* state;
    bool transient;
  } cases[] = {
      {"40001", true},  {"40P01", true},  {"55P03", true},  {"57014", true}, {"53200", true},
      {"53300", false}, {"53100", false}, {"23505", false}, {"40002", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transientSqlState(c.state), c.transient) << c.state;
    // Found through the error's cause as well.
    auto err = platform::Error(platform::ErrorCode::Database, "boom").set_sqlstate(c.state).wrap("step");
    EXPECT_EQ(transientDatabaseError(err), c.transient) << c.state;
  }
}

}  // namespace
}  // namespace meshd::frame
