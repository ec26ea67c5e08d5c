// The bodies and rows of the governance route tests: a settings-update vote,
// a cast, and the rows that make a wallet a funded voter of the electorate.
#pragma once

#include <cstdint>
#include <string>

#include "meshd/governance/governance_test_support.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace meshd_test {

using platform::json::Json;

// 100 QOR: the settings-update deposit of a ten-day vote under the default settings.
inline constexpr const char* kSettingsDepositUnits = "100000000000";

inline std::string dumped(const Json& v) {
  auto s = platform::json::dump(v);
  return s ? *s : "<unencodable>";
}

// A ten-day vote that sets the service join fee.
inline Json settingsVoteBody(const std::string& voteID, const std::string& proposer,
                             const std::string& deposit = kSettingsDepositUnits,
                             const std::string& fee = "7") {
  return Json::obj(
      {{"vote_id", voteID},
       {"proposal_type", "settings_update"},
       {"title", "service join fee"},
       {"proposer_wallet_id", proposer},
       {"deposit_units", deposit},
       {"duration_days", 10},
       {"proposal", Json::obj({{"settings", Json::obj({{"fees", Json::obj({{"service_join_fee", fee}})}})},
                               {"reason", "cheaper services"},
                               {"effective_delay_seconds", 0}})}});
}

inline Json castBody(const std::string& voteID, const std::string& voter, const std::string& option,
                     const std::string& power = "5") {
  return Json::obj({{"vote_id", voteID},
                    {"voter_id", voter},
                    {"group", "wallet"},
                    {"option", option},
                    {"power_units", power}});
}

// The key of the signer, `qor` whole tokens minted to it and the same in the
// balance cache the electorate reads (10000 QOR is the wallet minimum).
inline std::string fundedVoterRows(const meshd::governance::test_support::Signer& s, int64_t qor) {
  const std::string units = std::to_string(qor) + "000000000";
  return meshd::governance::test_support::walletKeyRow(s) +
         ";INSERT INTO minting (receiver, amount) VALUES ('" + s.wallet + "', " + units +
         ");INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('" + s.wallet + "', " +
         std::to_string(qor) + ");";
}

// A test trigger that holds every VOTE_FINALIZED insert (and with it the
// chain's lock) until the test gives up its session lock on `gate`.
inline std::string holdFinalizationsAtGate(const std::string& gate) {
  return "CREATE FUNCTION test_hold_finalization() RETURNS trigger LANGUAGE plpgsql AS $$"
         " BEGIN PERFORM pg_advisory_xact_lock_shared(" +
         gate +
         "); RETURN NEW; END $$;"
         "CREATE TRIGGER test_hold_finalization BEFORE INSERT ON system_chain_entries FOR EACH ROW"
         " WHEN (NEW.entry_type = 'VOTE_FINALIZED') EXECUTE FUNCTION test_hold_finalization();";
}

}  // namespace meshd_test
