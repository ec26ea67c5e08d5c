// meshctl devnet: a one-relay network on one machine, made the way a real
// network is made. "init" writes, in one transaction, what a network holds
// before its relays speak: this relay's registry record, the faucet wallet's
// genesis funds and the genesis ledger certificate. "activate" then has the
// running relay propose, approve and activate the one-relay network
// configuration with its own signed peer calls. Both leave what is already
// there alone, so they run on every start.

#include <chrono>
#include <iostream>
#include <thread>

#include "client.h"
#include "commands.h"
#include "lattix/qor_pq_bridge.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/encoding.h"
#include "meshd/frame/env.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/peer_proof.h"
#include "meshd/wallets/wallet_id.h"
#include "output.h"
#include "platform/crypto/digest.h"
#include "platform/db/pool.h"
#include "platform/db/tx.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshctl {

namespace {

using platform::json::Json;
using namespace std::chrono_literals;

constexpr const char* kDevnetUsage =
    "usage: meshctl devnet init --database-url URL --relay-url URL --key-file FILE --faucet-wallet-id ID\n"
    "                           [--faucet-units N]\n"
    "       meshctl devnet activate --relay-url URL --key-file FILE --faucet-wallet-id ID [--grant-units N]\n"
    "                               [--timeout 60s]\n"
    "       meshctl devnet settle --relay-url URL --key-file FILE";

// The bridge call reports success as 0. The buffer starts zeroed and is read as a C string, so the
// id ends at its first zero byte.
std::string walletIDOfKey(const platform::crypto::Bytes& publicKey) {
  char id[QOR_PQ_WALLET_ID_BUFFER_BYTES] = {};
  if (qor_pq_wallet_id_from_canonical_sign_public_key(publicKey.data(), publicKey.size(),
                                                      reinterpret_cast<uint8_t*>(id)) != 0)
    fatal("devnet: the node key gives no wallet id");
  return id;
}

// The secret key alone could sign, but runInit also needs the public key for the registry record
// and the wallet id, so a key file without a seed is refused here for each subcommand.
meshd::traffic::NodeSigningKey loadKey(const std::string& path) {
  auto key = meshd::traffic::loadNodeKeyFile(path);
  if (!key) fatal("devnet: node key: " + key.error().message());
  if (key->publicKey.empty()) fatal("devnet: the node key file holds no seed, so its public key is unknown");
  return std::move(*key);
}

// The later steps rely on the normalised form: the peer id is derived from it, isThisNetwork
// compares against it, and PeerCaller expects its closing slash.
std::string relayURL(const std::string& raw) {
  std::string url = meshd::frame::normalizeRelayBaseURL(raw);
  if (url.empty()) fatal("devnet: --relay-url is not a relay base URL: " + raw);
  return url;
}

// The genesis certificate as the ledger bootstrap makes it from an approved
// packet. A one-relay network has no peers whose financial tables could be
// compared, so its packet is the plan of a network without checksums.
Json genesisCertificate(int64_t membershipEpoch) {
  // The hash of the two-character text "[]", an empty list; it serves below as both the ledger
  // hash and the certificate hash.
  const std::string stateHash = platform::crypto::sha256Hex("[]");
  return Json::obj({{"schema", "orvek.relay.ledger.certificate.v1"},
                    {"membership_epoch", membershipEpoch},
                    {"ledger_height", 0},
                    {"prev_ledger_hash", "genesis"},
                    {"ledger_hash", stateHash},
                    {"certificate_hash", stateHash},
                    {"quorum_required", 2},
                    {"votes", Json()},
                    {"bootstrap_domains", Json::array()}});
}

// Checks the flags and the key before it opens the database, then runs its statements in one
// transaction. Each statement leaves existing data in place or changes only rows that need it, so
// a second run is harmless. The row counts of three statements become the booleans of the printed
// result.
int runInit(int argc, char** argv) {
  std::string databaseURL, url, keyFile, faucetWallet, faucetUnits = "1000000000000000";
  meshd::tools::FlagSet flags("devnet init", &std::cerr);
  flags.Text("database-url", &databaseURL, "PostgreSQL database URL (required)");
  flags.Text("relay-url", &url, "this relay's public base URL (required)");
  flags.Text("key-file", &keyFile, "the node key file (required)");
  flags.Text("faucet-wallet-id", &faucetWallet, "the faucet wallet (required)");
  flags.Text("faucet-units", &faucetUnits, "genesis funds of the faucet wallet, in units");
  parseFlagsOrExit(flags, argsFrom(argc, argv, 1));
  requireFlags(flags, {{"database-url", &databaseURL},
                       {"relay-url", &url},
                       {"key-file", &keyFile},
                       {"faucet-wallet-id", &faucetWallet}});
  url = relayURL(url);
  if (!meshd::wallets::isWalletID(faucetWallet)) fatal("devnet init: --faucet-wallet-id is not a wallet id");
  // Only digits are accepted, with at least one that is not zero: "000" and "-5" are refused,
  // "0010" passes. The amount stays text up to the numeric cast in SQL, so no integer type limits
  // its size.
  if (faucetUnits.empty() || faucetUnits.find_first_not_of("0123456789") != std::string::npos ||
      faucetUnits.find_first_not_of('0') == std::string::npos)
    fatal("devnet init: --faucet-units must be a positive whole number");
  const auto key = loadKey(keyFile);
  const std::string signKey = meshd::frame::encodeBase64URLRaw(key.publicKey);
  const std::string nodeWallet = walletIDOfKey(key.publicKey);
  // The id follows from the address, so the same key at a new address gets a new node_id and with
  // it a new registry row.
  const std::string peerID = meshd::frame::stableRelayPeerID(url);

  auto pool = platform::db::Pool::create(databaseURL);
  if (!pool) fatal("devnet init: " + pool.error().message());
  // One 30 s budget covers getting the connection, every statement and the commit; time spent
  // waiting for the advisory lock counts against it.
  const auto ctx = platform::Context().with_timeout(30s);
  auto conn = pool->acquire(ctx);
  if (!conn) fatal("devnet init: " + conn.error().message());
  auto tx = conn->begin(ctx);
  if (!tx) fatal("devnet init: " + tx.error().message());
  // Runs one statement inside the transaction and returns the number of rows it touched. A failure
  // ends the run before the commit, and PostgreSQL discards an open transaction when its
  // connection goes away, so no partial setup remains.
  auto step = [&](std::string_view what, std::string_view sql,
                  const std::vector<platform::db::Param>& params) {
    auto n = tx->exec(ctx, sql, params);
    if (!n) fatal("devnet init: " + std::string(what) + ": " + n.error().message());
    return *n;
  };
  // Serialises two starts on one database.
  step("lock", "SELECT pg_advisory_xact_lock(hashtext('meshctl devnet init'))", {});
  // The relay at this address, active and verified as an approved relay is.
  // The same node at an earlier address is taken off, so that the registry
  // keeps one active relay.
  const int64_t registered = step(
      "registry",
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey, base_url,"
      " status, challenge_status) VALUES ($1, 'relay', $2, $2, $3, $4, 'active', 'verified')"
      " ON CONFLICT (node_id) DO NOTHING",
      {"dev-relay-" + peerID, nodeWallet, signKey, url});
  step("registry",
       "UPDATE network_nodes SET status = 'offline', updated_at = now() WHERE node_type = 'relay'"
       " AND sign_pubkey = $1 AND base_url <> $2 AND status = 'active'",
       {signKey, url});
  // The relay's own wallet is its node key's: the console's relay wallet and the
  // receiver of spend tickets that name none.
  step("relay wallet",
       "INSERT INTO settings (key, value) VALUES ('wallet_id', $1) ON CONFLICT (key) DO UPDATE"
       " SET value = EXCLUDED.value WHERE settings.value IS NULL OR settings.value !~ "
       "'^\\s*[A-Za-z0-9]{32}\\s*$'",
       {nodeWallet});
  // Registered by its key as a signed-up wallet is, so that its balance reads.
  step("relay wallet key",
       "INSERT INTO wallet_keys (wallet_id, sign_public_key, sign_public_key_algorithm, crypto_profile)"
       " VALUES ($1, $2, 'ML-DSA-65', 'qor-pq-v1') ON CONFLICT (wallet_id) DO NOTHING",
       {nodeWallet, signKey});
  // Any earlier minting row for the wallet blocks the insert, so a repeated start cannot fund it
  // twice, and a changed --faucet-units has no effect by then. The casts fix the parameter types,
  // as $1 is used in two places.
  const int64_t funded = step("faucet funds",
                              "INSERT INTO minting (receiver, amount) SELECT $1::varchar, $2::numeric"
                              " WHERE NOT EXISTS (SELECT 1 FROM minting WHERE receiver = $1::varchar)",
                              {faucetWallet, faucetUnits});
  // The genesis row at height 0; certified apply links height 1 to it.
  const Json certificate = genesisCertificate(1);
  // Written only while the table is entirely empty, so a ledger that has moved on is never given a
  // second beginning. The hash column is read out of the certificate itself, which keeps it equal
  // to the one in the payload.
  const int64_t genesis =
      step("genesis certificate",
           "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, "
           "committed_by_peer_id, payload)"
           " SELECT 0, 'genesis', $1::text, 'meshctl-bootstrap', $2::jsonb WHERE NOT EXISTS "
           "(SELECT 1 FROM ledger_certificates)",
           {meshd::frame::relayString(*certificate.find("certificate_hash")),
            platform::json::dump(certificate).value_or("{}")});
  // The advisory lock belongs to the transaction and is released here, so a second start that
  // waited for it goes on only once these rows are visible.
  if (auto st = tx->commit(ctx); !st) fatal("devnet init: " + st.error().message());
  // registered, faucet_funded and genesis_certificate_written tell what this run added; false
  // means that the row was already there.
  printJSON(Json::obj({{"ok", true},
                       {"relay_url", url},
                       {"peer_id", peerID},
                       {"node_wallet_id", nodeWallet},
                       {"registered", registered > 0},
                       {"faucet_wallet_id", faucetWallet},
                       {"faucet_funded", funded > 0},
                       {"genesis_certificate_written", genesis > 0}}));
  return 0;
}

// Talks to the relay in the relay's own name. call sends one request and hands errors back, post
// insists on an exact status and ends the run otherwise, and activeConfig reads the current
// configuration and tolerates failure, so that it can be polled.
struct PeerCaller {
  platform::http::Client client;
  std::string url;  // normalised, ends in "/"
  std::string peerID;
  // A reference, not a copy: the key must outlive the caller. runActivate and runSettle both keep
  // it as a local declared before the PeerCaller.
  const meshd::traffic::NodeSigningKey& key;

  // Only a POST is signed; a GET goes out without peer headers.
  platform::Result<platform::http::ClientResponse> call(const std::string& method, const std::string& path,
                                                        const std::string& body) {
    platform::http::ClientRequest r;
    r.method = method;
    r.url = url.substr(0, url.size() - 1) + path;
    r.body = body;
    r.timeout = 15s;
    // 1 << 20 is 1048576 bytes, the largest answer accepted.
    r.max_response_bytes = 1 << 20;
    if (method == "POST") {
      // Each POST takes a new nonce and the current time in Unix seconds, so even two equal bodies
      // are signed as different requests.
      auto nonce = meshd::traffic::newPeerRequestNonce();
      if (!nonce) return std::unexpected(std::move(nonce.error()));
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      // Sender and receiver are the same peer, because the command uses the relay's key to address
      // that very relay. The path and body signed here must be exactly those sent, or the
      // signature would not match the request.
      auto h = meshd::traffic::signPeerRequest(key.secretKey,
                                               {.peerID = peerID,
                                                .receiverID = peerID,
                                                .method = method,
                                                .pathAndQuery = path,
                                                .timestamp = now,
                                                .nonce = *nonce},
                                               body);
      if (!h) return std::unexpected(std::move(h.error()));
      h->applyTo(r.headers);
      r.headers.set("Content-Type", "application/json");
    }
    return client.do_request(r);
  }

  // Prefix of the error messages; runSettle replaces it. It stands after key so that the braced
  // initialisation can leave it out.
  std::string label = "devnet activate";

  // want is compared exactly, so a 200 ends the run where 202 is expected.
  Json post(const std::string& path, const Json& body, int want) {
    auto a = call("POST", path, platform::json::dump(body).value_or("{}"));
    if (!a) fatal(label + ": POST " + path + ": " + a.error().message());
    if (a->status != want)
      fatal(label + ": POST " + path + " answered " + std::to_string(a->status) + ": " + a->body);
    // An answer that is not JSON becomes an empty object, and later lookups through at then give
    // null instead of failing.
    return platform::json::parse(a->body).value_or(Json::object());
  }

  // The history's "active" member: /network/config itself answers 503 while no
  // configuration is active, which the relay logs as a failed request.
  Json activeConfig() {
    // A failed request looks the same as having no active configuration. The wait in runActivate
    // depends on this, since one failed poll must not end it.
    auto a = call("GET", "/network/config/history", "");
    if (!a) return Json::object();
    Json doc = platform::json::parse(a->body).value_or(Json::object());
    const Json* active = doc.is_object() ? doc.find("active") : nullptr;
    // Returned by value, because the member lives in doc, which is gone after the return.
    return active && active->is_object() ? *active : Json::object();
  }
};

// A missing member, or a v that is no object, gives a shared null, so lookups nest without checks
// at each level. Otherwise the reference points into v and is valid only as long as v is.
const Json& at(const Json& v, std::string_view key) {
  static const Json none;
  const Json* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : none;
}

// The active configuration is this network's: it names this relay as the
// ledger primary and the faucet wallet as the issuer.
bool isThisNetwork(const Json& config, const std::string& url, const std::string& faucetWallet) {
  if (meshd::frame::relayString(at(config, "status")) != "active") return false;
  const Json& policy = at(config, "policy");
  // url is already normalised, so the stored address goes through the same function before the two
  // are compared as text.
  if (meshd::frame::normalizeRelayBaseURL(
          meshd::frame::relayString(at(policy, "wallet_ledger_primary_url"))) != url)
    return false;
  const Json& issuers = at(at(policy, "faucet_policy"), "issuers");
  if (!issuers.is_array()) return false;
  // One matching issuer is enough; others may stand beside it.
  for (const Json& issuer : issuers.as_array())
    if (meshd::frame::relayString(at(issuer, "wallet_id")) == faucetWallet) return true;
  return false;
}

// Asks first whether the wanted configuration is active already and stops there if so. Otherwise
// it proposes the next epoch, votes for it, activates it and polls until the relay shows it.
int runActivate(int argc, char** argv) {
  std::string url, keyFile, faucetWallet, grantUnits = "10000000000";
  meshd::frame::Duration timeoutValue = std::chrono::seconds(60);
  meshd::tools::FlagSet flags("devnet activate", &std::cerr);
  flags.Text("relay-url", &url, "this relay's public base URL, where it serves (required)");
  flags.Text("key-file", &keyFile, "the node key file (required)");
  flags.Text("faucet-wallet-id", &faucetWallet, "the faucet wallet (required)");
  flags.Text("grant-units", &grantUnits, "faucet grant of a new wallet, in units");
  flags.Duration("timeout", &timeoutValue, "how long to wait for the relay");
  parseFlagsOrExit(flags, argsFrom(argc, argv, 1));
  requireFlags(flags, {{"relay-url", &url}, {"key-file", &keyFile}, {"faucet-wallet-id", &faucetWallet}});
  url = relayURL(url);
  const auto key = loadKey(keyFile);
  PeerCaller peer{platform::http::Client(), url, meshd::frame::stableRelayPeerID(url), key};

  Json current = peer.activeConfig();
  // Only the status, the primary address and the faucet issuer are compared. A different
  // --grant-units therefore changes nothing on a network that is already active.
  if (isThisNetwork(current, url, faucetWallet)) {
    printJSON(Json::obj(
        {{"ok", true}, {"status", "already_active"}, {"config_epoch", at(current, "config_epoch")}}));
    return 0;
  }
  // One above the active epoch: 4 gives 5. A negative value is raised to 0 first and so gives 1.
  const int64_t epoch = std::max<int64_t>(meshd::frame::relayInt(at(current, "config_epoch")), 0) + 1;
  // The same list of one address fills all three relay roles in the membership below.
  Json urls = Json::array();
  urls.push_back(url);
  Json issuers = Json::array();
  issuers.push_back(Json::obj({{"wallet_id", faucetWallet}, {"relay_base_url", url}, {"status", "active"}}));
  Json faucet = Json::obj({{"enabled", true}, {"grant_amount_units", grantUnits}, {"issuers", issuers}});
  // The threshold is 1 here and in the quorum policy, since the network has a single relay to
  // approve anything.
  Json policy = Json::obj({{"committee_threshold", 1},
                           {"financial_finality", Json::obj({{"mode", "production"}})},
                           {"wallet_ledger_primary_url", url},
                           {"faucet_policy", faucet}});
  Json membership = Json::obj({{"membership_epoch", epoch},
                               {"active_relays", urls},
                               {"sync_relays", urls},
                               {"financial_validators", urls},
                               {"quorum_policy", Json::obj({{"financial_threshold", 1}})}});
  Json proposed =
      peer.post("/network/config/propose",
                Json::obj({{"config_epoch", epoch}, {"policy", policy}, {"membership", membership}}), 202);
  // The hash is taken from the relay's answer and not computed here. The vote quotes it, so the
  // approval is tied to this proposal and cannot be sent before the proposal is answered.
  const Json hash = at(proposed, "config_hash");
  peer.post("/network/config/vote",
            Json::obj({{"config_epoch", epoch}, {"vote", "approve"}, {"config_hash", hash}}), 202);
  // Activation has to answer 200, unlike the two steps before it, which answer 202.
  peer.post("/network/config/activate", Json::obj({{"config_epoch", epoch}}), 200);
  // Nodes take a new configuration up when their cached one expires.
  const auto until = std::chrono::steady_clock::now() + timeoutValue;
  // The timeout runs from after the activation, not from the start of the command. The
  // configuration is looked at before the clock, so even a zero timeout gets one look.
  while (!isThisNetwork(peer.activeConfig(), url, faucetWallet)) {
    if (std::chrono::steady_clock::now() > until)
      fatal("devnet activate: the relay does not show the activated configuration");
    std::this_thread::sleep_for(200ms);
  }
  printJSON(
      Json::obj({{"ok", true}, {"status", "activated"}, {"config_epoch", epoch}, {"config_hash", hash}}));
  return 0;
}

}  // namespace

// Settles the queued spend-ticket charges of a one-relay network as its relays
// would: propose a batch, approve it with this relay's own signed vote, certify
// it with that approval and apply it. Each step is the relay's public route.
static int runSettle(int argc, char** argv) {
  std::string url, keyFile;
  meshd::tools::FlagSet flags("devnet settle", &std::cerr);
  flags.Text("relay-url", &url, "this relay's public base URL, where it serves (required)");
  flags.Text("key-file", &keyFile, "the node key file (required)");
  parseFlagsOrExit(flags, argsFrom(argc, argv, 1));
  requireFlags(flags, {{"relay-url", &url}, {"key-file", &keyFile}});
  url = relayURL(url);
  const auto key = loadKey(keyFile);
  PeerCaller peer{platform::http::Client(), url, meshd::frame::stableRelayPeerID(url), key};
  // Set before the first post, so that its errors name settle and not activate.
  peer.label = "devnet settle";

  const Json proposed = peer.post("/network/relay/settlement/batch/create", Json::object(), 202);
  // An empty queue is a success. The run stops before the vote, as there is no batch to sign for.
  if (meshd::frame::relayString(at(proposed, "status")) == "empty") {
    printJSON(Json::obj({{"ok", true}, {"status", "empty"}, {"item_count", 0}}));
    return 0;
  }
  const std::string batchID = meshd::frame::relayString(at(proposed, "batch_id"));
  const std::string batchHash = meshd::frame::relayString(at(proposed, "batch_hash"));
  // The vote is signed over these exact bytes, so names, order and separators have to stay as they
  // are for the signature to verify. Batch b7 with hash ab ends in
  // "|batch_id=b7|batch_hash=ab|vote=approve".
  const std::string text = "OrvekSettlementVoteV1|peer=" + peer.peerID + "|batch_id=" + batchID +
                           "|batch_hash=" + batchHash + "|vote=approve";
  // This signature covers the vote itself and travels in the body as hex. The one that post adds
  // covers the whole request and travels in its headers; both are made with the same key.
  auto signature = meshd::traffic::signMLDSA65(key.secretKey, platform::crypto::asBytes(text));
  if (!signature) fatal("devnet settle: sign the vote: " + signature.error().message());
  peer.post("/network/relay/settlement/vote",
            Json::obj({{"batch_id", batchID},
                       {"batch_hash", batchHash},
                       {"vote", "approve"},
                       {"signature", platform::crypto::hexEncode(*signature)}}),
            202);
  // Certifying comes after the vote it relies on and before the apply. Any answer other than 202
  // ends the run, so no step follows one that failed.
  const Json certified =
      peer.post("/network/relay/settlement/certify", Json::obj({{"batch_id", batchID}}), 202);
  const Json applied = peer.post("/network/relay/settlement/apply", Json::obj({{"batch_id", batchID}}), 202);
  // Gathers members from three answers; one that an answer lacks is printed as null.
  printJSON(Json::obj({{"ok", true},
                       {"batch_id", batchID},
                       {"batch_height", at(proposed, "batch_height")},
                       {"item_count", at(proposed, "item_count")},
                       {"settlement_hash", at(certified, "settlement_hash")},
                       {"status", at(applied, "status")},
                       {"applied", applied}}));
  return 0;
}

int runDevnet(int argc, char** argv) {
  // argv[0] is "devnet".
  const std::string_view sub = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
  // Moving argv on by one makes the subcommand's name its argv[0], which is the one argument that
  // argsFrom then skips.
  if (sub == "init") return runInit(argc - 1, argv + 1);
  if (sub == "activate") return runActivate(argc - 1, argv + 1);
  if (sub == "settle") return runSettle(argc - 1, argv + 1);
  // Help that was asked for goes to standard output with status 0; a missing or unknown subcommand
  // gets the same text on standard error with status 2.
  if (sub == "--help" || sub == "-h" || sub == "help") {
    std::cout << kDevnetUsage << "\n";
    return 0;
  }
  std::cerr << kDevnetUsage << "\n";
  return 2;
}

}  // namespace meshctl
