// The daily money paths of the soak: ZK coupon balance rebuilds and top-ups
// beside the daily billing, reward days finalized again between canary and
// full settles, and a node killed with SIGKILL in the middle of a billing day.
#include <chrono>
#include <cstdio>
#include <thread>

#include "meshd/zk/coupon_topups.h"
#include "meshd/zk/ids.h"
#include "platform/json/writer.h"
#include "soak/money_soak.h"

namespace meshd_test::soak {

namespace daily {

// A string comes back bare, without JSON quotes; anything else comes back as its JSON text, so a
// whole array can be searched with find. A value that can't be dumped gives an empty string.
std::string text(const Json& v) {
  if (v.is_string()) return v.as_string();
  return platform::json::dump(v).value_or("");
}

// A missing key or a non-object gives a shared static null, so nested lookups such as
// member(member(a, "x"), "y") need no checks between them. The reference points into obj, so obj
// must outlive it.
const Json& member(const Json& obj, std::string_view key) {
  static const Json kNull;
  const Json* v = obj.is_object() ? obj.find(key) : nullptr;
  return v ? *v : kNull;
}

// Month and day are padded to two digits and the year to four, the form in which the SQL text and
// the request paths here carry a day.
std::string dayOf(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return out;
}

// Days are counted in UTC, as system_clock counts them, and back = 0 is today. On 1 March 2024,
// back = 1 gives 2024-02-29.
std::string pastDay(int back) {
  using namespace std::chrono;
  return dayOf(floor<days>(system_clock::now()) - days(back));
}

// ---- balance rebuilds -----------------------------------------------------------

// The operator's rebuild of every coupon's cache from its ledger, beside the
// daily billing of a past day: the cache and the ledger move together.
void runZKRebuild(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  std::thread billing;
  // The day is picked on this thread and copied into the lambda, so the second thread never
  // touches the client. It holds the soak only by reference and must be joined before this
  // function returns.
  if (variants.count("beside_billing"))
    billing = std::thread([&s, day = pastDay(static_cast<int>(c.pick(1, 4)))] { s.billZKDay(day); });
  Reply r = s.post("/network/storage-lease/zk-billing/rebuild-balances", Json::object());
  // Without the variant the thread was never started and is not joinable. A started one has to be
  // joined on every path, since destroying a joinable std::thread ends the process.
  if (billing.joinable()) billing.join();
  if (!r.uncertain() && r.status != 202)
    s.violation("zk_rebuild", "answered " + std::to_string(r.status) + " " + r.text.substr(0, 200));
  // The same call with a forwarded client address in its header must be refused with 403, where
  // the plain one is accepted with 202.
  if (variants.count("remote")) {
    Reply f = s.request("POST", "/network/storage-lease/zk-billing/rebuild-balances", Json::object(),
                        {{"X-Forwarded-For", "203.0.113.9"}});
    if (f.status != 403) s.violation("zk_rebuild/remote", "answered " + f.text.substr(0, 200));
  }
}

// ---- top-ups ----------------------------------------------------------------------

// A wallet pays the dev fund with the coupon's memo; reading the coupon credits
// the payment once, whether the read, the billing of a day or both come first.
void runZKTopUp(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  const std::string zk = c.memo["zk_id"];
  if (zk.empty()) return s.count("zk_topup without a coupon yet");
  const Signer& from = c.wallet();
  // Whole thousands from 1000 to 50000 units; a pick of 7 pays 7000. The end check looks for
  // exactly this amount in the coupon's ledger.
  const int64_t units = c.pick(1, 50) * 1000;
  const std::string key = c.fresh("zk-topup");
  meshd::ledger::WalletLedgerTransferMetadata m;
  m.Memo = meshd::zk::zkTopUpMemo(zk);
  m.MemoSet = true;
  auto paid =
      s.directTransfer(from.walletID, s.devFund().walletID, std::to_string(units), "zk_topup", key, key, m);
  // With no confirmed transfer there is no hash to look for, so both wallets are marked uncertain
  // and no top-up is recorded for the end check to demand.
  if (!paid) return s.uncertain({from.walletID, s.devFund().walletID});
  s.moved(from.walletID, s.devFund().walletID, units);
  {
    // The payment is recorded before the coupon is read, so the end check expects its credit even
    // if that read's answer is lost. The lock covers only the two inserts, not the requests that
    // follow.
    DailyTopUps& st = s.dailyTopUps();
    std::lock_guard lock(st.mu);
    st.topUps.push_back({zk, paid->TxID, units});
    st.coupons.insert(zk);
  }
  std::thread billing;
  if (variants.count("beside_billing"))
    billing = std::thread([&s, day = pastDay(static_cast<int>(c.pick(1, 4)))] { s.billZKDay(day); });
  Reply r = s.request("GET", "/zk/coupon/" + zk, Json());
  if (billing.joinable()) billing.join();
  if (!r.uncertain() && r.status != 200)
    s.violation("zk_topup",
                "the coupon read answered " + std::to_string(r.status) + " " + r.text.substr(0, 200));
  if (variants.count("read_again")) {
    Reply again = s.request("GET", "/zk/coupon/" + zk, Json());
    // credited_hashes is searched as JSON text, so the hash is found wherever it stands in the
    // list. A reply with no payment_sync, or a null one, passes.
    if (again.status == 200 && !member(again.body, "payment_sync").is_null() &&
        text(member(member(again.body, "payment_sync"), "credited_hashes")).find(paid->TxID) !=
            std::string::npos)
      s.violation("zk_topup/read_again", "a payment was credited twice: " + again.text.substr(0, 300));
  }
}

// ---- reward days finalized again ------------------------------------------------

// Each operation is a day of its own, long past and apart from the payout
// kind's days: its billing epoch gives each pool half of what it charged.
std::string refinalizeDay(Client& c) {
  using namespace std::chrono;
  // The client's memo keeps the run counter as text, empty before the first run, and it goes up on
  // each call, even if the run then stops early.
  const int n = std::stoi(c.memo["refinalize_days"].empty() ? "0" : c.memo["refinalize_days"]);
  c.memo["refinalize_days"] = std::to_string(n + 1);
  // Each client index owns a band of 1000 days, so two clients never share one, and a client's own
  // days differ for its first 1000 runs. Index 2 with n = 5 is 2005 days after 1500-01-01, which
  // is 1505-06-29.
  return dayOf(sys_days{year{1500} / January / 1} + days(c.index * 1000 + n % 1000));
}

// Three relays and a storage node scored; the day finalized, one relay paid by
// a canary, the scores changed and a relay added, the day finalized again
// (twice at once, beside a full settle, with the variant), a full settle and
// a dry run: no pool of the day pays more than its units.
void runRewardRefinalize(Client& c, const std::set<std::string>& variants) {
  Soak& s = c.soak;
  // The units of one pool, from 300 to 3000. The epoch below is charged twice this: a pick of 20
  // gives a pool of 600 and total_charged_units of 1200, half for relays and half for storage.
  const int64_t pool = c.pick(10, 100) * 30;
  const std::string day = refinalizeDay(c);
  std::vector<std::string> nodes, wallets;
  // Indexes 0 to 3 are relays and 4 is the storage node. Relay 3 gets its name and wallet here but
  // no score until after the canary.
  for (int i = 0; i < 5; ++i) {
    nodes.push_back(c.fresh(i == 4 ? "store" : "relay"));
    wallets.push_back(c.wallet().walletID);
  }
  // Builds one VALUES tuple in the column order of both INSERTs into network_availability_epochs;
  // a change to either column list has to be made here too.
  auto scored = [&](int i, int64_t ppm) {
    return "('" + day + "', '" + nodes[static_cast<size_t>(i)] + "', '" + (i == 4 ? "storage" : "relay") +
           "', '" + wallets[static_cast<size_t>(i)] + "', 'finalized', " + std::to_string(ppm) + ")";
  };
  s.exec(
      "INSERT INTO storage_lease_billing_epochs (billing_epoch_id, epoch_day, source, status, "
      "paid_block_days,"
      " storage_lease_block_day_units, total_charged_units, settlement_status) VALUES ('soak-refinalize-" +
      day + "', '" + day + "', 'zk_billing_history', 'finalized', 1, 1000, " + std::to_string(2 * pool) +
      ", 'pending'); INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, node_wallet_id,"
      " status, score_ppm) VALUES " +
      scored(0, 600000) + ", " + scored(1, 300000) + ", " + scored(2, 200000) + ", " + scored(4, 900000));
  const std::string base = "/network/rewards/epochs/" + day;
  // Written by settle without a lock. That holds because in the concurrent part only thread b
  // settles, and the flag is read after b is joined.
  bool unsure = false;
  // True only for a 202. A lost answer returns false without a violation, since it doesn't show
  // whether the day was finalized.
  auto finalize = [&] {
    Reply r = s.post(base + "/finalize", Json::object());
    if (!r.uncertain() && r.status != 202)
      s.violation("reward_refinalize",
                  "finalize answered " + std::to_string(r.status) + " " + r.text.substr(0, 200));
    return r.status == 202;
  };
  // Only a 500 counts as a violation here; other statuses pass, because what was really paid is
  // read from the database further down. A lost answer is remembered in unsure.
  auto settle = [&](const Json& body) {
    Reply r = s.post(base + "/settle", body);
    if (r.uncertain()) unsure = true;
    if (r.status == 500) s.violation("reward_refinalize", "a settle answered " + r.text.substr(0, 200));
  };
  Json everyone = Json::array();
  for (const auto& w : wallets) everyone.push_back(Json(w));
  // The limits leave room for the whole day: five nodes against ten intents, and 2 * pool units
  // for two pools of pool units each.
  const Json full = Json::obj({{"wallet_ids", everyone},
                               {"max_intents", 10},
                               {"max_total_units", std::to_string(2 * pool)},
                               {"max_single_payout_units", std::to_string(2 * pool)}});
  // Nothing has been settled yet, so stopping here leaves no payment to report to the soak.
  if (!finalize()) return;
  // The canary names a single intent, that of relay 0. The third part of the id is the pool type,
  // which the sum per pool below splits out again.
  settle(Json::obj({{"intent_ids", Json::arr({Json("storage-lease:" + day + ":relay:" + nodes[0])})},
                    {"max_intents", 1},
                    {"max_total_units", std::to_string(pool)},
                    {"max_single_payout_units", std::to_string(pool)}}));
  // The relay scores now add up to 2200000 instead of 1100000, so relay 0 drops from 6/11 of them
  // to 6/22 when the canary may already have paid it on the old ones. A new split that ignored
  // such a payment could take the pool past its units.
  s.exec("UPDATE network_availability_epochs SET score_ppm = 900000 WHERE epoch_day = '" + day +
         "' AND node_id = '" + nodes[1] +
         "'; INSERT INTO network_availability_epochs (epoch_day, node_id, node_type, node_wallet_id,"
         " status, score_ppm) VALUES " +
         scored(3, 500000));
  if (variants.count("concurrent")) {
    // Two finalizes and a full settle now run at once. Both threads capture locals by reference,
    // so they are joined before anything else uses those.
    std::thread a([&] { finalize(); }), b([&] { settle(full); });
    finalize();
    a.join();
    b.join();
  } else {
    finalize();
  }
  // Whatever the last finalize left open is paid before the sums are taken, whichever branch ran.
  settle(full);
  // A GET on the settle path must only report. It runs before the sums are read, so units paid by
  // mistake here would count against the pool.
  if (variants.count("dry_run")) {
    Reply r = s.request("GET", base + "/settle?max_total_units=999999999", Json());
    if (r.status != 200 || text(member(r.body, "status")) != "dry_run")
      s.violation("reward_refinalize/dry_run", "answered " + r.text.substr(0, 200));
  }
  if (variants.count("again")) {
    finalize();
    settle(full);
  }
  // What the day paid, per pool, against its pool.
  const std::string over =
      s.q("SELECT count(*) FROM (SELECT split_part(payout_intent_id, ':', 3) AS pool_type, sum(amount_units) "
          "AS paid"
          " FROM reward_payout_settlements WHERE epoch_day = '" +
          day + "' GROUP BY 1) p WHERE p.paid > " + std::to_string(pool));
  if (over != "0")
    s.violation("reward_refinalize", day + " paid a pool past its " + std::to_string(pool) + " units");
  // After a lost answer a payment might still land once the rows are read, so all the wallets and
  // the escrow are marked uncertain and no exact moves are reported.
  if (unsure) {
    std::vector<std::string> touched = wallets;
    touched.push_back(s.escrow().walletID);
    return s.uncertain(touched);
  }
  // The moves come from the ledger's own transfers, not from the settle replies. The day belongs
  // to this run alone, so the prefix matches no other run's payouts.
  const std::string rows =
      s.q("SELECT string_agg(receiver || ' ' || amount_units::text, ',') FROM"
          " wallet_ledger_transfers WHERE reference_type = 'reward_payout_intent' AND"
          " reference_id LIKE 'storage-lease:" +
          day + ":%'");
  size_t at = 0;
  // Walks the comma list. With "w1 330,w2 90" the first row ends at 6 and its space is at 2, so
  // 330 units move to w1; the next starts at 7 and runs to the end. An empty list skips the loop.
  while (at < rows.size()) {
    size_t end = rows.find(',', at);
    if (end == std::string::npos) end = rows.size();
    const std::string row = rows.substr(at, end - at);
    const size_t gap = row.find(' ');
    if (gap != std::string::npos)
      s.moved(s.escrow().walletID, row.substr(0, gap), std::stoll(row.substr(gap + 1)));
    at = end + 1;
  }
}

}  // namespace daily

// The variant names must match the strings the run functions test with variants.count; a misspelt
// one would switch nothing on.
std::vector<Kind> dailyMoneyKinds() {
  return {
      {"zk_rebuild",
       1,
       {{"beside_billing", 0.5}, {"remote", 0.1}},
       "a rebuild sets each coupon's cache to its ledger, never beside a charge's half-made write",
       daily::runZKRebuild,
       false,
       {{"ZK_BILLING_REBUILD_BALANCES_ENABLED", "1"}}},
      {"zk_topup",
       3,
       {{"beside_billing", 0.4}, {"read_again", 0.3}},
       "a payment with a coupon's memo credits the coupon once with its amount",
       daily::runZKTopUp},
      {"reward_refinalize",
       2,
       {{"concurrent", 0.4}, {"dry_run", 0.2}, {"again", 0.3}},
       "a day finalized again splits only what it has not paid; no pool pays past its units",
       daily::runRewardRefinalize},
  };
}

// Returns one text per failed check, and an empty list when all hold. The order matters: the
// coupon reads can still write credits, so they come before the queries that count them.
std::vector<std::string> dailyMoneyChecks(Soak& s) {
  std::vector<std::string> failed;
  // Compares the query's text exactly. Queries that list offenders want an empty string, so the
  // failure text itself names the offending rows, cut at 400 characters.
  auto expect = [&](const std::string& name, const std::string& sql, const std::string& want) {
    std::string got = s.q(sql);
    if (got != want) failed.push_back(name + ": got '" + got.substr(0, 400) + "', want '" + want + "'");
  };
  DailyTopUps& st = s.dailyTopUps();
  std::vector<DailyTopUps::topUp> topUps;
  std::set<std::string> coupons;
  {
    // Copied under the lock, so that the many requests and queries below run without holding it.
    std::lock_guard lock(st.mu);
    topUps = st.topUps;
    coupons = st.coupons;
  }
  // A last read of each paid coupon credits what no read or billing has yet.
  std::map<std::string, std::string> lastRead;
  for (const auto& zk : coupons) {
    Reply r = s.request("GET", "/zk/coupon/" + zk, Json());
    lastRead[zk] = std::to_string(r.status) + (r.status == 200 ? "" : " " + r.text.substr(0, 160));
  }
  // Every missing credit is counted but only the first three are described: with five missing, the
  // message says 5 and gives details of three. Those details also search for the hash inside any
  // ledger id, which shows a credit written under a different one.
  int uncredited = 0;
  std::string why;
  for (const auto& t : topUps) {
    // The id is derived from the coupon and the transfer hash, so it is the same whichever path
    // made the credit. A row with another amount or coupon does not count.
    const std::string ledgerID = meshd::zk::zkTopUpLedgerID(t.zkID, t.txHash);
    const std::string n = s.q("SELECT count(*) FROM zk_coupon_ledger WHERE kind = 'topup' AND zk_id = '" +
                              t.zkID + "' AND amount_min_units = " + std::to_string(t.units) +
                              " AND ledger_id = '" + ledgerID + "'");
    if (n == "1") {
      s.seededCoupon(t.zkID, t.units);
    } else if (++uncredited <= 3) {
      // What there is of it: the transfer, its payment row, its ledger row.
      why += "; " + t.zkID + " " + t.txHash.substr(0, 12) + " of " + std::to_string(t.units) +
             ": last read " + lastRead[t.zkID] + ", transfer (receiver|memo|units) " +
             s.q("SELECT left(receiver, 6) || '|' || COALESCE(memo, 'NULL') || '|' || amount FROM ttx"
                 " WHERE tx_hash = decode('" + t.txHash + "', 'hex')") +
             ", payment " + s.q("SELECT zk_id FROM zk_payments WHERE tx_hash = decode('" + t.txHash + "', 'hex')") +
             ", ledger rows " +
             s.q("SELECT count(*) || ' ' || COALESCE(string_agg(zk_id || ':' || amount_min_units, ','), '') FROM"
                 " zk_coupon_ledger WHERE ledger_id = '" + ledgerID + "' OR ledger_id LIKE '%" + t.txHash + "%'");
    }
  }
  if (uncredited)
    failed.push_back("top-ups credited once with their amounts: " + std::to_string(uncredited) + " of " +
                     std::to_string(topUps.size()) + " are not" + why);
  // Finds only transfers with more than one payment row; one with none passes here and shows up in
  // the credit check above.
  expect("one payment row per top-up transfer",
         "SELECT count(*) FROM (SELECT tx_hash FROM zk_payments GROUP BY 1 HAVING count(*) > 1) d", "0");
  // Grouped by day and block, not by coupon, so one block charged to two coupons on the same day
  // fails as well.
  expect("every kept block-day charged at most once",
         "SELECT count(*) FROM (SELECT 1 FROM zk_coupon_ledger WHERE kind = 'storage_daily_debit'"
         " GROUP BY billing_day, block_id HAVING count(*) > 1) d",
         "0");
  // (The direct transfer kind's payouts name intents of no reward day.)
  expect("payouts per (day, pool) at most the pool (day:pool:paid/units)",
         "SELECT COALESCE(string_agg(p.epoch_day || ':' || p.pool_type || ':' || p.paid || '/' ||"
         " COALESCE(e.total_pool_units::text, 'none'), ', '), '') FROM (SELECT i.epoch_day, i.pool_type,"
         " sum(r.amount_units) AS paid FROM reward_payout_settlements r JOIN storage_lease_payout_intents i"
         " ON i.intent_id = r.payout_intent_id GROUP BY 1, 2) p LEFT JOIN storage_lease_reward_epochs e"
         " ON e.epoch_day = p.epoch_day AND e.pool_type = p.pool_type"
         " WHERE e.total_pool_units IS NULL OR p.paid > e.total_pool_units",
         "");
  const std::string escrow = s.escrow().walletID;
  // Two conditions in one. If 1000 was minted, nothing received and 300 sent, the balance must be
  // 700 and the settlements from this wallet must add up to 300, so the escrow may send nothing
  // but reward payouts. The minting sum has no fallback: without a minting row the result is null,
  // not "t", and the check fails.
  expect("the escrow holds what it received less what it paid",
         "SELECT (SELECT COALESCE((SELECT balance FROM wallet_ledger_projection WHERE wallet_id = '" +
             escrow + "'), (SELECT units FROM wallet_history_balances WHERE wallet_id = '" + escrow +
             "'), 0)) = (SELECT sum(amount) FROM minting WHERE receiver = '" + escrow +
             "') + (SELECT COALESCE(sum(amount), 0) FROM ttx WHERE receiver = '" + escrow +
             "') - (SELECT COALESCE(sum(amount), 0) FROM ttx WHERE sender = '" + escrow +
             "') AND (SELECT COALESCE(sum(amount), 0) FROM ttx WHERE sender = '" + escrow +
             "') = (SELECT COALESCE(sum(amount_units), 0) FROM reward_payout_settlements WHERE "
             "source_wallet_id = '" +
             escrow + "')",
         "t");
  return failed;
}

// Seeds a block of coupons, waits until the node has begun to bill them for a past day, kills it
// and checks that the restarted node finishes the day with one event per coupon. Up to three days
// are tried until a kill lands partway. Failures go to the soak as violations; the returned text
// is a report.
std::string crashMidBillingDay(Soak& s) {
  // Coupons of their own with one block each, paying from ten days back.
  constexpr int kCoupons = 400;
  std::string coupons, ledger, coverage;
  for (int i = 0; i < kCoupons; ++i) {
    char id[32], block[32];
    std::snprintf(id, sizeof id, "CrashCpn%04d", i);
    // Sixteen hex digits, different for each coupon: i = 7 gives 0000000c0ffee007.
    std::snprintf(block, sizeof block, "%016llx", 0xc0ffee000ULL + static_cast<unsigned long long>(i));
    // The cached balance of 0.001 and the 1000000 units in the ledger row are the same amount, at
    // 1000000000 units to one, so cache and ledger agree from the start.
    coupons += std::string(coupons.empty() ? "" : ",") + "('" + id + "', 'pk-" + id +
               "', 0.001, now() + interval '1 year', now() - interval '10 days')";
    ledger += std::string(ledger.empty() ? "" : ",") + "('seed-" + id + "', '" + id + "', 'topup', 1000000)";
    // Coverage starts ten days back, well before the days two to four back that are billed below.
    coverage += std::string(coverage.empty() ? "" : ",") + "('" + id + "', '" + block +
                "', now() - interval '10 days')";
    s.seededCoupon(id, 1'000'000);
  }
  s.exec("INSERT INTO zk_coupons (id, public_key, balance, expires_at, created_at) VALUES " + coupons +
         "; INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units) VALUES " + ledger +
         "; INSERT INTO zk_block_coverage (zk_id, block_id, first_seen_at) VALUES " + coverage);
  // The text ends inside an open quote; each use adds the day and the closing quote.
  const std::string crashEvents =
      "SELECT count(*) FROM zk_billing_events WHERE zk_id LIKE 'CrashCpn%' AND billing_day = '";
  std::string report = "billing crash:";
  // Each attempt takes a day one further back, since the previous one has been billed by then and
  // could not be caught halfway again.
  for (int attempt = 0, back = 2; attempt < 3; ++attempt, ++back) {
    const std::string day = daily::pastDay(back);
    // The day comes back to the node's daily task, which bills it within a
    // second. A run of the day that was under way lists its coupons before
    // these and may still finish it as a success: the day is sent back again.
    const std::string fail = "UPDATE zk_billing_runs SET status = 'failed' WHERE billing_day = '" + day +
                             "' AND status <> 'running'";
    // A run marked running is left alone, so repeating this doesn't disturb one under way.
    s.exec(fail);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto sentBack = std::chrono::steady_clock::now();
    std::string before;
    // Polls every 2 ms to catch the first events while the rest are still to come. If none appear
    // within 60 seconds, before stays "0"; the node is still killed, but the attempt doesn't count
    // as a kill in the middle.
    while (std::chrono::steady_clock::now() < deadline) {
      before = s.q(crashEvents + day + "'");
      if (before != "0") break;
      if (std::chrono::steady_clock::now() - sentBack > std::chrono::milliseconds(500)) {
        s.exec(fail);
        sentBack = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // before was read a moment earlier, so billing may have gone somewhat further by the time of
    // the kill.
    const std::string err = s.killAndRestart();
    // A non-empty text means the restart failed, and with no node to bill the day the remaining
    // steps are skipped.
    if (!err.empty()) {
      s.violation("billing_crash", err);
      return report + " " + err;
    }
    // Takes the day's latest run, one without a start time last, and gives an empty string if
    // there is none, so the wait below simply goes on.
    const std::string status = "SELECT COALESCE((SELECT status FROM zk_billing_runs WHERE billing_day = '" +
                               day + "' ORDER BY started_at DESC NULLS LAST LIMIT 1), '')";
    // The restarted node gets 60 seconds of its own. Running out does not stop the function; the
    // status is read again below and reported then.
    const auto billed = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < billed && s.q(status) != "success")
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string after = s.q(crashEvents + day + "'");
    report += " " + day + " killed at " + before + " of " + std::to_string(kCoupons) + " coupon events, " +
              after + " after the restart (run " + s.q(status) + ")";
    if (s.q(status) != "success") s.violation("billing_crash", day + " was not billed after the restart");
    // The count must match exactly: 137 events before the kill and 400 after is right, while fewer
    // means coupons were skipped and more means some were billed again.
    if (after != std::to_string(kCoupons))
      s.violation("billing_crash", day + " billed " + after + " of " + std::to_string(kCoupons) + " coupons");
    // Killed in the middle: once is enough.
    if (before != "0" && before != std::to_string(kCoupons)) break;
  }
  return report;
}

}  // namespace meshd_test::soak
