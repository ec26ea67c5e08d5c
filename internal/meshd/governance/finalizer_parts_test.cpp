// The small rules of the finalizer: retry delays, failure reasons, cut error
// texts and the wake signal.
#include <gtest/gtest.h>

#include <string>

#include "meshd/frame/app.h"
#include "meshd/governance/finalization_jobs.h"
#include "meshd/governance/finalizer_worker.h"
#include "meshd/governance/governance.h"
#include "meshd/governance/state.h"

namespace meshd::governance {
namespace {

// The delay doubles with each attempt from one second: attempt 5 gives 2^4 = 16 and attempt 9
// gives 2^8 = 256, where it stays for attempt 12. Zero and negative counts wait as long as the
// first attempt.
TEST(GovernanceFinalizerParts, RetryBackoff) {
  const std::pair<int64_t, int64_t> cases[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {5, 16}, {9, 256}, {12, 256}};
  for (auto [attempts, seconds] : cases)
    EXPECT_EQ(governanceRetryBackoff(attempts).count(), seconds) << attempts;
}

TEST(GovernanceFinalizerParts, FailureReasons) {
  // The reason is the text's first word in lower case, with a dot turned into an underscore and a
  // hyphen kept. Text that leaves nothing usable, such as "::", gives "unknown".
  const std::pair<const char*, const char*> cases[] = {
      {"governance transactional outbox is unavailable", "governance"},
      {"", "unknown"},
      {"ERROR: relation \"x\" does not exist (SQLSTATE 42P01)", "error"},
      {"  Timeout", "timeout"},
      {"ledger.wallet-not found", "ledger_wallet-not"},
      {"::", "unknown"},
  };
  for (auto [text, reason] : cases) {
    platform::Error err(text);
    EXPECT_EQ(governanceFailureReason(&err), reason) << text;
  }
  EXPECT_EQ(governanceFailureReason(nullptr), "unknown");
}

TEST(GovernanceFinalizerParts, ErrorTextsAreCutOnACharacterBoundary) {
  EXPECT_EQ(truncateGovernanceError(std::string(600, 'x')), std::string(500, 'x'));
  EXPECT_EQ(truncateGovernanceError("short"), "short");
  // A two-byte character across the cut is dropped whole.
  std::string text = std::string(499, 'x') + "\xC3\xA9" + "tail";
  // 499 + 2 bytes put the limit of 500 between the two bytes of the character, so the cut moves
  // back to 499.
  EXPECT_EQ(truncateGovernanceError(text), std::string(499, 'x'));
  EXPECT_EQ(truncateGovernanceError(static_cast<const platform::Error*>(nullptr)), "");
}

TEST(GovernanceFinalizerParts, SignalsBeforeTheStartDoNothingAndBurstsCollapse) {
  frame::App app;
  app.governance = newState(app);
  signalGovernanceFinalizer(app);
  EXPECT_FALSE(app.governance->wakePending);
  EXPECT_EQ(*governanceFinalizerSnapshot(app).find("enabled"), Json(false));
  {
    // Opens the gate by hand, as startGovernanceFinalizer does, but without starting its worker
    // tasks.
    std::lock_guard lock(app.governance->mu);
    app.governance->wakeOpen = true;
  }
  signalGovernanceFinalizer(app);
  signalGovernanceFinalizer(app);
  const platform::Context live;
  // The flag is already set, so this returns at once and clears it; the second signal left nothing
  // extra to consume.
  EXPECT_TRUE(waitGovernanceWake(app, live, std::chrono::seconds(30)));  // one waiting wake
  EXPECT_FALSE(app.governance->wakePending);
  EXPECT_TRUE(waitGovernanceWake(app, live, std::chrono::milliseconds(1)));  // the time passes
  std::stop_source stop;
  stop.request_stop();
  // A stopped context ends the wait early, and false tells the loop to quit.
  EXPECT_FALSE(waitGovernanceWake(app, platform::Context(stop.get_token()), std::chrono::seconds(30)));
  EXPECT_TRUE(waitGovernanceWake(app, live, std::chrono::seconds(0)));
}

}  // namespace
}  // namespace meshd::governance
