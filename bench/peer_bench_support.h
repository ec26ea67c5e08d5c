// What the peer apply benches share: ML-DSA-65 keys from a seed byte with
// their wallet ids, the receiving relay's App, the rows by which it trusts the
// origin as its one financial validator and holds its senders' keys and funds,
// signed transfers and the origin's signature on a certificate.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <chrono>
#include <utility>

#include "bench_db.h"
#include "lattix/qor_pq_bridge.h"
#include "meshd/chain/state.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/app.h"
#include "meshd/frame/encoding.h"
#include "meshd/ledger/certificate_signature.h"
#include "meshd/ledger/ledger.h"
#include "meshd/ledger/state.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/traffic/traffic.h"
#include "meshd/wallets/transfer_hash.h"
#include "meshd/wallets/wallet_id.h"
#include "meshd/wallets/wallets.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"

namespace bench {

struct peerKey {
  std::vector<uint8_t> pk = std::vector<uint8_t>(QOR_PQ_MLDSA65_PUBLIC_KEY_BYTES);
  std::vector<uint8_t> sk = std::vector<uint8_t>(QOR_PQ_MLDSA65_SECRET_KEY_BYTES);
  std::string transport, walletID;
};

[[noreturn]] inline void peerBenchDie(const std::string& what) {
  dieAs("peer bench key", what);
}

inline peerKey peerKeyOf(uint8_t seedByte) {
  peerKey k;
  std::vector<uint8_t> seed(QOR_PQ_MLDSA65_SEED_BYTES, seedByte);
  if (qor_pq_mldsa65_keypair_from_seed(seed.data(), k.pk.data(), k.sk.data()) != 0) peerBenchDie("keypair");
  k.transport = meshd::frame::encodeBase64URLRaw(k.pk);
  auto id = meshd::wallets::deriveWalletIDFromSignPublicKey(k.transport, "ML-DSA-65");
  if (!id) peerBenchDie(id.error().message());
  k.walletID = *id;
  return k;
}

// Configuration epoch 3 (membership 1) naming the origin alone, threshold 1;
// the origin as an active relay with its key; each sender registered and minted.
inline std::string trustOriginSQL(const std::string& originURL, const peerKey& origin,
                                  const std::vector<peerKey>& senders) {
  std::string sql =
      "INSERT INTO network_config_records (config_epoch, config_hash, policy_json, membership_json, status)"
      " VALUES (3, 'h3', '{}', '{\"membership_epoch\": 1, \"financial_validators\": [\"" +
      originURL +
      "\"], \"quorum_policy\": {\"financial_threshold\": 1}}', 'active');"
      "INSERT INTO network_config_active (config_epoch, config_hash) VALUES (3, 'h3');"
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
      " status, challenge_status) VALUES ('origin', 'relay', '" +
      std::string(32, 'O') + "', '" + std::string(32, 'O') + "', '" + origin.transport + "', '" + originURL +
      "', 'active', 'verified');";
  for (const auto& s : senders)
    sql += "INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES ('" + s.walletID + "', '" + s.transport +
           "'); INSERT INTO minting (receiver, amount) VALUES ('" + s.walletID + "', 1000000000000);";
  return sql;
}

// A receiving relay's App over the database: ledger, chain and wallets, with
// lattix (at lattixPath) as its signature verifier.
inline void openPeerBenchApp(meshd::frame::App& app, const std::string& url, const char* lattixPath) {
  using namespace std::chrono_literals;
  app.pool = openPool(url, platform::db::PoolOptions{.max_conns = 8});
  app.chain = meshd::chain::newState(app);
  app.ledger = meshd::ledger::newState(app);
  app.wallets = meshd::wallets::newState(app);
  app.cfg.PQ.Path = lattixPath;
  app.cfg.PQ.Configured = true;
  app.cfg.PQ.Daemon = true;
  app.cfg.PQ.PoolSize = 2;
  app.cfg.PQ.RequestLimit = 10s;
  meshd::traffic::ensureAdmissionShield(app);
}

// A transfer of units signed by the sender's key at the time given, with the
// metadata (tx hash, signature, time, memo) its certificate carries.
inline std::pair<meshd::ledger::walletTransferRequest, meshd::ledger::WalletLedgerTransferMetadata>
signedBenchTransfer(const peerKey& from, const std::string& to, const std::string& units, const std::string& key,
                    const std::string& memo, int64_t atMicro) {
  meshd::ledger::walletTransferRequest r;
  r.FromWalletID = from.walletID;
  r.ToWalletID = to;
  r.AmountUnits = units;
  r.AmountDecimal = meshd::frame::formatUnitsToDecimal9(units);
  r.Reason = r.ReferenceType = "wallet_transfer";
  r.IdempotencyKey = key;
  r.Memo = memo;
  r.Microtimestamp = atMicro;
  auto digest = meshd::ledger::walletTransferMessageHash(r);
  std::vector<uint8_t> sig(QOR_PQ_MLDSA65_SIGNATURE_BYTES);
  size_t len = 0;
  qor_pq_mldsa65_sign_deterministic(digest.data(), digest.size(), from.sk.data(), sig.data(), &len);
  sig.resize(len);
  r.Signature = platform::crypto::hexEncode(sig);
  meshd::ledger::WalletLedgerTransferMetadata m;
  auto hash = meshd::wallets::walletTransferHash(r.FromWalletID, r.ToWalletID, r.AmountDecimal, r.Signature, atMicro);
  m.TxHash.assign(hash.begin(), hash.end());
  m.Signature = sig;
  m.CreatedAtMicro = atMicro;
  m.Memo = r.Memo;
  m.MemoSet = true;
  return {std::move(r), std::move(m)};
}

// The certifier's name and signature on a certificate, as the origin signs it.
inline void signAsCertifier(platform::json::Json& certificate, const std::string& validator,
                            const peerKey& origin) {
  certificate[std::string(meshd::ledger::kCertifierRelayKey)] = validator;
  auto text = meshd::ledger::ledgerCertificateSigningText(certificate);
  if (!text) peerBenchDie(text.error().message());
  auto sig = meshd::traffic::signMLDSA65(
      origin.sk, meshd::traffic::ByteView(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!sig) peerBenchDie(sig.error().message());
  certificate[std::string(meshd::ledger::kCertifierSignatureKey)] = platform::crypto::hexEncode(*sig);
}

}  // namespace bench
