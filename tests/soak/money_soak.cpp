/*
 * Drives a meshd node with concurrent clients that make money movements, then checks in the
 * database that no money was lost, doubled or invented. start() prepares the rows, wallets and
 * environment and launches the node; startReplica() can add a second relay afterwards. run()
 * starts the client threads, which pick weighted operation kinds and send them through request().
 * While they run, moved(), uncertain(), violation() and mustBeEmpty() record under one mutex what
 * the answers implied. Once the threads are joined, checks() compares those records and the tables
 * with each other, and its list of failures decides the result.
 */
#include "soak/money_soak.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "meshd/frame/config.h"
#include "meshd/wallets/wallets_test_support.h"
#include "meshd/zk/routes/billing_service.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/ledger_relays.h"

namespace meshd_test::soak {

namespace {

using Clock = std::chrono::steady_clock;

// How often one request is sent again while the node sheds load (about 10 s
// at its 250 ms) outside the clients' load; during it, until that long after
// the load's end. A node keeps shedding the routes of lower rank for as long
// as the money routes fill its pool, which at 64 clients on the default pool
// is most of the run. Past that the shed answer is the kind's to judge.
constexpr int kShedTries = 40;
constexpr auto kShedAfterLoad = std::chrono::seconds(10);
// Past any billing still on its way: a request's 3.5 s and an applier group's 15 s.
constexpr int64_t kUnpaidSweepGraceSeconds = 20;

// An unset or empty variable gives the fallback, and so does text that std::stoi throws on, such
// as "abc" or a number too large for int. Trailing text is not rejected: "12x" reads as 12.
int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  try {
    return std::stoi(v);
  } catch (...) {
    return fallback;
  }
}

// Deterministic seeds, so a given index names the same wallet in each run. The index fills the
// first four bytes, lowest first, and the other 28 stay 0x5a: index 258 (0x102) starts 02 01 00
// 00. Different indexes therefore give different seeds.
std::vector<std::uint8_t> walletSeed(int index) {
  std::vector<std::uint8_t> seed(32, 0x5a);
  for (int b = 0; b < 4; ++b) seed[b] = static_cast<std::uint8_t>(index >> (8 * b));
  return seed;
}

}  // namespace

// The settings passed in are the defaults, and a variable replaces only its own field.
// MONEY_SOAK_SKIP adds to the skip set instead of replacing it.
SoakConfig SoakConfig::fromEnv(SoakConfig c) {
  c.seconds = envInt("MONEY_SOAK_SECONDS", c.seconds);
  c.clients = envInt("MONEY_SOAK_CLIENTS", c.clients);
  c.wallets = envInt("MONEY_SOAK_WALLETS", c.wallets);
  if (const char* skip = std::getenv("MONEY_SOAK_SKIP")) {
    // An entry is a kind's name, or "kind/variant" to drop one variant, which is how client()
    // looks it up. Empty entries are ignored, so "a,,b" skips a and b, but spaces are not trimmed
    // and would become part of a name.
    std::stringstream in(skip);
    std::string item;
    while (std::getline(in, item, ','))
      if (!item.empty()) c.skip.insert(item);
  }
  return c;
}

// Needs at least one wallet, since the upper bound is the last index. The reference points into
// the soak's own list, which start() fills before any client runs.
const Signer& Client::wallet() {
  const auto& all = soak.wallets();
  return all[static_cast<size_t>(pick(0, static_cast<int64_t>(all.size()) - 1))];
}

// Draws again until the ID differs, so it needs at least two wallets: with one it would never
// return.
const Signer& Client::otherThan(const Signer& s) {
  for (;;) {
    const Signer& w = wallet();
    if (w.walletID != s.walletID) return w;
  }
}

// The client's index keeps the values of two clients apart even if their generators draw the same
// number; within one client the draw from 0 to INT64_MAX makes a repeat very unlikely.
std::string Client::fresh(const std::string& prefix) {
  return prefix + "-" + std::to_string(index) + "-" + std::to_string(pick(0, INT64_MAX));
}

// Only takes over the settings. The node, the ledger and the wallets exist once start() has run,
// and the other methods count on that.
Soak::Soak(SoakConfig config) : config_(std::move(config)), server_(32, 'S'), relay_(32, 'R') {}
// The relays go before the faucet's directory, because the node was started with the faucet's
// environment and could still be using its files. faucet_ is null when start() failed before
// creating it.
Soak::~Soak() {
  replica_.reset();
  relay_node_.reset();
  if (faucet_) std::filesystem::remove_all(faucet_->dir);
}

// Valid only once start() has created the faucet, as the pointer is not checked.
const std::string& Soak::faucetWallet() const {
  return faucet_->wallet.walletID;
}

// The rows go in before the node is launched, so that it finds its network, keys and minted units
// already there. On failure it returns false and leaves the reason in error_.
bool Soak::start() {
  relay_node_ = std::make_unique<Relay>(config_.legacy ? "money_soak_legacy_" : "money_soak_", "node", 0x7c);
  // The clients' direct transfers, billing runs and reads of the database
  // beside the node: a connection each, so that none waits out its deadline.
  if (auto st = relay_node_->database(config_.clients + 4); !st) {
    error_ = st.message();
    return false;
  }
  // Takes a pointer to the pool, so it can be made only after database() above has opened it.
  // directTransfer() works through this repository, beside the node instead of through it.
  ledger_ = std::make_unique<meshd::ledger::SQLWalletLedgerRepository>(&*relay_node_->pool, true);
  bank_ = meshd::wallets::test_support::testWallet(0x7d);
  // A one-relay network, the relay its own primary; certified only when asked.
  certifiedNetworkRows(*relay_node_, *relay_node_, {relay_node_.get()}, bank_);
  // Runs the SQL here and also remembers it, so that startReplica() can replay the same rows in
  // the same order. Rows the replica must share go through this; the rest use exec() directly.
  auto networkRows = [&](const std::string& sql) {
    exec(sql);
    networkRows_.push_back(sql);
  };
  // The faucet: a funded issuer of the network's policy, signed for by the stand-in tool.
  faucet_ = std::make_unique<meshd::wallets::test_support::StandinFaucet>(
      meshd::wallets::test_support::standinFaucet(0x7e));
  // A legacy run leaves the finality setting out of the policy. The fragment ends in a comma and a
  // space because faucet_policy always follows it in the same JSON object.
  const std::string finality = config_.legacy ? "" : "\"financial_finality\": {\"mode\": \"production\"}, ";
  // The jsonb || operator merges at the top level: these keys are added or replaced and the
  // policy's other keys stay. The faucet's minted units are inserted in the same recorded
  // statement, so a replica gets both.
  networkRows("UPDATE network_config_records SET policy_json = policy_json || '{" + finality +
       "\"faucet_policy\": {\"enabled\": true, \"grant_amount_units\": \"" + std::to_string(kFaucetGrantUnits) +
       "\", \"issuers\": [{\"wallet_id\": \"" + faucet_->wallet.walletID + "\", \"relay_base_url\": \"" +
       relay_node_->url + "\"}]}}'::jsonb WHERE config_epoch = 3;"
       " INSERT INTO minting (receiver, amount) VALUES ('" + faucet_->wallet.walletID + "', " +
       std::to_string(kFaucetMinted) + ")");
  // The genesis certificate: production finality needs one before the first movement.
  if (!config_.legacy)
    exec("INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  // Two VALUES lists grow side by side, one for keys and one for minted units. The entries after
  // the loop are appended with a leading comma unconditionally, so the loop must have written at
  // least one wallet first.
  std::string keys, mint;
  for (int i = 0; i < config_.wallets; ++i) {
    wallets_.emplace_back(walletSeed(i));
    const Signer& w = wallets_.back();
    keys += std::string(keys.empty() ? "" : ",") + "('" + w.walletID + "', '" + w.keyHex() + "')";
    mint += std::string(mint.empty() ? "" : ",") + "('" + w.walletID + "', " + std::to_string(kMintedPerWallet) +
            ")";
  }
  // This wallet gets a key but no minted units. Its seed index, like the two below, lies far above
  // the loop's 0, 1, 2 and so on, so none of them shares a seed with a client wallet while there
  // are fewer than 2^28 of those.
  poor_ = std::make_unique<Signer>(walletSeed(1 << 30));
  keys += ",('" + poor_->walletID + "', '" + poor_->keyHex() + "')";
  escrow_ = std::make_unique<Signer>(walletSeed(1 << 29));
  keys += ",('" + escrow_->walletID + "', '" + escrow_->keyHex() + "')";
  mint += ",('" + escrow_->walletID + "', " + std::to_string(kEscrowMinted) + ")";
  // Registered with a key only, so its expected balance starts from zero: checks() finds no minted
  // entry for it and adds just what the clients reported.
  devFund_ = std::make_unique<Signer>(walletSeed(1 << 28));
  keys += ",('" + devFund_->walletID + "', '" + devFund_->keyHex() + "')";
  networkRows("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES " + keys +
       "; INSERT INTO minting (receiver, amount) VALUES " + mint);
  if (!config_.legacy) networkRows(governance_.rows());
  std::map<std::string, std::string> env;
  if (!config_.legacy) {
    // The environment is built in layers and a later assignment wins: the shared switches, the
    // settings below, those of the kinds that are not skipped, then the faucet's and finally the
    // caller's own nodeEnv.
    env = kCertifiedLedgerSwitches;
    // Nonce fees through the certified batch engine (the basic path).
    env["RELAY_FAST_READ_NONCE_ENABLED"] = "0";
    // ZK coupon billing live, every second, over the past days the coupons are backdated into.
    env["ZK_BILLING_ENABLED"] = "1";
    env["ZK_BILLING_DRY_RUN"] = "0";
    env["ZK_BILLING_RUN_INTERVAL_SECONDS"] = "1";
    // Counted in UTC and taken from the database clock, so the machine's time zone cannot shift
    // it. On the 10th of a month this gives the 4th, which makes seven days with today included.
    env["ZK_BILLING_BACKFILL_FROM"] = q("SELECT ((now() AT TIME ZONE 'UTC')::date - 6)::text");
    // Reward payouts from the escrow, each run's allowlist and caps in its request.
    env["RELAY_REWARDS_MUTATIONS_ENABLED"] = "1";
    env["RELAY_REWARDS_SETTLEMENT_CANARY_ENABLED"] = "1";
    env["MESHD_LEDGER_WRITES_ENABLED"] = "1";
    env["STORAGE_LEASE_ESCROW_WALLET_ID"] = escrow_->walletID;
    // Purchases left open for a resend that never came are swept within the run.
    env["RELAY_UNPAID_NONCE_SWEEP_GRACE"] = std::to_string(kUnpaidSweepGraceSeconds) + "s";
  }
  if (!config_.legacy) {
    for (const auto& k : soakKinds())
      if (!config_.skip.count(k.name))
        for (const auto& [name, v] : k.nodeEnv) env[name] = v;
    // Set after the kinds' settings, so that none of them can point the fund at another wallet.
    env["DEV_FUND_WALLET_ID"] = devFund_->walletID;
  }
  env["RELAY_HOT_CONFIG_CACHE_TTL"] = "10ms";
  for (const auto& [k, v] : faucet_->env(FAUCET_WALLET_TOOL_PATH)) env[k] = v;
  for (const auto& [k, v] : config_.nodeEnv) env[k] = v;
  // Kept so that killAndRestart() brings the node back with the same settings. It is stored before
  // the launch and therefore holds the complete set.
  nodeEnv_ = env;
  if (auto st = relay_node_->start(env); !st) {
    error_ = st.message();
    return false;
  }
  return true;
}

// SIGKILL cannot be caught, so the node gets no chance to finish or tidy up, and what it finds on
// restart is what the database had committed. The exit is awaited before the new start, so the two
// processes never overlap. Returns an empty string on success, otherwise what went wrong.
std::string Soak::killAndRestart() {
  relay_node_->node->signal(SIGKILL);
  if (relay_node_->node->wait_exit() == -1) return "meshd did not exit after SIGKILL";
  if (auto st = relay_node_->start(nodeEnv_); !st)
    return "meshd did not start again: " + std::string(st.message());
  return "";
}

// Call it after a successful start(): it uses the first relay, the bank wallet and the SQL
// recorded there. Both relays are listed in the replica's network rows, with the first one as the
// primary.
bool Soak::startReplica() {
  replica_ = std::make_unique<Relay>("money_soak_", "replica", 0x7b);
  if (auto st = replica_->database(); !st) {
    error_ = st.message();
    return false;
  }
  certifiedNetworkRows(*replica_, *relay_node_, {relay_node_.get(), replica_.get()}, bank_);
  // The faucet's key is not among them: the replica learns it from the
  // primary's identity operation, like any wallet's.
  for (const auto& sql : networkRows_) replica_->exec(sql);
  // The first relay's database was filled before the replica existed, so it is told of the replica
  // here, by its name, key and URL, as already active and verified.
  relay_node_->exec(
      "INSERT INTO network_nodes (node_id, node_type, owner_wallet_id, node_wallet_id, sign_pubkey,"
      " base_url, status, challenge_status) VALUES ('" +
      replica_->name + "', 'relay', '" + std::string(32, 'O') + "', '" + std::string(32, 'O') + "', '" +
      meshd::frame::encodeBase64URLRaw(replica_->key.publicKey) + "', '" + replica_->url +
      "', 'active', 'verified')");
  auto env = kCertifiedLedgerSwitches;
  // The kinds' settings hold for every relay of the network (governance's
  // chain source among them); the replica's own come after.
  for (const auto& k : soakKinds())
    if (!config_.skip.count(k.name))
      for (const auto& [name, v] : k.nodeEnv) env[name] = v;
  // These come after the kinds' loop so that they win. ZK billing is off on the replica, which
  // leaves the scheduled billing runs to the primary.
  env["RELAY_FAST_READ_NONCE_ENABLED"] = "0";
  env["KNOWN_PEERS"] = relay_node_->url;
  env["ZK_BILLING_ENABLED"] = "0";
  if (auto st = replica_->start(env); !st) {
    error_ = st.message();
    return false;
  }
  return true;
}

// Moves units without passing through the node's HTTP routes, so the ledger code is exercised from
// a second process on the same database. The fixed "soak_direct" is what checks() searches for in
// ttx.memo and in the transfers' reason; changing it here alone would make that check match
// nothing.
platform::Result<meshd::ledger::SettlementResult> Soak::directTransfer(
    const std::string& from, const std::string& to, const std::string& units, const std::string& referenceType,
    const std::string& referenceID, const std::string& key, const meshd::ledger::WalletLedgerTransferMetadata& m) {
  auto ctx = platform::Context().with_timeout(std::chrono::seconds(30));
  return meshd::ledger::transferWalletLedger(ctx, ledger_.get(), from, to, units, "soak_direct", referenceType,
                                             referenceID, key, m);
}

Reply Soak::post(const std::string& path, const Json& body) { return request("POST", path, body); }

Reply Soak::postTo(Relay& relay, const std::string& path, const Json& body) {
  return requestOf(relay, "POST", path, body, {});
}

Reply Soak::request(const std::string& method, const std::string& path, const Json& body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  return requestOf(*relay_node_, method, path, body, headers);
}

// Sends one request and returns the status, the raw text and the parsed body. A body that is not
// JSON leaves Reply::body null, so callers must test its type before looking into it. The same
// serialized text is used for each resend.
Reply Soak::requestOf(Relay& relay, const std::string& method, const std::string& path, const Json& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string sent = body.is_null() ? "" : platform::json::dump(body).value_or("{}");
  Reply r;
  // A node that sheds load (429 "overloaded") refused the request before any
  // of its checks and took nothing: a client waits as it is told and sends it
  // again, so that what the kinds judge is the node's answer to the request.
  const auto loadEnds = loadEnds_.load();
  // loadEnds_ holds the planned end of the load as raw clock ticks, with zero meaning no load is
  // running. With zero the limit lies in the distant past, so only the number of tries counts.
  const auto shedUntil =
      loadEnds ? Clock::time_point(Clock::duration(loadEnds)) + kShedAfterLoad : Clock::time_point::min();
  // Leaves the loop on any answer but a shed one. A shed answer is returned only when both limits
  // are passed: outside the load that is the first send plus 40 resends, about 10 s at 250 ms
  // each, while during the load resending goes on past 40 until the time limit.
  for (int shed = 0;; ++shed) {
    Answer a = relay.node->request(method, path, sent, headers);
    r = Reply{a.status, Json(), a.body};
    if (auto j = platform::json::parse(a.body)) r.body = std::move(*j);
    const Json* status = r.body.is_object() ? r.body.find("status") : nullptr;
    if (r.status != 429 || !status || !status->is_string() || status->as_string() != "overloaded" ||
        (shed >= kShedTries && Clock::now() >= shedUntil))
      break;
    count("  shed (429) and sent again");
    const Json* wait = r.body.find("retry_after_ms");
    // A missing or non-integer hint counts as 250 ms. The clamp keeps a hint of 0 from becoming a
    // busy loop and a huge one from stalling the client: 0 waits 10 ms and 60000 waits 2000 ms.
    const int64_t ms = wait && wait->is_int() ? wait->as_int() : 250;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<int64_t>(ms, 10, 2000)));
  }
  return r;
}

// Behaves like a client that resends the very same body, so any key in it stays the same. An
// answer that is neither uncertain nor 423 ends it; otherwise it makes up to three attempts, with
// pauses of 50 and 100 ms. The last answer may itself still be uncertain or 423, so callers must
// look at it as well as at the flag.
Reply Soak::postHonest(const std::string& path, const Json& body, bool& earlierUncertain) {
  earlierUncertain = false;
  Reply r;
  // (A node that sheds load is waited out by request itself.)
  for (int attempt = 0; attempt < 3;) {
    r = post(path, body);
    count("  answer " + path + " " + std::to_string(r.status));
    if (!r.uncertain() && r.status != 423) return r;
    // Once set it stays set: a later clear refusal does not prove that an earlier unanswered
    // attempt moved nothing. A 423 alone does not set it.
    earlierUncertain = earlierUncertain || r.uncertain();
    if (++attempt < 3) std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  return r;
}

// Cuts to at most the given number of bytes without splitting a UTF-8 character. Bytes of the form
// 10xxxxxx continue a character, so the cut moves back past them: "aé" is three bytes, and a limit
// of 2 would land inside the é, so the result is "a".
std::string cutOnCharacter(const std::string& text, size_t most) {
  size_t cut = std::min(text.size(), most);
  while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string answerText(const Reply& r) {
  return std::to_string(r.status) + " " + cutOnCharacter(r.text, 300);
}

// Files a refusal under its kind, status and error code, reading the error either as an object
// with a "code" or as a plain string. If an earlier attempt had an unknown outcome, the wallets
// are also marked uncertain, because that attempt may have moved money that this refusal does not
// mention.
void refusedAfterUncertain(Soak& s, const std::string& kind, const Reply& last, bool earlierUncertain,
                           const std::vector<std::string>& wallets) {
  const Json* error = last.body.is_object() ? last.body.find("error") : nullptr;
  std::string code;
  if (error && error->is_object()) {
    if (const Json* c = error->find("code"); c && c->is_string()) code = c->as_string();
  } else if (error && error->is_string()) {
    code = error->as_string();
  }
  s.count(kind + "/refused " + std::to_string(last.status) + " " + cutOnCharacter(code, 80) +
          (earlierUncertain ? " after an uncertain attempt" : ""));
  if (earlierUncertain) s.uncertain(wallets);
}

// Sends the bodies in parallel, one thread each, to make the requests race. The answers keep the
// order of the bodies. The vector is sized beforehand, so each thread writes only its own slot and
// no lock is needed.
std::vector<Reply> Soak::postAtOnce(const std::string& path, const std::vector<Json>& bodies) {
  std::vector<Reply> out(bodies.size());
  std::vector<std::jthread> senders;
  for (size_t i = 0; i < bodies.size(); ++i) senders.emplace_back([&, i] { out[i] = post(path, bodies[i]); });
  // Destroying the jthreads joins them. This has to happen before the return, since they write
  // into out by reference.
  senders.clear();
  return out;
}

// Records a movement that the node's answer showed as applied. Both sides change under one lock,
// so the recorded deltas sum to zero; checks() adds them to the minted units to get the expected
// balances.
void Soak::moved(const std::string& from, const std::string& to, int64_t units) {
  std::lock_guard lock(mu_);
  delta_[from] -= units;
  delta_[to] += units;
}

// Takes these wallets out of the balance comparison in checks() for good, as nothing removes them
// again. The checks on the tables themselves still cover them.
void Soak::uncertain(const std::vector<std::string>& wallets) {
  std::lock_guard lock(mu_);
  for (const auto& w : wallets) uncertain_.insert(w);
}

// Keeps the first 200 so that a repeated fault cannot swell the report without limit. Later ones
// are dropped, which cannot turn a failure into a pass, since a single entry already fails the
// run.
void Soak::violation(const std::string& kind, const std::string& what) {
  std::lock_guard lock(mu_);
  if (violations_.size() < 200) violations_.push_back(kind + ": " + what);
}

// Only queues the query; checks() runs it after the load. The query must return a count, because
// anything but the text "0" is a failure. The answers are kept just to explain such a failure.
void Soak::mustBeEmpty(const std::string& kind, const std::string& sql, const std::string& answers) {
  std::lock_guard lock(mu_);
  probes_.push_back({kind, sql, answers});
}

void Soak::count(const std::string& name) {
  std::lock_guard lock(mu_);
  ++counts_[name];
}

std::string Soak::q(const std::string& sql) {
  return relay_node_->q(sql);
}

void Soak::exec(const std::string& sql) {
  relay_node_->exec(sql);
}

// Adds up, so one coupon can be seeded several times. checks() expects the sum over the coupons to
// equal the top-ups in the coupon ledger, so a top-up that is not reported here shows as a
// mismatch.
void Soak::seededCoupon(const std::string& zkID, int64_t units) {
  std::lock_guard lock(mu_);
  couponSeeded_[zkID] += units;
}

// Bills one day from this process under its own peer name, on the node's database, so it can run
// against the node's own billing of the same day. Returns the error's text, or an empty string
// when there was none.
std::string Soak::billZKDay(const std::string& day) {
  const std::string peer = "money-soak-biller";
  auto repo = std::make_shared<meshd::zk::SQLZKBillingRepository>(&*relay_node_->pool, peer);
  auto service = meshd::zk::NewZKBillingService(
      repo, peer,
      meshd::frame::normalizeZKBillingConfig(true, false, "", 30, "1000", "1000", 0, std::chrono::seconds(300),
                                             "storage_block_day_v1"));
  auto r = service.BillDay(platform::Context().with_timeout(std::chrono::seconds(30)), day);
  return r.Error ? r.Error->message() : "";
}

// One client's loop. The stop flag is read only between operations, so one that has begun is
// finished and recorded before the thread ends. The generator's seed depends on the index alone,
// so a client's sequence of draws can be repeated, though the timing between clients cannot.
void Soak::client(int index, const std::vector<Kind>& kinds, std::atomic<bool>& stop) {
  Client c{*this, index, std::mt19937_64(0x5eed + static_cast<uint64_t>(index)), {}};
  int total = 0;
  for (const auto& k : kinds) total += k.weight;
  while (!stop.load()) {
    // Weighted choice: the roll is reduced by each weight until it falls inside one. With weights
    // 3 and 5 the roll is 0 to 7; a roll of 4 passes the first, becomes 1 and picks the second.
    // The list must not be empty and the weights must add up to at least 1.
    int64_t roll = c.pick(0, total - 1);
    const Kind* kind = &kinds.front();
    for (const auto& k : kinds) {
      if (roll < k.weight) {
        kind = &k;
        break;
      }
      roll -= k.weight;
    }
    // Each variant is drawn on its own, so an operation can carry several at once or none.
    std::set<std::string> variants;
    for (const auto& v : kind->variants)
      if (!config_.skip.count(kind->name + "/" + v.name) && c.chance(v.chance)) variants.insert(v.name);
    kind->run(c, variants);
    count(kind->name);
    for (const auto& v : variants) count(kind->name + "/" + v);
  }
}

// Meant for when the clients have stopped: it runs many separate queries, and money moving between
// them would look like a mismatch. It does not stop at the first failure but returns a line for
// each one, and an empty list means success.
std::vector<std::string> Soak::checks() {
  // First, as they add the coupons' credited top-ups to the seeded units.
  std::vector<std::string> failed = dailyMoneyChecks(*this);
  if (!config_.legacy)
    for (auto& f : governanceDepositChecks(*this)) failed.push_back(std::move(f));
  // Compares text with text, so the queries are written to give one short value: an empty string
  // or a zero count when the rule holds, the offending rows or a higher count when not.
  auto expect = [&](const std::string& name, const std::string& sql, const std::string& want) {
    std::string got = q(sql);
    if (got != want) failed.push_back(name + ": got '" + got.substr(0, 400) + "', want '" + want + "'");
  };
  // Every projection equals the wallet's history.
  // (A wallet without a projection row reads its balance from its history.)
  expect("projection equals history (wallet:projection/history)",
         "SELECT COALESCE(string_agg(wallet_id || ':' || COALESCE(p.balance, 0) || '/' || COALESCE(h.units, 0), ', '),"
         " '') FROM wallet_ledger_projection p LEFT JOIN wallet_history_balances h USING (wallet_id)"
         " WHERE COALESCE(p.balance, 0) <> COALESCE(h.units, 0)",
         "");
  // Every wallet's cache equals its history too (a path that moved the
  // projection and the cache alone shows here and above), but for the thin
  // governance proposer, whose cache is seeded with voting power it holds no
  // units for.
  expect("cache equals history (wallet:cache/history)",
         "SELECT COALESCE(string_agg(wallet_id || ':' || c.balance || '/' || COALESCE(h.units, 0), ', '), '')"
         " FROM wallet_balance_cache c LEFT JOIN wallet_history_balances h USING (wallet_id)"
         " WHERE (c.balance * 1000000000)::numeric <> COALESCE(h.units, 0) AND wallet_id <> '" +
             governance_.thin.wallet + "'",
         "");
  // The balances sum to the minted total.
  expect("balances sum to the minted total",
         "SELECT (SELECT COALESCE(sum(COALESCE(p.balance, h.units)), 0) FROM wallet_history_balances h"
         " FULL JOIN wallet_ledger_projection p USING (wallet_id)) = (SELECT sum(amount) FROM minting)",
         "t");
  // The running totals the supply audit reads agree with the tables they sum,
  // whatever ran at once.
  expect("money totals (projection|projected history|cache) equal the tables",
         "SELECT (SELECT SUM(projection_units) FROM wallet_money_totals) - m.p || '|' ||"
         " (SELECT SUM(projected_history_units) FROM wallet_money_totals) - m.h || '|' ||"
         " ROUND((SELECT SUM(cache_units) FROM wallet_money_totals) - m.c) FROM wallet_money_totals_measured() m",
         "0|0|0");
  // A purchase left billing for a resend that never came is gone (or marked
  // paid) once its signature window (5 s), the sweep's grace and some slack
  // for a sweep on a loaded machine have passed.
  if (!config_.legacy)
    expect("unpaid purchases past their window and grace are swept",
           "SELECT COALESCE(string_agg(nonce_id, ', '), '') FROM wallet_nonce WHERE billing_pending AND"
           " microtimestamputc < (extract(epoch FROM clock_timestamp()) * 1000000)::bigint - " +
               std::to_string((5 + kUnpaidSweepGraceSeconds + 15) * int64_t{1000000}),
           "");
  // Each ledger document's digest, which the checksums peers compare hash,
  // is its text's, whichever path wrote the row.
  expect("ledger payload digests (certificates|applied transactions) off their documents",
         "SELECT (SELECT count(*) FROM ledger_certificates WHERE payload_md5 IS DISTINCT FROM md5(payload::text))"
         " || '|' || (SELECT count(*) FROM ledger_applied_txs WHERE payload_md5 IS DISTINCT FROM"
         " md5(payload::text))",
         "0|0");
  // No key, reference or tx hash moved money twice.
  expect("one movement per idempotency key",
         "SELECT count(*) FROM (SELECT idempotency_key FROM wallet_ledger_transfers GROUP BY 1 HAVING count(*) > 1) d",
         "0");
  // (A billing's reference is the billing nonce id it names, which need not be its own.)
  expect("one movement per nonce leg",
         "SELECT count(*) FROM (SELECT reference_id FROM wallet_ledger_transfers"
         " WHERE reference_type = 'wallet_nonce' GROUP BY 1 HAVING count(*) > 1) d",
         "0");
  // Direct transfers: each ttx row has its transfer row and each payout its
  // transfer; refused calls (their keys and unknown wallets named apart) left nothing.
  expect("direct transfers: ttx rows without their transfer row, and transfer rows without their ttx row",
         "SELECT (SELECT count(*) FROM ttx t WHERE t.memo = 'soak_direct' AND NOT EXISTS (SELECT 1"
         " FROM wallet_ledger_transfers w WHERE w.tx_hash = t.tx_hash AND w.sender = t.sender"
         " AND w.receiver = t.receiver AND w.amount_units = t.amount)) || '/' || (SELECT count(*)"
         " FROM wallet_ledger_transfers w WHERE w.reason = 'soak_direct' AND (SELECT count(*) FROM ttx t"
         " WHERE t.tx_hash = w.tx_hash) <> 1)",
         "0/0");
  // Two conditions are needed. The count by reference finds a payout with no transfer or with two,
  // and the second part makes sure that the one found has the payout's own key, hash and amount.
  expect("each reward payout settled once, by its own transfer",
         "SELECT count(*) FROM reward_payout_settlements r WHERE (SELECT count(*) FROM wallet_ledger_transfers w"
         " WHERE w.reference_type = 'reward_payout_intent' AND w.reference_id = r.payout_intent_id) <> 1"
         " OR NOT EXISTS (SELECT 1 FROM wallet_ledger_transfers w WHERE w.idempotency_key = r.idempotency_key"
         " AND w.tx_hash = r.tx_hash AND w.reference_id = r.payout_intent_id AND w.amount_units = r.amount_units)",
         "0");
  // Relies on the kinds' naming: calls expected to be refused use keys starting "direct-refused-",
  // and wallets that must not exist start with "Unknown". Other names would slip past this check.
  expect("refused direct transfers left nothing (transfer rows|payout rows|unknown wallets|their movements)",
         "SELECT (SELECT count(*) FROM wallet_ledger_transfers WHERE idempotency_key LIKE 'direct-refused-%') || '|' ||"
         " (SELECT count(*) FROM reward_payout_settlements WHERE idempotency_key LIKE 'direct-refused-%') || '|' ||"
         " (SELECT count(*) FROM wallet_keys WHERE wallet_id LIKE 'Unknown%') || '|' ||"
         " (SELECT count(*) FROM ttx WHERE sender LIKE 'Unknown%' OR receiver LIKE 'Unknown%')",
         "0|0|0|0");
  // What the clients saw applied is what the wallets hold.
  std::map<std::string, int64_t> delta;
  std::set<std::string> uncertain;
  {
    // Copied under the lock and used after it is released, so that no query runs while the mutex
    // is held.
    std::lock_guard lock(mu_);
    delta = delta_;
    uncertain = uncertain_;
  }
  // The starting balances. A wallet that is not listed, such as the one without units, reads as 0
  // below, because operator[] creates a zero entry.
  std::map<std::string, int64_t> minted;
  for (const auto& w : wallets_) minted[w.walletID] = kMintedPerWallet;
  minted[faucet_->wallet.walletID] = kFaucetMinted;
  minted[escrow_->walletID] = kEscrowMinted;
  int mismatched = 0;
  std::string first;
  for (const auto& [wallet, d] : delta) {
    // An attempt of unknown outcome may or may not have moved units, so no exact balance can be
    // expected here.
    if (uncertain.count(wallet)) continue;
    // Reads the projection first, then the history for a wallet without a projection row, and '0'
    // when it has neither.
    std::string got = q("SELECT COALESCE((SELECT balance::text FROM wallet_ledger_projection WHERE wallet_id = '" +
                        wallet + "'), (SELECT units::text FROM wallet_history_balances WHERE wallet_id = '" + wallet +
                        "'), '0')");
    const std::string want = std::to_string(minted[wallet] + d);
    if (got != want) {
      // Only the first wallet gets its full list of movements, as this can be long. The counter is
      // already raised when the other branch is tested, so the second to the eighth get a short
      // entry and later ones are merely counted.
      if (!mismatched++) {
        first = wallet + " holds " + got + ", the clients saw " + want;
        // Its movements, to tell which kind moved what the clients did not see.
        first += "; its movements (reference type|sender|receiver|units): " +
                 q("SELECT string_agg(reference_type || '|' || CASE WHEN sender = '" + wallet +
                   "' THEN 'it' ELSE left(sender, 6) END || '|' || CASE WHEN receiver = '" + wallet +
                   "' THEN 'it' ELSE left(receiver, 6) END || '|' || amount_units::text, ', ' ORDER BY id)"
                   " FROM wallet_ledger_transfers WHERE sender = '" + wallet + "' OR receiver = '" + wallet + "'") +
                 "; its ttx rows (memo|sender|receiver|units): " +
                 q("SELECT string_agg(COALESCE(left(memo, 24), '') || '|' || CASE WHEN sender = '" + wallet +
                   "' THEN 'it' ELSE left(sender, 6) END || '|' || CASE WHEN receiver = '" + wallet +
                   "' THEN 'it' ELSE left(receiver, 6) END || '|' || amount::text, ', ' ORDER BY created_at)"
                   " FROM ttx WHERE sender = '" + wallet + "' OR receiver = '" + wallet + "'");
      } else if (mismatched <= 8) {
        first += "; " + wallet.substr(0, 6) + " holds " + got + " for " + want;
      }
    }
  }
  if (mismatched)
    failed.push_back("balances as the clients saw them applied: " + std::to_string(mismatched) +
                     " wallets differ, first " + first);
  // ZK coupons: their units are seeded outside wallet supply and leave only by daily debits.
  std::map<std::string, int64_t> seeded;
  {
    std::lock_guard lock(mu_);
    seeded = couponSeeded_;
  }
  // Builds the expected units as a VALUES list to join against. The check that uses it is skipped
  // when nothing was seeded, because an empty VALUES list is not valid SQL.
  int64_t seededTotal = 0;
  std::string seededRows;
  for (const auto& [zk, units] : seeded) {
    seededTotal += units;
    seededRows += std::string(seededRows.empty() ? "" : ",") + "('" + zk + "', " + std::to_string(units) + ")";
  }
  // Debits are stored as negative amounts, so they are added, and a balance is in whole coins of
  // 1000000000 units. Seeded with 5000000000 and debited -2000000000, a coupon must show a balance
  // of 3. A missing coupon fails as well.
  if (!seeded.empty())
    expect("each coupon holds its seeded units less its debits (coupon:balance/seeded/debited)",
           "SELECT COALESCE(string_agg(s.id || ':' || COALESCE(z.balance::text, 'none') || '/' || s.units || '/' ||"
           " d.units, ', '), '') FROM (VALUES " + seededRows + ") s(id, units) LEFT JOIN zk_coupons z ON z.id = s.id"
           " CROSS JOIN LATERAL (SELECT COALESCE(sum(amount_min_units), 0) AS units FROM zk_coupon_ledger l"
           " WHERE l.zk_id = s.id AND l.kind = 'storage_daily_debit') d"
           " WHERE z.balance IS NULL OR z.balance * 1000000000 <> s.units + d.units",
           "");
  // Works the other way round from the check above: a top-up on a coupon the clients never
  // reported raises this sum. With nothing seeded, the sum must be 0.
  expect("coupon units seeded", "SELECT COALESCE(sum(amount_min_units), 0) FROM zk_coupon_ledger WHERE kind = 'topup'",
         std::to_string(seededTotal));
  // Covers coupons the clients did not report too, and sums ledger rows of whatever kind, not just
  // top-ups and daily debits.
  expect("every coupon's balance is its ledger",
         "SELECT count(*) FROM zk_coupons z WHERE z.balance * 1000000000 <>"
         " COALESCE((SELECT sum(amount_min_units) FROM zk_coupon_ledger l WHERE l.zk_id = z.id), 0)",
         "0");
  expect("no negative coupon balance", "SELECT count(*) FROM zk_coupons WHERE balance < 0", "0");
  // The debit must match its event in coupon, day, block and amount with the sign turned round.
  // Zero matches means charged without being debited, two means debited twice.
  expect("each charged billing event has one debit of its amount",
         "SELECT count(*) FROM zk_billing_events e WHERE e.status = 'charged' AND (SELECT count(*) FROM zk_coupon_ledger l"
         " WHERE l.source_event_id = e.billing_event_id AND l.kind = 'storage_daily_debit' AND l.zk_id = e.zk_id"
         " AND l.billing_day = e.billing_day AND l.block_id = e.block_id"
         " AND l.amount_min_units = -e.amount_min_units) <> 1",
         "0");
  expect("each debit is of a charged billing event",
         "SELECT count(*) FROM zk_coupon_ledger l WHERE l.kind = 'storage_daily_debit' AND NOT EXISTS (SELECT 1"
         " FROM zk_billing_events e WHERE e.billing_event_id = l.source_event_id AND e.status = 'charged')",
         "0");
  // Two events with different ids, each with its own debit, would satisfy both checks above and
  // still charge the day twice. Grouping by what is billed finds them.
  expect("one billing event per coupon, block and day",
         "SELECT count(*) FROM (SELECT 1 FROM zk_billing_events GROUP BY zk_id, block_id, billing_day"
         " HAVING count(*) > 1) d",
         "0");
  // Also needed beside the event checks: a second debit with another amount for the same event is
  // not counted there, since only debits of the event's exact amount are.
  expect("one debit per coupon, block and day",
         "SELECT count(*) FROM (SELECT 1 FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit'"
         " GROUP BY zk_id, block_id, billing_day HAVING count(*) > 1) d",
         "0");
  std::vector<probe> probes;
  std::vector<std::string> violations;
  {
    std::lock_guard lock(mu_);
    probes = probes_;
    violations = violations_;
  }
  // These are the queries queued by mustBeEmpty(). They run only now, so rows that a refused
  // request left behind late are found too.
  for (const auto& [kind, sql, answers] : probes) {
    std::string got = q(sql);
    if (got != "0")
      failed.push_back(kind + ": a refused request left rows (" + got + "): " + sql +
                       (answers.empty() ? "" : "; answered " + answers));
  }
  for (const auto& v : violations) failed.push_back(v);
  return failed;
}

// Runs the load for the configured time, then the billing steps, then the checks. The report is
// filled in whether or not they pass; the return value is true only when checks() found nothing.
bool Soak::run(std::string& report) {
  std::vector<Kind> kinds;
  for (auto& k : soakKinds())
    if (!config_.skip.count(k.name) && (k.legacy || !config_.legacy)) kinds.push_back(std::move(k));
  std::atomic<bool> stop{false};
  const auto began = Clock::now();
  // Set before the first thread starts, so that each client's requests already see the load's end
  // when they decide how long to keep resending.
  loadEnds_ = (began + std::chrono::seconds(config_.seconds)).time_since_epoch().count();
  std::vector<std::thread> threads;
  for (int i = 0; i < config_.clients; ++i)
    threads.emplace_back([this, i, &kinds, &stop] { client(i, kinds, stop); });
  std::this_thread::sleep_for(std::chrono::seconds(config_.seconds));
  stop = true;
  // The threads hold references to kinds and stop, so they must be joined before this function can
  // leave. Joining also means that the operations in progress have recorded their results.
  for (auto& t : threads) t.join();
  // Back to the plain limit on tries for the requests that follow the load.
  loadEnds_ = 0;
  // Measured after the join, so it includes the time the last operations took to finish. The rate
  // below is therefore over the real duration, not the configured one.
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  // After the clients: a node killed in the middle of a billing day.
  std::string crash;
  // Left out in a legacy run and when there is a replica, and can be skipped by name like the
  // kinds. The returned text only goes into the report.
  if (!config_.legacy && !replica_ && !config_.skip.count("billing_crash")) crash = crashMidBillingDay(*this);
  std::string unfinished;
  if (!config_.legacy && !replica_ && !config_.skip.count("unfinished_days")) unfinished = billUnfinishedDays(*this);

  std::ostringstream out;
  int64_t total = 0;
  std::map<std::string, int64_t> counts;
  {
    std::lock_guard lock(mu_);
    counts = counts_;
  }
  // Adds only the entries named after a kind. The map also holds variants, answers and resends,
  // which would count the same operation more than once.
  for (const auto& k : kinds) total += counts[k.name];
  out << "money soak" << (config_.legacy ? " (legacy node)" : "") << ": " << config_.clients << " clients, " << config_.wallets << " wallets, " << secs << " s, "
      << total << " operations, " << static_cast<double>(total) / secs << " operations/s\n";
  for (const auto& [name, n] : counts) out << "  " << name << ": " << n << "\n";
  out << "zk coupons (coupons|units seeded|charged events|units debited|pending or unpaid events|billed days): "
      << q("SELECT (SELECT count(*) FROM zk_coupons), (SELECT COALESCE(sum(amount_min_units), 0) FROM zk_coupon_ledger"
           " WHERE kind = 'topup'), (SELECT count(*) FROM zk_billing_events WHERE status = 'charged'),"
           " (SELECT COALESCE(-sum(amount_min_units), 0) FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit'),"
           " (SELECT count(*) FROM zk_billing_events WHERE status <> 'charged'),"
           " (SELECT count(DISTINCT billing_day) FROM zk_billing_events)")
      << "\n";
  // The node's own word on grants it could not make.
  {
    const std::string log = relay_node_->node->log();
    int grantFailures = 0;
    std::string shown;
    for (size_t at = log.find("wallet signup faucet grant failed"); at != std::string::npos;
         at = log.find("wallet signup faucet grant failed", at + 1)) {
      // The first three lines are quoted, each cut to 600 characters, and the rest only counted.
      // If the log ends without a line break, find gives npos and substr simply takes what is
      // left.
      if (grantFailures++ < 3) shown += "    " + log.substr(at, log.find('\n', at) - at).substr(0, 600) + "\n";
    }
    if (grantFailures) out << "faucet grants the node logged as failed: " << grantFailures << "\n" << shown;
    // And on nonce billings that failed with nothing paid: which engine errors.
    int billingFailures = 0;
    shown.clear();
    const std::string billing = "nonce billing: the certified settlement failed";
    for (size_t at = log.find(billing); at != std::string::npos; at = log.find(billing, at + 1)) {
      if (billingFailures++ < 5) shown += "    " + log.substr(at, log.find('\n', at) - at).substr(0, 600) + "\n";
    }
    if (billingFailures) out << "nonce billings the node logged as failed: " << billingFailures << "\n" << shown;
    int prepareRetries = 0;
    shown.clear();
    const std::string prepare = "certified apply: a prepare read failed, tried again alone";
    for (size_t at = log.find(prepare); at != std::string::npos; at = log.find(prepare, at + 1)) {
      if (prepareRetries++ < 5) shown += "    " + log.substr(at, log.find('\n', at) - at).substr(0, 600) + "\n";
    }
    if (prepareRetries) out << "certified prepares tried again alone: " << prepareRetries << "\n" << shown;
    // These are outcomes of the sweep and not failures, so only their number is reported. Neither
    // these counts nor the ones above affect the result.
    for (const std::string swept : {"an unpaid purchase past its signature window was removed",
                                    "an unanswered purchase whose legs paid was marked paid"}) {
      int n = 0;
      for (size_t at = log.find(swept); at != std::string::npos; at = log.find(swept, at + 1)) ++n;
      if (n) out << "nonce billing: " << swept << ": " << n << "\n";
    }
  }
  if (!crash.empty()) out << crash << "\n";
  if (!unfinished.empty()) out << unfinished << "\n";
  // Comes after the crash and the unfinished days, so that the money those steps moved is checked
  // as well.
  auto failed = checks();
  // The node's log is saved only when a check failed and the variable names a path.
  if (const char* path = std::getenv("MESHD_SOAK_NODE_LOG"); path && !failed.empty()) {
    std::ofstream(path) << relay_node_->node->log();
    out << "the node's log: " << path << "\n";
  }
  out << "checks: " << (failed.empty() ? "all hold" : std::to_string(failed.size()) + " failed") << "\n";
  for (const auto& f : failed) out << "  FAILED " << f << "\n";
  report = out.str();
  return failed.empty();
}

}  // namespace meshd_test::soak
