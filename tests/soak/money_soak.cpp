#include "soak/money_soak.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "meshd/wallets/wallets_test_support.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/ledger_relays.h"

namespace meshd_test::soak {

namespace {

using Clock = std::chrono::steady_clock;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  try {
    return std::stoi(v);
  } catch (...) {
    return fallback;
  }
}

std::vector<std::uint8_t> walletSeed(int index) {
  std::vector<std::uint8_t> seed(32, 0x5a);
  for (int b = 0; b < 4; ++b) seed[b] = static_cast<std::uint8_t>(index >> (8 * b));
  return seed;
}

}  // namespace

SoakConfig SoakConfig::fromEnv(SoakConfig c) {
  c.seconds = envInt("MONEY_SOAK_SECONDS", c.seconds);
  c.clients = envInt("MONEY_SOAK_CLIENTS", c.clients);
  c.wallets = envInt("MONEY_SOAK_WALLETS", c.wallets);
  if (const char* skip = std::getenv("MONEY_SOAK_SKIP")) {
    std::stringstream in(skip);
    std::string item;
    while (std::getline(in, item, ','))
      if (!item.empty()) c.skip.insert(item);
  }
  return c;
}

const Signer& Client::wallet() {
  const auto& all = soak.wallets();
  return all[static_cast<size_t>(pick(0, static_cast<int64_t>(all.size()) - 1))];
}

const Signer& Client::otherThan(const Signer& s) {
  for (;;) {
    const Signer& w = wallet();
    if (w.walletID != s.walletID) return w;
  }
}

std::string Client::fresh(const std::string& prefix) {
  return prefix + "-" + std::to_string(index) + "-" + std::to_string(pick(0, INT64_MAX));
}

Soak::Soak(SoakConfig config) : config_(std::move(config)), server_(32, 'S'), relay_(32, 'R') {}
Soak::~Soak() {
  relay_node_.reset();
  if (faucet_) std::filesystem::remove_all(faucet_->dir);
}

const std::string& Soak::faucetWallet() const {
  return faucet_->wallet.walletID;
}

bool Soak::start() {
  relay_node_ = std::make_unique<Relay>("money_soak_", "node", 0x7c);
  if (auto st = relay_node_->database(); !st) {
    error_ = st.message();
    return false;
  }
  const auto bank = meshd::wallets::test_support::testWallet(0x7d);
  certifiedNetworkRows(*relay_node_, *relay_node_, {relay_node_.get()}, bank);
  // The faucet: a funded issuer of the network's policy, signed for by the stand-in tool.
  faucet_ = std::make_unique<meshd::wallets::test_support::StandinFaucet>(
      meshd::wallets::test_support::standinFaucet(0x7e));
  exec("UPDATE network_config_records SET policy_json = policy_json || '{\"financial_finality\": {\"mode\":"
       " \"production\"}, \"faucet_policy\": {\"enabled\": true, \"grant_amount_units\": \"" +
       std::to_string(kFaucetGrantUnits) + "\", \"issuers\": [{\"wallet_id\": \"" + faucet_->wallet.walletID +
       "\", \"relay_base_url\": \"" + relay_node_->url + "\"}]}}'::jsonb WHERE config_epoch = 3;"
       " INSERT INTO minting (receiver, amount) VALUES ('" + faucet_->wallet.walletID + "', " +
       std::to_string(kFaucetMinted) + ")");
  // The genesis certificate: production finality needs one before the first movement.
  exec("INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash) VALUES (1, 'g', 'g')");
  std::string keys, mint;
  for (int i = 0; i < config_.wallets; ++i) {
    wallets_.emplace_back(walletSeed(i));
    const Signer& w = wallets_.back();
    keys += std::string(keys.empty() ? "" : ",") + "('" + w.walletID + "', '" + w.keyHex() + "')";
    mint += std::string(mint.empty() ? "" : ",") + "('" + w.walletID + "', " + std::to_string(kMintedPerWallet) +
            ")";
  }
  poor_ = std::make_unique<Signer>(walletSeed(1 << 30));
  keys += ",('" + poor_->walletID + "', '" + poor_->keyHex() + "')";
  exec("INSERT INTO wallet_keys (wallet_id, sign_public_key) VALUES " + keys +
       "; INSERT INTO minting (receiver, amount) VALUES " + mint);
  auto env = kCertifiedLedgerSwitches;
  // Nonce fees through the certified batch engine (the basic path).
  env["RELAY_FAST_READ_NONCE_ENABLED"] = "0";
  env["RELAY_HOT_CONFIG_CACHE_TTL"] = "10ms";
  for (const auto& [k, v] : faucet_->env(FAUCET_WALLET_TOOL_PATH)) env[k] = v;
  if (auto st = relay_node_->start(env); !st) {
    error_ = st.message();
    return false;
  }
  return true;
}

Reply Soak::post(const std::string& path, const Json& body) {
  Answer a = relay_node_->node->request("POST", path, platform::json::dump(body).value_or("{}"));
  Reply r{a.status, Json(), a.body};
  if (auto j = platform::json::parse(a.body)) r.body = std::move(*j);
  return r;
}

Reply Soak::postHonest(const std::string& path, const Json& body, bool& earlierUncertain) {
  earlierUncertain = false;
  Reply r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
    r = post(path, body);
    count("  answer " + path + " " + std::to_string(r.status));
    if (!r.uncertain() && r.status != 423) return r;
    earlierUncertain = earlierUncertain || r.uncertain();
  }
  return r;
}

void Soak::moved(const std::string& from, const std::string& to, int64_t units) {
  std::lock_guard lock(mu_);
  delta_[from] -= units;
  delta_[to] += units;
}

void Soak::uncertain(const std::vector<std::string>& wallets) {
  std::lock_guard lock(mu_);
  for (const auto& w : wallets) uncertain_.insert(w);
}

void Soak::violation(const std::string& kind, const std::string& what) {
  std::lock_guard lock(mu_);
  if (violations_.size() < 200) violations_.push_back(kind + ": " + what);
}

void Soak::mustBeEmpty(const std::string& kind, const std::string& sql) {
  std::lock_guard lock(mu_);
  probes_.emplace_back(kind, sql);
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

void Soak::client(int index, const std::vector<Kind>& kinds, std::atomic<bool>& stop) {
  Client c{*this, index, std::mt19937_64(0x5eed + static_cast<uint64_t>(index)), {}};
  int total = 0;
  for (const auto& k : kinds) total += k.weight;
  while (!stop.load()) {
    int64_t roll = c.pick(0, total - 1);
    const Kind* kind = &kinds.front();
    for (const auto& k : kinds) {
      if (roll < k.weight) {
        kind = &k;
        break;
      }
      roll -= k.weight;
    }
    std::set<std::string> variants;
    for (const auto& v : kind->variants)
      if (!config_.skip.count(kind->name + "/" + v.name) && c.chance(v.chance)) variants.insert(v.name);
    kind->run(c, variants);
    count(kind->name);
    for (const auto& v : variants) count(kind->name + "/" + v);
  }
}

std::vector<std::string> Soak::checks() {
  std::vector<std::string> failed;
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
  // The balances sum to the minted total.
  expect("balances sum to the minted total",
         "SELECT (SELECT COALESCE(sum(COALESCE(p.balance, h.units)), 0) FROM wallet_history_balances h"
         " FULL JOIN wallet_ledger_projection p USING (wallet_id)) = (SELECT sum(amount) FROM minting)",
         "t");
  // No key, reference or tx hash moved money twice.
  expect("one movement per idempotency key",
         "SELECT count(*) FROM (SELECT idempotency_key FROM wallet_ledger_transfers GROUP BY 1 HAVING count(*) > 1) d",
         "0");
  // (A billing's reference is the billing nonce id it names, which need not be its own.)
  expect("one movement per nonce leg",
         "SELECT count(*) FROM (SELECT reference_id FROM wallet_ledger_transfers"
         " WHERE reference_type = 'wallet_nonce' GROUP BY 1 HAVING count(*) > 1) d",
         "0");
  // What the clients saw applied is what the wallets hold.
  std::map<std::string, int64_t> delta;
  std::set<std::string> uncertain;
  {
    std::lock_guard lock(mu_);
    delta = delta_;
    uncertain = uncertain_;
  }
  std::map<std::string, int64_t> minted;
  for (const auto& w : wallets_) minted[w.walletID] = kMintedPerWallet;
  minted[faucet_->wallet.walletID] = kFaucetMinted;
  int mismatched = 0;
  std::string first;
  for (const auto& [wallet, d] : delta) {
    if (uncertain.count(wallet)) continue;
    std::string got = q("SELECT COALESCE((SELECT balance::text FROM wallet_ledger_projection WHERE wallet_id = '" +
                        wallet + "'), (SELECT units::text FROM wallet_history_balances WHERE wallet_id = '" + wallet +
                        "'), '0')");
    const std::string want = std::to_string(minted[wallet] + d);
    if (got != want) {
      if (!mismatched++) first = wallet + " holds " + got + ", the clients saw " + want;
    }
  }
  if (mismatched)
    failed.push_back("balances as the clients saw them applied: " + std::to_string(mismatched) +
                     " wallets differ, first " + first);
  std::vector<std::pair<std::string, std::string>> probes;
  std::vector<std::string> violations;
  {
    std::lock_guard lock(mu_);
    probes = probes_;
    violations = violations_;
  }
  for (const auto& [kind, sql] : probes) {
    std::string got = q(sql);
    if (got != "0") failed.push_back(kind + ": a refused request left rows (" + got + "): " + sql);
  }
  for (const auto& v : violations) failed.push_back(v);
  return failed;
}

bool Soak::run(std::string& report) {
  std::vector<Kind> kinds;
  for (auto& k : soakKinds())
    if (!config_.skip.count(k.name)) kinds.push_back(std::move(k));
  std::atomic<bool> stop{false};
  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < config_.clients; ++i)
    threads.emplace_back([this, i, &kinds, &stop] { client(i, kinds, stop); });
  std::this_thread::sleep_for(std::chrono::seconds(config_.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();

  std::ostringstream out;
  int64_t total = 0;
  std::map<std::string, int64_t> counts;
  {
    std::lock_guard lock(mu_);
    counts = counts_;
  }
  for (const auto& k : kinds) total += counts[k.name];
  out << "money soak: " << config_.clients << " clients, " << config_.wallets << " wallets, " << secs << " s, "
      << total << " operations, " << static_cast<double>(total) / secs << " operations/s\n";
  for (const auto& [name, n] : counts) out << "  " << name << ": " << n << "\n";
  auto failed = checks();
  out << "checks: " << (failed.empty() ? "all hold" : std::to_string(failed.size()) + " failed") << "\n";
  for (const auto& f : failed) out << "  FAILED " << f << "\n";
  report = out.str();
  return failed.empty();
}

}  // namespace meshd_test::soak
