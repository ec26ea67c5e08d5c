// The certified-ledger network of a multi-relay test: the switches, the rows
// every relay of it sees, and a transfer body signed by a test wallet.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "meshd/frame/amounts.h"
#include "meshd/frame/encoding.h"
#include "meshd/ledger/transfer_signature.h"
#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/value.h"
#include "support/relay_node.h"

namespace meshd_test {

using platform::json::Json;

inline const std::map<std::string, std::string> kCertifiedLedgerSwitches = {
    {"RELAY_LEDGER_PRODUCTION_FINALITY", "1"},
    {"RELAY_LEDGER_CERTIFIED_WRITES", "1"},
    {"RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1"}};

// The network both relays see: the primary named by the configuration, the
// registered relays (with their node keys) as the financial validators with a
// threshold of 1, and alice's key and funds (as the identity and faucet
// replication would have left them).
inline void certifiedNetworkRows(Relay& r, const Relay& primary, const std::vector<const Relay*>& relays,
                                 const meshd::wallets::test_support::TestWallet& alice) {
  r.exec(
      "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, status)"
      " VALUES (3, 'h3', '{\"wallet_ledger_primary_url\": \"" +
      primary.url +
      "\"}', '{\"membership_epoch\": 1, \"quorum_policy\": {\"financial_threshold\": 1}}', 'active');" +
      "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (3, 'h3');");
  for (const Relay* relay : relays)
    r.exec(
        "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
        " base_url, status, challenge_status) VALUES ('" +
        relay->name + "', 'relay', '" + std::string(32, 'O') + "', '" + std::string(32, 'O') + "', '" +
        meshd::frame::encodeBase64URLRaw(relay->key.publicKey) + "', '" + relay->url +
        "', 'active', 'verified')");
  r.exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + alice.walletID + "', '" +
         alice.signKey + "'); INSERT INTO minting (receiver, amount) VALUES ('" + alice.walletID +
         "', 50000000000)");
}

// A signed transfer body: the signature covers signedUnits (the body's own
// amount unless another is given).
inline Json signedTransferBody(const meshd::wallets::test_support::TestWallet& from, const std::string& to,
                               const std::string& units, int64_t at, std::string signedUnits = "",
                               const meshd::wallets::test_support::TestWallet* delegate = nullptr) {
  meshd::ledger::walletTransferRequest r;
  r.FromWalletID = from.walletID;
  r.ToWalletID = to;
  r.AmountDecimal = meshd::frame::formatUnitsToDecimal9(signedUnits.empty() ? units : signedUnits);
  r.Microtimestamp = at;
  if (delegate) r.DelegatePubkey = delegate->signKey;
  const meshd::wallets::test_support::TestWallet& signer = delegate ? *delegate : from;
  Json body = Json::obj({{"from_wallet_id", from.walletID},
                         {"to_wallet_id", to},
                         {"amount_units", units},
                         {"microtimestamputc", at},
                         {"signature", signer.signDigestOf(meshd::ledger::walletTransferSigningText(r))}});
  if (delegate) body["delegate_pubkey"] = delegate->signKey;
  return body;
}

}  // namespace meshd_test
