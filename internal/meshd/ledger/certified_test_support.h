// Shared pieces of the certified apply tests: a ledger App with the ledger
// state, funded wallets, requests of the public transfer's shape and an active
// network configuration with chosen validators and threshold.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/frame/env_test_support.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/ledger_test_support.h"
#include "meshd/ledger/state.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/state.h"
#include "meshd/traffic/traffic.h"

namespace meshd::ledger::test_support {

inline walletTransferRequest transferRequest(const std::string& from, const std::string& to,
                                             const std::string& units, const std::string& key) {
  walletTransferRequest r;
  r.FromWalletID = from;
  r.ToWalletID = to;
  r.AmountUnits = units;
  r.AmountDecimal = frame::formatUnitsToDecimal9(units);
  r.Reason = "wallet_transfer";
  r.ReferenceType = "wallet_transfer";
  r.ReferenceID = key;
  r.IdempotencyKey = key;
  return r;
}

// Reads of the table on the App's database fail while read_faults holds a
// row: the table is read through a view of that name.
inline void failReadsOf(frame::App& a, const std::string& table) {
  execSQL(a,
          "CREATE TABLE IF NOT EXISTS read_faults (at timestamptz);"
          " CREATE OR REPLACE FUNCTION reads_answer() RETURNS boolean LANGUAGE plpgsql VOLATILE AS $f$"
          " BEGIN IF EXISTS (SELECT 1 FROM read_faults) THEN RAISE EXCEPTION 'read refused'; END IF;"
          " RETURN true; END $f$;");
  const std::string rows = table + "_rows";
  execSQL(a, "ALTER TABLE " + table + " RENAME TO " + rows + "; CREATE VIEW " + table + " AS SELECT * FROM " +
                 rows + " WHERE reads_answer(); INSERT INTO read_faults VALUES (now())");
}

class CertifiedTest : public LedgerTest {
 protected:
  void openCertified(const std::string& name) {
    env_.set("RELAY_PUBLIC_URL", "https://relay-a.example/");
    env_.unset("APP_URL");
    env_.unset("LOCAL_URL");
    env_.unset("KNOWN_PEERS");
    open(name);
    app_.ledger = newState(app_);
  }
  // An active configuration whose membership names the validators and the
  // financial threshold (read from the tables, so the App counts as configured).
  // On another App when one is given.
  void activeConfig(const std::vector<std::string>& validators, int threshold, frame::App* on = nullptr) {
    frame::App& a = on ? *on : app_;
    std::string list;
    for (const auto& v : validators) list += (list.empty() ? "\"" : ",\"") + v + "\"";
    a.cfg.DB.Configured = true;
    execSQL(
        a,
        "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, status)"
        " VALUES (7, 'h7', '{\"committee_threshold\": " +
            std::to_string(threshold) + "}', '{\"membership_epoch\": 3, \"financial_validators\": [" + list +
            "], \"quorum_policy\": {\"financial_threshold\": " + std::to_string(threshold) +
            "}}', 'active');"
            "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (7, 'h7')");
  }
  // What public money through certified apply needs: this node as the one
  // validator, the genesis certificate and the three switches.
  void enablePublicMoneyPath() {
    activeConfig({"https://relay-a.example/"}, 1);
    exec("INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
    for (auto key : {"RELAY_LEDGER_PRODUCTION_FINALITY", "RELAY_LEDGER_CERTIFIED_WRITES",
                     "RELAY_LEDGER_CERTIFIED_APPLY_ENGINE"})
      env_.set(key, "1");
    env_.set("RELAY_LEDGER_QUORUM_REQUIRED", "1");
  }
  platform::Result<certifiedTransferOutcome> apply(const walletTransferRequest& r,
                                                   const WalletLedgerTransferMetadata& m = {}) {
    return applyCertifiedWalletTransferWithRetry(app_, ctx(), r, m);
  }

  void exec(const std::string& sql) { execSQL(app_, sql); }
  // The active configuration's financial validators, with relay-b (which no
  // registry row names) among the active relays: the registry then leaves them
  // as they are. Threshold 1.
  void configuredValidators(const std::string& validatorsJSON, frame::App* on = nullptr) {
    execSQL(
        on ? *on : app_,
        "UPDATE network_config_records SET membership_json = '{\"membership_epoch\": 3, \"active_relays\":"
        " [\"https://relay-b.example/\"], \"financial_validators\": " +
            validatorsJSON + ", \"quorum_policy\": {\"financial_threshold\": 1}}'");
  }
  void failReadsOf(const std::string& table, frame::App* on = nullptr) {
    test_support::failReadsOf(on ? *on : app_, table);
  }
  // n registered senders ("S" and 31 digits), each minted the units.
  std::vector<std::string> fundSenders(int n, const std::string& units) {
    std::vector<std::string> senders;
    std::string sql;
    for (int i = 0; i < n; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "S%031d", i);
      senders.push_back(id);
      sql += "INSERT INTO wallet_keys (wallet_id) VALUES ('" + senders.back() + "');";
      sql += "INSERT INTO minting (receiver, amount) VALUES ('" + senders.back() + "', " + units + ");";
    }
    exec(sql);
    return senders;
  }

  frame::test_support::EnvGuard env_;
  // The origin certifies with a node key of its own, and the peer holds that
  // key for the origin's base URL as an active relay, as its registry would.
  void trustOriginOn(frame::App& peer) {
    auto key = traffic::nodeKeyFromSeed(std::vector<uint8_t>(32, 0x5a));
    ASSERT_TRUE(key);
    const std::string publicKey = platform::crypto::hexEncode(platform::crypto::ByteView(key->publicKey));
    traffic::State& st = traffic::ensureAdmissionShield(app_);
    {
      std::lock_guard lock(st.outboundMu);
      st.nodeKey = std::make_shared<const traffic::NodeSigningKey>(std::move(*key));
      st.nodeKeyLoaded = true;
    }
    execSQL(peer,
            "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
            " base_url, status, challenge_status) VALUES ('relay-a', 'relay', '" +
                std::string(32, 'O') + "', '" + std::string(32, 'O') + "', '" + publicKey +
                "', 'https://relay-a.example/', 'active', 'verified')");
  }
};

}  // namespace meshd::ledger::test_support
