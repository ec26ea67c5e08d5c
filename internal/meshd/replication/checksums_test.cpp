// Checksum domains and table checksums on a real database: the domains a
// request names, the hashes of empty tables, order independence, the ttx
// cut-off, the usage rows that count, and the domain hash.
#include "meshd/replication/checksums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "meshd/frame/app_test_support.h"
#include "meshd/frame/canonical.h"
#include "meshd/replication/sync_log.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"

namespace meshd::replication {
namespace {

using frame::test_support::execSQL;
using platform::json::Json;
using Names = std::vector<std::string>;

// What the ordered hashes give when no row text was hashed: MD5 over zero bytes. The two
// order-independent tables differ, as they hash a formatted "count:A:B" text even when empty.
const std::string kEmptyMD5 = "d41d8cd98f00b204e9800998ecf8427e";

// A text that does not parse fails the test through EXPECT and yields a default Json, so the case
// table is still built. ASSERT cannot be used here because it returns without a value.
Json parsed(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST(ChecksumDomains, FromARequest) {
  // In the first case the list splits into zk_blocks, ttx and ttx; the repeat is dropped and the
  // rest sorted, which puts ttx first. Key presence decides, not content: a null "domains" still
  // hides a valid "domain". The number 7 becomes the text "7", which is no domain, so the result
  // is empty rather than an error.
  struct Case {
    const char* name;
    Json payload;
    Names want;
  } cases[] = {
      {"a list of texts with commas and repeats",
       parsed(R"({"domains": ["zk_blocks,ttx", "ttx"]})"),
       {"ttx", "zk_blocks"}},
      {"one text, padded parts, blanks", parsed(R"({"domains": " wallets , ,ttx,"})"), {"ttx", "wallets"}},
      {"an unknown domain", parsed(R"({"domain": "nope"})"), {}},
      {"domains wins over domain", parsed(R"({"domains": "ttx", "domain": "wallets"})"), {"ttx"}},
      {"domain alone", parsed(R"({"domain": "peer_registry"})"), {"peer_registry"}},
      {"domains present but null", parsed(R"({"domains": null, "domain": "wallets"})"), {}},
      {"a number is its text", parsed(R"({"domains": 7})"), {}},
      {"nothing named", Json::object(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(relayChecksumDomainsFromPayload(c.payload), c.want) << c.name;
}

// Pins the full set of domains and the choice between a table's own query and the generic one.
// Adding or renaming a domain has to change this list on purpose, since relays compare by these
// names.
TEST(ChecksumDomains, NamesAreSortedAndOnlyKnownOnes) {
  const auto domains = relayChecksumDomains();
  const Names all = relayChecksumDomainNames(domains, {});
  EXPECT_EQ(all, (Names{"block_bindings", "delegated_spend_rules", "delegated_spend_usage", "host_registry",
                        "market_registry", "network_settings", "peer_registry", "service_registry", "ttx",
                        "wallet_ledger_projection", "wallet_pubkeys", "wallets", "zk_billing_events",
                        "zk_block_coverage", "zk_blocks", "zk_coupon_ledger", "zk_coupons", "zk_payments"}));
  // The unknown name and the repeat both drop out, and the result follows byte order rather than
  // the order of the request.
  EXPECT_EQ(relayChecksumDomainNames(domains, {"zk_blocks", "bogus", "ttx", "ttx"}),
            (Names{"ttx", "zk_blocks"}));
  EXPECT_EQ(relayChecksumTableProjection("pre_bind"), "*");
  EXPECT_FALSE(relayFastChecksumQuery("peers"));
  // Counts table entries over all domains, so the total also changes if a table with its own query
  // is listed in a second domain or falls out of its domain.
  int fast = 0;
  for (const auto& [name, tables] : domains)
    for (const auto& t : tables) fast += relayFastChecksumQuery(t) ? 1 : 0;
  EXPECT_EQ(fast, 10);
}

// Gives each test an App connected to a test database. Tests that measure how many rows a refresh
// reads install a replication State themselves, because the kept rows and hash state live there
// and have to start out empty.
class TableChecksums : public ::testing::Test {
 protected:
  void SetUp() override { frame::test_support::connect(app_, "replication_checksums"); }
  // Uses the default form, Streamed, so for the three ledger tables a call can both use and
  // advance the state kept in app_. Calling it twice in a test is therefore not neutral: the
  // second call may read no rows at all.
  relayChecksum table(std::string_view name) {
    return relayTableChecksum(app_, frame::test_support::dbTestContext(), name);
  }
  frame::App app_;
};

// Separates two results that both have count 0: an existing empty table gives the hash of no rows,
// while a name that is not served gives the text "missing".
TEST_F(TableChecksums, EmptyAndAbsentTablesHashToFixedValues) {
  EXPECT_EQ(table("wallet_balance_cache").rowCount, 0);
  EXPECT_EQ(table("wallet_balance_cache").hash, kEmptyMD5);
  EXPECT_EQ(table("peers").hash, kEmptyMD5);  // generic query
  EXPECT_EQ(table("market_registry_markets").hash, kEmptyMD5);
  // Names that never reach SQL, and a table outside the domains.
  for (const char* name : {"Wallet_keys", "ttx;drop", "", "relay_sync_events"}) {
    // The upper-case letter, the semicolon and the empty name are turned away by the name check.
    // relay_sync_events is well formed and does exist, but belongs to no domain, so it is answered
    // the same way.
    EXPECT_EQ(table(name).hash, "missing") << name;
    EXPECT_EQ(table(name).rowCount, 0) << name;
  }
  // Every table the migrations create is read by its own query without an error.
  for (const auto& [domain, tables] : relayChecksumDomains())
    for (const auto& name : tables)
      EXPECT_FALSE(table(name).hash.starts_with("error:")) << domain << " " << name;
}

TEST_F(TableChecksums, OrderIndependentHashIgnoresInsertOrder) {
  // The coupon ledger; empty it hashes "0:0:0".
  EXPECT_EQ(table("zk_coupon_ledger").hash, frame::md5Hex("0:0:0"));
  // The rows mix NULLs in different columns with a negative amount, so the row texts being
  // combined differ in shape as well as in value.
  const std::string rows[] = {"('l1', 'z1', 'topup', 500, 'e1', '2026-12-01', 'b1')",
                              "('l2', 'z1', 'charge', -20, 'e2', '2026-12-02', NULL)",
                              "('l3', 'z2', 'charge', 7, NULL, NULL, 'b3')"};
  // Empties the table and inserts one row per statement in the given order, so that a plain scan
  // is likely to meet the rows in that order. Returns the checksum of the refilled table.
  auto fill = [&](std::initializer_list<int> order) {
    execSQL(app_, "DELETE FROM zk_coupon_ledger");
    for (int i : order)
      execSQL(app_,
              "INSERT INTO zk_coupon_ledger (ledger_id, zk_id, kind, amount_min_units, source_event_id,"
              " billing_day, block_id) VALUES " +
                  rows[i]);
    return table("zk_coupon_ledger");
  };
  relayChecksum forward = fill({0, 1, 2});
  relayChecksum backward = fill({2, 0, 1});
  EXPECT_EQ(forward.rowCount, 3);
  EXPECT_EQ(forward.hash, backward.hash);
  EXPECT_NE(forward.hash, frame::md5Hex("0:0:0"));
  // Equal hashes for two orders would also come from a hash that ignores the values. Changing a
  // single amount from 500 to 501 shows that the content does count.
  execSQL(app_, "UPDATE zk_coupon_ledger SET amount_min_units = 501 WHERE ledger_id = 'l1'");
  EXPECT_NE(table("zk_coupon_ledger").hash, forward.hash);
}

// Writes out the exact row texts by hand. Comparing the two forms with each other cannot notice a
// change made to both, but such a change would make this node disagree with every other relay.
TEST_F(TableChecksums, RowTextsAreTheSharedOnes) {
  execSQL(
      app_,
      "INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('b', 2), ('a', 1.5);"
      "INSERT INTO blocks_pubkey (id, pub_key, pub_key_algorithm) VALUES ('00000000000000bb', 'k2', NULL),"
      " ('00000000000000aa', 'k1', 'ML-DSA-65')");
  // The rows are inserted b first and hashed a first. The balance has nine decimals whatever was
  // stored, so 1.5 becomes "1.500000000".
  EXPECT_EQ(table("wallet_balance_cache").hash, frame::md5Hex("a\t1.500000000\nb\t2.000000000"));
  // The key enters as its MD5, not as itself. A NULL algorithm becomes an empty text and keeps its
  // tab, as does the unset fourth field, so each row has three tabs and a value cannot slide into
  // its neighbour's place.
  EXPECT_EQ(table("blocks_pubkey").hash,
            frame::md5Hex("00000000000000aa\t" + frame::md5Hex("k1") + "\tML-DSA-65\t\n00000000000000bb\t" +
                          frame::md5Hex("k2") + "\t\t"));
  // The generic query renders each row as a JSON object of its columns.
  execSQL(app_, "INSERT INTO pre_bind (block_id) VALUES ('x2'), ('x1')");
  // The JSON text has no spaces after colons or commas, and the objects are sorted as texts, so x1
  // comes before x2 although it was inserted second.
  EXPECT_EQ(table("pre_bind").hash, frame::md5Hex("{\"block_id\":\"x1\"}\n{\"block_id\":\"x2\"}"));
}

// Brackets the cut-off from both sides: the row of 9 minutes ago must be left out and the row of
// 15 minutes ago counted. Moving the cut-off outside that span breaks the count of 1.
TEST_F(TableChecksums, TtxCountsOnlyRowsOlderThanTheCutOff) {
  // Builds an SQL expression for created_at in microseconds since the epoch. For 9 minutes it
  // subtracts 540 seconds and multiplies by 1000000. The server evaluates it, so the clock of the
  // machine running the test does not affect the ages.
  auto at = [](int minutesAgo) {
    return "((extract(epoch FROM now())::bigint - " + std::to_string(minutesAgo * 60) + ") * 1000000)";
  };
  execSQL(app_,
          "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo) VALUES"
          " ('\\x0a', 's', 'r', 10, '\\x01', " +
              at(9) + ", NULL), ('\\x0b', 's', 'r', 20, '\\x02', " + at(15) + ", 'm')");
  relayChecksum c = table("ttx");
  EXPECT_EQ(c.rowCount, 1);
  // The server computed created_at during the insert, so it has to be read back before the
  // expected row text can be written.
  const std::string created =
      frame::test_support::rowsText(*app_.hotPool(), "SELECT created_at FROM ttx WHERE tx_hash = '\\x0b'");
  // The signature enters as the MD5 of its hex digits, the two characters "02", and not of the
  // single byte 0x02. The tx hash is plain lower-case hex without the \x prefix.
  EXPECT_EQ(c.hash, frame::md5Hex("0b\ts\tr\t20\t" + frame::md5Hex("02") + "\t" + created + "\tm"));
}

// A usage row counts when a usage event carries its tx hash. Without that link a relay would
// compare rows whose event the other relays have not been given.
TEST_F(TableChecksums, UsageCountsOnlyRowsThatHaveTheirSyncEvent) {
  // Event u1 spells the hash AB01 while the row holds ab01, so the match has to ignore the case of
  // the hex digits. Event u2 names the second row's hash exactly but has another event type, so
  // that row stays out and the count is 1.
  execSQL(app_,
          "INSERT INTO delegated_spend_usage (dsr_id, wallet_id, delegate_pubkey, operation_type, amount,"
          " tx_hash, created_at) VALUES (1, '" +
              std::string(32, 'W') + "', 'k', 'transfer', 10, '\\xab01', 5), (2, '" + std::string(32, 'W') +
              "', 'k', 'transfer', 20, '\\xcd02', 6);"
              "INSERT INTO relay_sync_events (event_id, event_type, entity_type, entity_id,"
              " payload_canonical_json, payload_hash, origin_node_id, origin_signature) VALUES"
              " ('u1', 'WALLET_DSR_USAGE', 'delegated_spend_usage', 'ab01',"
              " '{\"payload\": {\"tx_hash_hex\": \"AB01\"}}', 'h', 'o', 's'),"
              " ('u2', 'WALLET_DSR_CREATE', 'delegated_spend_usage', 'cd02',"
              " '{\"payload\": {\"tx_hash_hex\": \"cd02\"}}', 'h', 'o', 's')");
  relayChecksum c = table("delegated_spend_usage");
  EXPECT_EQ(c.rowCount, 1);
  // This table's JSON has a space on both sides of each colon, unlike the compact objects of the
  // generic query. The spacing is part of the hashed text, and an absent billing_nonce_id is
  // written as null rather than left out.
  EXPECT_EQ(c.hash, frame::md5Hex("{\"dsr_id\" : 1, \"wallet_id\" : \"" + std::string(32, 'W') +
                                  "\", \"delegate_pubkey\" : \"k\", \"operation_type\" : \"transfer\","
                                  " \"amount\" : 10, \"billing_nonce_id\" : null, \"tx_hash_hex\" : \"ab01\","
                                  " \"created_at\" : 5}"));
}

TEST_F(TableChecksums, DomainHashJoinsTheSortedTableLines) {
  execSQL(app_,
          "INSERT INTO pre_bind (block_id) VALUES ('p1'), ('p2'); INSERT INTO blocks (id) VALUES ('b1')");
  const auto ctx = frame::test_support::dbTestContext();
  relayChecksum blocks = relayTableChecksum(app_, ctx, "blocks");
  relayChecksum preBind = relayTableChecksum(app_, ctx, "pre_bind");
  relayChecksum domain = relayDomainChecksum(app_, ctx, relayChecksumDomains().at("block_bindings"));
  // One row in blocks and two in pre_bind. The domain's count is their sum.
  EXPECT_EQ(domain.rowCount, 3);
  // Recomputes the domain hash from the table checksums taken above. The line for blocks sorts
  // before the one for pre_bind, and no line feed follows the last line.
  EXPECT_EQ(domain.hash,
            platform::crypto::sha256Hex("blocks:1:" + blocks.hash + "\npre_bind:2:" + preBind.hash));
  // A node that has not installed the service registry yet.
  execSQL(app_, "DROP TABLE service_registry_agents, service_registry_services");
  // Tables that do not exist still add a line each, with count 0 and the word "missing". Two
  // relays without the registry therefore agree, while one that has it installed and empty gives a
  // different hash.
  relayChecksum absent = relayDomainChecksum(app_, ctx, relayChecksumDomains().at("service_registry"));
  EXPECT_EQ(absent.rowCount, 0);
  EXPECT_EQ(absent.hash, platform::crypto::sha256Hex(
                             "service_registry_agents:0:missing\nservice_registry_services:0:missing"));
}

TEST_F(TableChecksums, StreamedHashesEqualTheAggregateOnes) {
  const auto ctx = frame::test_support::dbTestContext();
  // Runs each table of each domain through both forms and compares count and hash. The error check
  // is needed as well, because two computations failing in the same way would otherwise pass as
  // equal.
  auto expectBothFormsAgree = [&](const std::string& when) {
    for (const auto& [domain, tables] : relayChecksumDomains()) {
      for (const auto& name : tables) {
        const relayChecksum streamed = relayTableChecksum(app_, ctx, name, relayChecksumForm::Streamed);
        const relayChecksum aggregated = relayTableChecksum(app_, ctx, name, relayChecksumForm::Aggregated);
        EXPECT_FALSE(streamed.hash.starts_with("error:")) << when << ": " << name;
        EXPECT_EQ(streamed.rowCount, aggregated.rowCount) << when << ": " << name;
        EXPECT_EQ(streamed.hash, aggregated.hash) << when << ": " << name;
      }
      // The expected domain hash is rebuilt from the Aggregated results alone, so it shares no
      // table hash with the call being tested.
      EXPECT_EQ(relayDomainChecksum(app_, ctx, tables).hash, platform::crypto::sha256Hex([&] {
                  std::vector<std::string> lines;
                  for (const auto& t : tables) {
                    relayChecksum c = relayTableChecksum(app_, ctx, t, relayChecksumForm::Aggregated);
                    lines.push_back(t + ":" + std::to_string(c.rowCount) + ":" + c.hash);
                  }
                  // Whole lines are sorted, including count and hash, since that is how
                  // relayDomainChecksum orders them.
                  std::sort(lines.begin(), lines.end());
                  std::string joined;
                  // An empty joined text marks the first line. This works because a line holds at
                  // least its table name and two colons and so cannot be empty itself.
                  for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
                  return joined;
                }()))
          << when << ": " << domain;
    }
  };
  expectBothFormsAgree("empty tables");

  // The row forms' own separators (tab, line feed) and JSON's escapes inside
  // values, backslashes, empty texts, NULLs, and texts whose byte order is not
  // their order in a language collation (upper case, accents, Cyrillic, emoji).
  const std::string old = "(extract(epoch FROM now())::bigint - 3600) * 1000000";
  // The tx hashes run from 00 to ff00, with 3fff directly below 40 and f0 being a prefix of f001,
  // so a mistake in byte order or at a boundary between neighbouring hashes shows up. The row f001
  // is stamped with the present time, and both forms have to leave it out.
  execSQL(
      app_,
      "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo) VALUES"
      " ('\\x00', 's', 'r', 0, '\\x', " +
          old +
          ", NULL),"
          " ('\\xff00', 'Ёжик', 'é', 10, '\\x01', " +
          old +
          ", 'tab\there\nline\\back'),"
          " ('\\x0f', 'z', 'Z', 20, '\\x02', " +
          old +
          ", ''),"
          " ('\\xf0', 'S', 'r', 30, '\\x03', " +
          old +
          ", '🦔 ёж \"q\"'),"
          " ('\\x40', 's', 'r', 31, '\\x05', " +
          old + ", 'x'), ('\\x3fff', 's', 'r', 32, '\\x06', " + old +
          ", 'y'), ('\\x80', 's', 'r', 33, '\\x07', " + old + ", NULL), ('\\xc0', 's', 'r', 34, '\\x08', " +
          old +
          ", 'z'),"
          " ('\\xf001', 's', 'r', 40, '\\x04', (extract(epoch FROM now())::bigint) * 1000000, 'too new');"
          "INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload) VALUES"
          " ('b', 2, 'c\tx', '{\"k\": \"ё\\n\"}'), ('B', 1, '', '{}'), ('á', 3, 'c', '[]');"
          "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, payload) VALUES"
          " (10, 'r\n10', 'h', '{}'), (9, '', 'h9', '{\"a\": [1, null]}');"
          "INSERT INTO wallet_balance_cache (wallet_id, balance) VALUES ('a', 1.5), ('A', 0), ('ä', -2);"
          "INSERT INTO wallet_ledger_projection (wallet_id, balance) VALUES ('w', 7), ('W', 8);"
          "INSERT INTO blocks_pubkey (id, pub_key, pub_key_algorithm, crypto_profile) VALUES"
          " ('b', 'k\t1', NULL, ''), ('B', 'k2', 'ML-DSA-65', NULL), ('é', '', 'x', 'y');"
          "INSERT INTO wallet_keys (wallet_id, public_key, sign_public_key) VALUES"
          " ('w\"1', E'a\\\\b', NULL), ('W2', 'ключ', 'tab\tnl\n'), ('w3', NULL, NULL);"
          "INSERT INTO pre_bind (block_id) VALUES ('x'), ('X'), ('ü'), ('');"
          "INSERT INTO settings (key, value) VALUES ('k', NULL), ('K', ''), ('ключ', E'\\u0001 ctl');"
          "INSERT INTO peers (peer_id, base_url, version) VALUES ('p', 'https://a/ü', NULL), ('P', '', 'v')");
  expectBothFormsAgree("rows with separators, NULLs and non-ASCII text");

  // A row text that is NULL as a whole is counted but not hashed, as
  // string_agg skips it.
  execSQL(app_,
          "ALTER TABLE blocks_pubkey ALTER COLUMN pub_key DROP NOT NULL;"
          " INSERT INTO blocks_pubkey (id, pub_key) VALUES ('n1', NULL), ('0', NULL)");
  // The key's MD5 is NULL for these two rows, and joining NULL to the other fields makes the whole
  // row text NULL. They have to leave no empty line or extra separator behind in the streamed
  // hash.
  expectBothFormsAgree("NULL row texts");
  // Three rows with a key plus the two without one: the count includes rows that add nothing to
  // the hash.
  EXPECT_EQ(table("blocks_pubkey").rowCount, 5);
  // An empty key is not NULL, so this removes all three earlier rows and leaves the two whose text
  // is NULL. The count is then above zero while the hash is that of no text at all.
  execSQL(app_, "DELETE FROM blocks_pubkey WHERE pub_key IS NOT NULL");
  expectBothFormsAgree("only NULL row texts");
  EXPECT_EQ(table("blocks_pubkey").hash, kEmptyMD5);
}

// ledger_certificates continues from the App's kept hash state: a refresh
// after N new rows reads those N, and gives the hash a whole computation
// gives; a row that arrives below the kept height, or one rewritten or
// removed, has the table read again.
TEST_F(TableChecksums, CertificatesRefreshReadsOnlyTheNewRows) {
  // A new State holds no kept hash, so the first checksum must read the whole table. Replacing the
  // State is how these tests begin from nothing.
  app_.replication = frame::AreaState<State>(new State(), [](State* st) { delete st; });
  const auto ctx = frame::test_support::dbTestContext();
  // Inserts the heights from both ends inclusive. The contents depend on the height alone, so the
  // expected row counts are simply the lengths of the ranges.
  auto insert = [&](int from, int to) {
    execSQL(app_,
            "INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, payload)"
            " SELECT h, 'r' || h, 'c' || h, jsonb_build_object('h', h, 'votes', jsonb_build_array(h, 'v'))"
            " FROM generate_series(" + std::to_string(from) + ", " + std::to_string(to) + ") AS h");
  };
  // The Aggregated form is worked out by the server over the whole table, so it can expose an
  // error in the state that the streamed result continued from.
  auto expectWhole = [&](const relayChecksum& got, const std::string& when) {
    const relayChecksum whole =
        relayTableChecksum(app_, ctx, "ledger_certificates", relayChecksumForm::Aggregated);
    EXPECT_EQ(got.rowCount, whole.rowCount) << when;
    EXPECT_EQ(got.hash, whole.hash) << when;
  };
  // A step whose from is above its to inserts nothing. After 426 the contiguous range stops, so
  // 430 to 439 cost 10 reads but leave a gap. Filling 427 to 429 puts rows below the kept height
  // of 439, which forces a full read of 439 rows. Height 0 lies below the lowest kept height and
  // again has the whole table read, now 450 rows.
  struct Step {
    const char* when;
    int from, to;
    int64_t read;
  } steps[] = {
      {"the first computation", 1, 400, 400},
      {"25 new rows", 401, 425, 25},
      {"no new row", 1, 0, 0},
      {"one new row", 426, 426, 1},
      {"rows after a gap", 430, 439, 10},
      {"the gap filled late", 427, 429, 439},
      {"more rows", 440, 449, 10},
      {"a row below the first height (the genesis row) arriving late", 0, 0, 450},
  };
  for (const auto& step : steps) {
    if (step.from <= step.to) insert(step.from, step.to);
    const relayChecksum got = table("ledger_certificates");
    EXPECT_EQ(got.rowsRead, step.read) << step.when;
    expectWhole(got, step.when);
  }
  // A rewritten certificate (the reconciler's repair) keeps the count.
  execSQL(app_, "UPDATE ledger_certificates SET payload = '{\"repaired\": true}' WHERE ledger_height = 7");
  const relayChecksum afterRepair = table("ledger_certificates");
  // The count and the greatest height are what they were before the update, so the rewrite has to
  // be noticed through the table's rewrite count. Without that the old hash would be returned.
  EXPECT_EQ(afterRepair.rowsRead, 450);
  expectWhole(afterRepair, "a row rewritten");
  // An update that matches no row must not count as a rewrite, or each such statement would cost a
  // full read of the table.
  execSQL(app_, "UPDATE ledger_certificates SET payload = '{}' WHERE false");
  EXPECT_EQ(table("ledger_certificates").rowsRead, 0) << "a statement that changed nothing";
  // The kept hash state cannot take a row back out, so a removal means hashing the 449 remaining
  // rows from the start.
  execSQL(app_, "DELETE FROM ledger_certificates WHERE ledger_height = 5");
  const relayChecksum afterDelete = table("ledger_certificates");
  EXPECT_EQ(afterDelete.rowsRead, 449);
  expectWhole(afterDelete, "a row gone");
}

// Applied transactions are keyed by tx hash and rewritten by repeats: a
// refresh reads the rows written since the last one, wherever they sort.
TEST_F(TableChecksums, AppliedTxsRefreshReadsOnlyTheRowsWrittenSince) {
  app_.replication = frame::AreaState<State>(new State(), [](State* st) { delete st; });
  const auto ctx = frame::test_support::dbTestContext();
  // The key is the MD5 of the height, which scatters new rows among those already kept. A refresh
  // that looked only beyond the last key would miss most of them.
  auto insert = [&](int from, int to) {
    execSQL(app_,
            "INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload)"
            " SELECT md5(h::text), h, 'c' || h, jsonb_build_object('h', h)"
            " FROM generate_series(" + std::to_string(from) + ", " + std::to_string(to) + ") AS h");
  };
  // The SQL of a step runs before its insert. After 320 rows, the update costs a single read
  // because rows written since are found by their number. The delete drops the kept rows, so the
  // remaining 319 are read again, and the next step shows that the refresh is incremental once
  // more.
  struct Step {
    const char* when;
    const char* sql;
    int from, to;
    int64_t read;
  } steps[] = {
      {"the first computation", "", 1, 300, 300},
      {"20 new rows", "", 301, 320, 20},
      {"no new row", "", 1, 0, 0},
      {"a repeat rewrites one row", "UPDATE ledger_applied_txs SET payload = '{\"again\": 1}' WHERE ledger_height = 9",
       1, 0, 1},
      {"a row gone", "DELETE FROM ledger_applied_txs WHERE ledger_height = 4", 1, 0, 319},
      {"after the whole read", "", 321, 321, 1},
  };
  for (const auto& step : steps) {
    if (*step.sql) execSQL(app_, step.sql);
    if (step.from <= step.to) insert(step.from, step.to);
    const relayChecksum got = table("ledger_applied_txs");
    const relayChecksum whole = relayTableChecksum(app_, ctx, "ledger_applied_txs", relayChecksumForm::Aggregated);
    EXPECT_EQ(got.rowsRead, step.read) << step.when;
    EXPECT_EQ(got.rowCount, whole.rowCount) << step.when;
    EXPECT_EQ(got.hash, whole.hash) << step.when;
  }
  // A row written by a transaction still open is read again until it ends.
  auto open = app_.hotPool()->acquire(ctx);
  ASSERT_TRUE(open);
  // The transaction runs on its own pooled connection, so that the inserts and checksums below go
  // through other connections and cannot see its row until it commits.
  auto pending = open->begin(ctx);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->query(ctx,
                             "INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload)"
                             " VALUES ('pending', 900, 'c900', '{}')"));
  // This row is written after the pending one but commits before it. It can be read now, yet the
  // kept state must not treat the numbers up to it as settled, or the pending row would be skipped
  // for good.
  insert(322, 322);
  // One row is visible as new. The pending row is not committed, so it is neither read nor
  // counted.
  EXPECT_EQ(table("ledger_applied_txs").rowsRead, 1);
  ASSERT_TRUE(pending->commit(ctx));
  const relayChecksum after = table("ledger_applied_txs");
  const relayChecksum whole = relayTableChecksum(app_, ctx, "ledger_applied_txs", relayChecksumForm::Aggregated);
  EXPECT_EQ(after.rowsRead, 2) << "the row committed late, and the one after it read again";
  EXPECT_EQ(after.hash, whole.hash);
  EXPECT_EQ(after.rowCount, whole.rowCount);
}

// Past its bound ledger_applied_txs is hashed as it streams, its rows not
// gathered, until rows are removed; then it is kept again.
TEST_F(TableChecksums, AppliedTxsPastTheKeptBoundIsHashedWithoutItsRows) {
  app_.replication = frame::AreaState<State>(new State(), [](State* st) { delete st; });
  const auto ctx = frame::test_support::dbTestContext();
  // Refers into the State owned by app_.replication, so it is valid as long as that State is not
  // replaced.
  relayAppliedTxsKept& kept = app_.replication->appliedTxsChecksum;
  // Lowered before the first checksum, so that the limit of 50 rows applies from the start and the
  // test needs few rows.
  kept.maxRows = 50;
  auto insert = [&](int from, int to) {
    execSQL(app_,
            "INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload)"
            " SELECT md5(h::text), h, 'c' || h, jsonb_build_object('h', h)"
            " FROM generate_series(" +
                std::to_string(from) + ", " + std::to_string(to) + ") AS h");
  };
  // Reports -1 once the table is hashed as it streams, which keeps that case apart from a kept but
  // empty set of rows. It takes the lock because mu guards both fields.
  const auto keptRows = [&] {
    std::lock_guard lock(kept.mu);
    return kept.streamed ? -1 : static_cast<int64_t>(kept.rows.size());
  };
  // Exactly 50 rows are still kept, as the limit is passed only by more than maxRows. With 80 rows
  // the table is streamed, and neither added nor rewritten rows change that. The delete leaves
  // heights 1 to 30 and changes the removal count, which is what allows keeping again; two more
  // rows then make 32.
  struct Step {
    const char* when;
    const char* sql;
    int from, to;
    int64_t kept;
  } steps[] = {
      {"under the bound", "", 1, 40, 40},
      {"at the bound", "", 41, 50, 50},
      {"past the bound", "", 51, 80, -1},
      {"past the bound, rows added", "", 81, 82, -1},
      {"a repeat rewrites one row",
       "UPDATE ledger_applied_txs SET payload = '{\"again\": 1}' WHERE ledger_height = 9", 1, 0, -1},
      {"under the bound again", "DELETE FROM ledger_applied_txs WHERE ledger_height > 30", 1, 0, 30},
      {"kept again", "", 83, 84, 32},
  };
  for (const auto& step : steps) {
    if (*step.sql) execSQL(app_, step.sql);
    if (step.from <= step.to) insert(step.from, step.to);
    const relayChecksum got = table("ledger_applied_txs");
    const relayChecksum whole =
        relayTableChecksum(app_, ctx, "ledger_applied_txs", relayChecksumForm::Aggregated);
    EXPECT_EQ(got.rowCount, whole.rowCount) << step.when;
    EXPECT_EQ(got.hash, whole.hash) << step.when;
    EXPECT_EQ(keptRows(), step.kept) << step.when;
  }
  insert(85, 85);
  EXPECT_EQ(table("ledger_applied_txs").rowsRead, 1) << "kept again: only the new row read";
}

// Movements are keyed by tx hash and counted once older than the cut-off: a
// refresh reads the rows written since the last one, wherever they sort and
// whatever their age, and gives the whole computation's count and hash.
TEST_F(TableChecksums, TtxRefreshReadsOnlyTheRowsWrittenSince) {
  app_.replication = frame::AreaState<State>(new State(), [](State* st) { delete st; });
  const auto ctx = frame::test_support::dbTestContext();
  const std::string old = "(extract(epoch FROM now())::bigint - 3600) * 1000000";
  // The tx hash is a SHA-256 of the number, so new rows fall anywhere in the sort order.
  // Subtracting i microseconds gives the rows of one insert different times, and each third row
  // has a memo containing a tab while the others have NULL.
  const auto insert = [&](int from, int to) {
    execSQL(app_,
            "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
            " SELECT sha256(i::text::bytea), 's' || i, 'r' || (i % 7), i, sha256(('sig' || i)::bytea), " +
                old + " - i, CASE WHEN i % 3 = 0 THEN E'memo\\t' || i END FROM generate_series(" +
                std::to_string(from) + ", " + std::to_string(to) + ") i");
  };
  const auto expectWhole = [&](const relayChecksum& got, const std::string& when) {
    const relayChecksum whole = relayTableChecksum(app_, ctx, "ttx", relayChecksumForm::Aggregated);
    EXPECT_EQ(got.rowCount, whole.rowCount) << when;
    EXPECT_EQ(got.hash, whole.hash) << when;
  };
  // The row too new to count is still read and kept, because the cut-off will pass it later
  // without any new write. That is why the read after the delete covers 325 rows: 320 inserted, 4
  // of odd shapes, the new one and the late one, less the one removed. After TRUNCATE there is
  // nothing left to read.
  struct Step {
    const char* when;
    std::string sql;
    int from, to;
    int64_t read;
  } steps[] = {
      {"the first computation", "", 1, 300, 300},
      {"20 new rows", "", 301, 320, 20},
      {"no new row", "", 1, 0, 0},
      {"rows of every shape: an empty hash, separators and non-ASCII text in the values",
       "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo) VALUES"
       " ('\\x', 's', 'r', 0, '\\x', " +
           old + ", NULL), ('\\xff00', 'Ёжик', 'é', 10, '\\x01', " + old +
           ", E'tab\\there\\nline\\\\back'), ('\\x00', 'z', 'Z', 20, '\\x02', " + old +
           ", ''), ('\\xf0', 'S', 'r', 30, '\\x03', " + old + ", '🦔 ёж \"q\"')",
       1, 0, 4},
      {"an amended row",
       "UPDATE ttx SET memo = 'amended', amount = amount + 1 WHERE tx_hash = sha256('9'::bytea)", 1, 0, 1},
      {"a statement that changed nothing", "UPDATE ttx SET memo = 'x' WHERE false", 1, 0, 0},
      {"a row too new to count",
       "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at) VALUES"
       " ('\\xab', 's', 'r', 1, '\\x01', extract(epoch FROM now())::bigint * 1000000)",
       1, 0, 1},
      {"a row of long ago arriving late", "", 0, 0, 1},
      {"a row gone", "DELETE FROM ttx WHERE tx_hash = sha256('4'::bytea)", 1, 0, 325},
      {"after the whole read", "", 321, 322, 2},
      {"every row gone", "TRUNCATE ttx", 1, 0, 0},
      {"rows after the truncation", "", 1, 5, 5},
  };
  for (const auto& step : steps) {
    if (!step.sql.empty()) execSQL(app_, step.sql);
    if (step.from <= step.to) insert(step.from, step.to);
    const relayChecksum got = table("ttx");
    EXPECT_EQ(got.rowsRead, step.read) << step.when;
    expectWhole(got, step.when);
  }
  // Only the five rows inserted after the truncation remain. A kept row surviving it would raise
  // this count.
  EXPECT_EQ(table("ttx").rowCount, 5);

  // A row written while a transaction that wrote one before it is still open
  // is read again until that one ends. (A movement of no units moves no
  // balance, so it holds no lock that the other write would wait for.)
  auto open = app_.hotPool()->acquire(ctx);
  ASSERT_TRUE(open);
  auto pending = open->begin(ctx);
  ASSERT_TRUE(pending);
  // Its created_at is 1 microsecond after the epoch, far older than the cut-off, so the row must
  // be counted as soon as it commits.
  ASSERT_TRUE(pending->query(ctx,
                             "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at)"
                             " VALUES ('\\x7777', 's', 'r', 0, '\\x05', 1)"));
  insert(6, 6);
  EXPECT_EQ(table("ttx").rowsRead, 1);
  ASSERT_TRUE(pending->commit(ctx));
  const relayChecksum after = table("ttx");
  EXPECT_EQ(after.rowsRead, 2) << "the row committed late, and the one after it read again";
  expectWhole(after, "a row committed late");
  // The five rows after the truncation, the row inserted while the transaction was open, and the
  // one that committed late.
  EXPECT_EQ(after.rowCount, 7);

  // A row the cut-off has passed since the last hash is counted without a
  // read: the kept hash is set back as if taken before the cut-off passed
  // the newest row.
  const int64_t newest =
      std::stoll(frame::test_support::rowsText(*app_.hotPool(), "SELECT max(created_at) FROM ttx"));
  {
    // Sets up a kept result in which the newest of the seven rows is not yet below the cut-off,
    // hence the count of 6. If the refresh trusted the kept hash because nothing new was written,
    // it would return "stale"; it has to see that a row crossed the cut-off and hash the kept rows
    // again. The lock is released before the next checksum, which needs it.
    relayTtxKept& kept = app_.replication->ttxChecksum;
    std::lock_guard lock(kept.mu);
    kept.hashedCutOff = newest;
    kept.hashedCount = 6;
    kept.hash = "stale";
  }
  const relayChecksum passed = table("ttx");
  EXPECT_EQ(passed.rowsRead, 0);
  expectWhole(passed, "a row the cut-off passed");

  // A table without its change numbers is hashed by the server's ranges.
  execSQL(app_, "ALTER TABLE ttx DROP COLUMN change_seq");
  const relayChecksum unnumbered = table("ttx");
  // The refresh cannot ask for rows by number any more. It must give a proper hash all the same
  // instead of passing on the failed query as an error text.
  EXPECT_FALSE(unnumbered.hash.starts_with("error:")) << unnumbered.hash;
  expectWhole(unnumbered, "a table without its change numbers");
}

// Past its bound of rows or of text, ttx is hashed by the server without its
// rows gathered in memory, until rows are removed; under the bound again it is
// kept and refreshes read only the rows written since.
TEST_F(TableChecksums, TtxPastTheKeptBoundIsHashedWithoutItsRows) {
  const auto ctx = frame::test_support::dbTestContext();
  const std::string old = "(extract(epoch FROM now())::bigint - 3600) * 1000000";
  // Takes the memo's length as a parameter, so the size of a row text can be controlled. The
  // amount equals the row number, which the later DELETE uses to choose rows.
  const auto insert = [&](int from, int to, int memo) {
    execSQL(app_,
            "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
            " SELECT sha256(i::text::bytea), 's' || i, 'r', i, sha256(('sig' || i)::bytea), " +
                old + " - i, repeat('m', " + std::to_string(memo) + ") FROM generate_series(" +
                std::to_string(from) + ", " + std::to_string(to) + ") i");
  };
  // Each case lowers one limit and leaves the other at its default, so the two are tested apart. A
  // row text here is about 144 bytes: 64 hex digits of hash, 32 of the signature's MD5, 16 digits
  // of time, 20 of memo and the short fields with their tabs. The limit of 7500 bytes therefore
  // admits 45 rows (about 6,500 bytes) but not 80 (about 11,500).
  struct Bound {
    const char* what;
    size_t rows, bytes;
  } bounds[] = {{"rows", 50, kRelayTtxKeptBytes}, {"bytes of text", kRelayTtxKeptRows, 50 * 150}};
  for (const auto& bound : bounds) {
    SCOPED_TRACE(bound.what);
    execSQL(app_, "TRUNCATE ttx");
    // Replaces the State of the previous round, which also ends its kept reference. The new
    // reference and limits have to be taken after this line.
    app_.replication = frame::AreaState<State>(new State(), [](State* st) { delete st; });
    relayTtxKept& kept = app_.replication->ttxChecksum;
    kept.maxRows = bound.rows;
    kept.maxBytes = bound.bytes;
    const auto expectWhole = [&](const relayChecksum& got, const std::string& when) {
      const relayChecksum whole = relayTableChecksum(app_, ctx, "ttx", relayChecksumForm::Aggregated);
      EXPECT_EQ(got.rowCount, whole.rowCount) << when;
      EXPECT_EQ(got.hash, whole.hash) << when;
    };
    // As for the applied transactions, -1 tells a table hashed by the server from one whose rows
    // are kept.
    const auto keptRows = [&] {
      std::lock_guard lock(kept.mu);
      return kept.serverHashed ? -1 : static_cast<int64_t>(kept.rows.size());
    };
    // Rows of about 100 bytes of text: 40 are under either bound.
    insert(1, 40, 20);
    expectWhole(table("ttx"), "under the bound");
    EXPECT_EQ(keptRows(), 40);
    // Still under both limits, so the refresh adds five rows to the kept ones instead of starting
    // over.
    insert(41, 45, 20);
    EXPECT_EQ(table("ttx").rowsRead, 5);
    EXPECT_EQ(keptRows(), 45);

    insert(46, 80, 20);
    expectWhole(table("ttx"), "past the bound");
    EXPECT_EQ(keptRows(), -1) << "past the bound";
    insert(81, 82, 20);
    expectWhole(table("ttx"), "past the bound, rows added");
    EXPECT_EQ(keptRows(), -1);

    // Leaves the rows 1 to 30. Falling below the limit is not enough by itself; it is the removal
    // that makes the next checksum try to keep the rows again.
    execSQL(app_, "DELETE FROM ttx WHERE amount > 30");
    expectWhole(table("ttx"), "under the bound again");
    EXPECT_EQ(keptRows(), 30);
    insert(83, 84, 20);
    const relayChecksum next = table("ttx");
    EXPECT_EQ(next.rowsRead, 2);
    expectWhole(next, "kept again");
  }
}

// A row read again unchanged keeps its stored text; the texts of amended rows
// stay behind until they outweigh half the live ones and a block, and the
// live texts are then stored anew.
TEST_F(TableChecksums, TtxKeptTextsAreStoredOnceAndStoredAnewAfterAmendments) {
  app_.replication = frame::AreaState<State>(new State(), [](State* st) { delete st; });
  const auto ctx = frame::test_support::dbTestContext();
  relayTtxKept& kept = app_.replication->ttxChecksum;
  // Returns the bytes stored and the bytes still in use. Their difference is the text left behind
  // by amended rows.
  const auto stored = [&] {
    std::lock_guard lock(kept.mu);
    return std::pair<size_t, size_t>{kept.texts.storedBytes(), kept.liveBytes};
  };
  const auto expectWhole = [&](const std::string& when) {
    const relayChecksum got = table("ttx");
    const relayChecksum whole = relayTableChecksum(app_, ctx, "ttx", relayChecksumForm::Aggregated);
    EXPECT_EQ(got.rowCount, whole.rowCount) << when;
    EXPECT_EQ(got.hash, whole.hash) << when;
    return got;
  };
  // With memos of 300 characters the 6000 texts take more than 1.8 million bytes, so they fill
  // more than one block, and amending all of them leaves more than a block of old text behind.
  execSQL(app_,
          "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
          " SELECT sha256(i::text::bytea), 's' || i, 'r', i, sha256(('sig' || i)::bytea),"
          " (extract(epoch FROM now())::bigint - 3600) * 1000000 - i, repeat('m', 300)"
          " FROM generate_series(1, 6000) i");
  expectWhole("the first computation");
  const auto first = stored();
  // After a first read no row has been replaced yet, so stored and live bytes are equal.
  EXPECT_EQ(first.first, first.second);
  EXPECT_GT(first.second, size_t{6000 * 300});

  // Rows written while an older transaction is open are read again, unchanged.
  auto open = app_.hotPool()->acquire(ctx);
  ASSERT_TRUE(open);
  auto pending = open->begin(ctx);
  ASSERT_TRUE(pending);
  // txid_current() gives the open transaction an id without writing a row. While it is open,
  // numbers handed out later cannot be regarded as settled.
  ASSERT_TRUE(pending->query(ctx, "SELECT txid_current()"));
  // Setting amount to itself rewrites 100 rows and numbers them anew but leaves their texts as
  // they were.
  execSQL(app_, "UPDATE ttx SET amount = amount WHERE amount <= 100");
  EXPECT_EQ(expectWhole("rows written under an open transaction").rowsRead, 100);
  // Nothing was written between the two refreshes. The same 100 rows are read again because the
  // open transaction keeps them from being settled.
  EXPECT_EQ(expectWhole("the same rows read again").rowsRead, 100);
  EXPECT_EQ(stored(), first) << "a row read again unchanged is not stored again";
  ASSERT_TRUE(pending->commit(ctx));

  // Amended rows: their old texts stay behind, under the threshold.
  execSQL(app_, "UPDATE ttx SET memo = repeat('n', 300) WHERE amount <= 1000");
  expectWhole("a thousand rows amended");
  const auto amended = stored();
  // The new memo is as long as the old one, so the live size stays the same while the stored size
  // grows by the thousand replaced texts. That is about a sixth of the live bytes, below the half
  // at which the texts are stored anew.
  EXPECT_EQ(amended.second, first.second);
  EXPECT_GT(amended.first, amended.second);

  // Past it, only the live texts remain.
  execSQL(app_, "UPDATE ttx SET memo = repeat('o', 300)");
  // By now about 7000 old texts stand against 6000 live ones, which is past both half the live
  // bytes and one block.
  expectWhole("every row amended");
  const auto anew = stored();
  EXPECT_EQ(anew.first, anew.second);
  EXPECT_EQ(anew.second, first.second);
  expectWhole("after the texts were stored anew");
}

TEST(KeptTexts, TextsComeBackAsStoredAcrossBlocks) {
  relayKeptTexts texts;
  std::vector<std::pair<relayKeptTexts::Place, std::string>> added;
  // Ten bytes longer than a block, so it cannot share one and takes the path for oversized texts.
  const std::string big(relayKeptTexts::kBlockBytes + 10, 'b');
  // Lengths run from 0 to 299, so empty texts are stored too. The changing letter makes a wrong
  // offset visible, not only a wrong size.
  for (int i = 0; i < 9000; ++i) {
    std::string text =
        i == 4000 ? big : std::string(static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26));
    // std::move only casts here; the string is moved inside emplace_back, after add has already
    // copied the text. The Place is therefore taken from the full text.
    added.emplace_back(texts.add(text), std::move(text));
  }
  size_t total = 0;
  // Checked after all texts were added, so an earlier text that was moved or overwritten by a
  // later one would be found.
  for (const auto& [place, text] : added) {
    EXPECT_EQ(texts.text(place), text);
    total += text.size();
  }
  EXPECT_EQ(texts.storedBytes(), total);
  // The short texts come to about 1.35 million bytes, more than one block of 1,048,576, and the
  // long text has a block to itself. That makes at least three blocks, so the last index is above
  // 1.
  EXPECT_GT(added.back().first.block, 1u);
  texts.clear();
  EXPECT_EQ(texts.storedBytes(), 0u);
}

// ttx on 30,000 rows never vacuumed nor analysed: a refresh after 50 new
// rows reads about those rows, as the server counts the rows its scans and
// index probes read, and gives the whole computation's hash.
TEST_F(TableChecksums, TtxRefreshAfterNNewRowsReadsAboutNRows) {
  app_.replication = frame::AreaState<State>(new State(), [](State* st) { delete st; });
  const auto ctx = frame::test_support::dbTestContext();
  constexpr int n = 30000, added = 50;
  // The fixed created_at lies far behind the cut-off, so all rows count and no row can cross it
  // between the refresh and the reference.
  const auto insert = [&](int from, int to) {
    execSQL(app_,
            "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
            " SELECT sha256(i::text::bytea), 'sender' || (i % 500), 'receiver' || (i % 700), i,"
            " sha512(i::text::bytea), 1700000000000000 + i, 'memo ' || i FROM generate_series(" +
                std::to_string(from) + ", " + std::to_string(to) + ") i");
  };
  // Keeps a background vacuum or analyse from giving the planner statistics, so the refresh has to
  // be cheap even when the plan is chosen without them.
  execSQL(app_, "ALTER TABLE ttx SET (autovacuum_enabled = off)");
  insert(1, n);
  // Heap rows read by scans and index fetches, and index entries read.
  const auto counted = [&] {
    return frame::test_support::rowsText(
        *app_.hotPool(),
        "SELECT seq_tup_read + COALESCE(idx_tup_fetch, 0), (SELECT COALESCE(sum(i.idx_tup_read), 0)"
        " FROM pg_stat_user_indexes i WHERE i.relid = t.relid) FROM pg_stat_user_tables t WHERE relname = "
        "'ttx'");
  };
  // The server reports its statistics with a delay, so one reading may lack the latest reads. This
  // polls every 250 ms until six readings in a row repeat, about 1.5 seconds, and the text differs
  // from the one passed in. It gives up after 120 polls, about 30 seconds. An empty argument sets
  // no condition, since a reading is not empty.
  const auto settled = [&](const std::string& from) {
    std::string last = counted();
    int steady = 0;
    for (int i = 0; i < 120 && (steady < 6 || last == from); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const std::string now = counted();
      steady = now == last ? steady + 1 : 0;
      last = now;
    }
    return last;
  };
  const auto parse = [](const std::string& text) {
    const size_t bar = text.find('|');
    return std::pair<int64_t, int64_t>{std::stoll(text.substr(0, bar)), std::stoll(text.substr(bar + 1))};
  };
  // Measures one refresh as the difference between two settled readings. The reference is computed
  // after the second reading, so its full scan stays out of the result, and the next call first
  // waits for the counters to settle again.
  const auto refresh = [&](const char* when) {
    const std::string before = settled("");
    const relayChecksum got = table("ttx");
    const std::string after = settled(before);
    // If the wait ran out, the difference would be zero and the upper limits below would pass
    // without having measured anything.
    EXPECT_NE(after, before) << when << ": the reads were never reported";
    const relayChecksum whole = relayTableChecksum(app_, ctx, "ttx", relayChecksumForm::Aggregated);
    EXPECT_EQ(got.rowCount, whole.rowCount) << when;
    EXPECT_EQ(got.hash, whole.hash) << when;
    const auto b = parse(before), a = parse(after);
    return std::pair<int64_t, int64_t>{a.first - b.first, a.second - b.second};
  };
  // Also proves that the counters work: reading all 30,000 rows has to show up before a low number
  // for the second refresh means anything.
  const auto first = refresh("the first computation");
  EXPECT_GE(first.first, n) << "the first reads every row";
  insert(n + 1, n + added);
  const auto next = refresh("after 50 new rows");
  // Allows 200 rows where 50 are new. That leaves room for rows read in finding them, yet lies far
  // below the 30,000 of a full scan.
  EXPECT_LE(next.first, 4 * added) << "rows read after " << added << " new rows of " << n;
  EXPECT_LE(next.second, 4 * added) << "index entries read after " << added << " new rows of " << n;
}

// The domain of the ledger tables on a ledger of 30,000 heights, on tables
// never vacuumed nor analysed (a replica's first catch-up): a refresh after
// 50 new heights reads about those rows from each ledger table, as the server
// counts the rows its scans and index probes read, and gives the whole
// computation's hash.
TEST_F(TableChecksums, ALedgerDomainRefreshAfterNNewRowsReadsAboutNRows) {
  app_.replication = frame::AreaState<State>(new State(), [](State* st) { delete st; });
  const auto ctx = frame::test_support::dbTestContext();
  constexpr int n = 30000, added = 50;
  // Adds the same heights to both ledger tables. The payload carries 600 characters so that rows
  // have a realistic width and a full scan would be costly.
  const auto heights = [&](int from, int to) {
    const std::string range =
        " FROM generate_series(" + std::to_string(from) + ", " + std::to_string(to) + ") AS h";
    const std::string doc = "jsonb_build_object('h', h, 'votes', jsonb_build_array(repeat('v', 600)))";
    execSQL(app_,
            "INSERT INTO ledger_applied_txs (tx_hash, ledger_height, certificate_hash, payload)"
            " SELECT md5(h::text), h, 'c' || h, " +
                doc + range +
                "; INSERT INTO ledger_certificates (ledger_height, round_id, certificate_hash, payload)"
                " SELECT h, 'r' || h, 'c' || h, " +
                doc + range);
  };
  execSQL(app_,
          "ALTER TABLE ledger_applied_txs SET (autovacuum_enabled = off);"
          " ALTER TABLE ledger_certificates SET (autovacuum_enabled = off)");
  heights(1, n);
  const std::vector<std::string> ledgerTables = {"ledger_applied_txs", "ledger_certificates"};
  // Per table: heap rows read by scans and index fetches, and index entries read.
  const auto counted = [&] {
    // The number of scans is part of the text but not of the measured result. It makes a reading
    // change even when a refresh scans without finding rows, which is what settled waits for.
    return frame::test_support::rowsText(
        *app_.hotPool(),
        "SELECT relname, seq_scan + COALESCE(idx_scan, 0), seq_tup_read + COALESCE(idx_tup_fetch, 0),"
        " (SELECT COALESCE(sum(i.idx_tup_read), 0) FROM pg_stat_user_indexes i WHERE i.relid = t.relid)"
        " FROM pg_stat_user_tables t WHERE relname IN ('ledger_applied_txs', 'ledger_certificates') ORDER BY "
        "relname");
  };
  const auto settled = [&](const std::string& from) {
    std::string last = counted();
    int steady = 0;
    for (int i = 0; i < 120 && (steady < 6 || last == from); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const std::string now = counted();
      steady = now == last ? steady + 1 : 0;
      last = now;
    }
    return last;
  };
  // "name|scans|rows|entries;..." -> name -> {rows, entries}
  const auto parse = [](const std::string& text) {
    // For "t|3|200|50" the bars stand at 1, 3 and 7, so the rows are the three characters from 4,
    // "200", and the entries are what follows the last bar, "50". The scan count between the first
    // two bars is skipped.
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(';', at);
      // The last row has no semicolon after it, so it ends with the text.
      if (end == std::string::npos) end = text.size();
      const std::string row = text.substr(at, end - at);
      const size_t a = row.find('|'), b = row.find('|', a + 1), c = row.find('|', b + 1);
      out[row.substr(0, a)] = {std::stoll(row.substr(b + 1, c - b - 1)), std::stoll(row.substr(c + 1))};
      at = end + 1;
    }
    return out;
  };
  const auto domain = relayChecksumDomains().at("ttx");
  const auto refresh = [&](const char* when) {
    const std::string before = settled("");
    // Goes through the whole domain, as a comparison between relays does, so the count includes
    // what the domain computation itself reads from the ledger tables.
    const relayChecksum got = relayDomainChecksum(app_, ctx, domain);
    const std::string after = settled(before);
    EXPECT_NE(after, before) << when << ": the reads were never reported";
    std::vector<std::string> lines;
    // Builds the reference after the counters were read. Its Aggregated scans would otherwise be
    // charged to the refresh.
    for (const auto& t : domain) {
      const relayChecksum whole = relayTableChecksum(app_, ctx, t, relayChecksumForm::Aggregated);
      lines.push_back(t + ":" + std::to_string(whole.rowCount) + ":" + whole.hash);
    }
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
    EXPECT_EQ(got.hash, platform::crypto::sha256Hex(joined)) << when;
    auto b = parse(before), a = parse(after);
    std::map<std::string, std::pair<int64_t, int64_t>> read;
    // A table absent from a reading would appear here as zero, which the lower limit on the first
    // computation then catches.
    for (const auto& t : ledgerTables) read[t] = {a[t].first - b[t].first, a[t].second - b[t].second};
    return read;
  };
  auto first = refresh("the first computation");
  for (const auto& t : ledgerTables) EXPECT_GE(first[t].first, n) << t << ": the first reads every row";
  heights(n + 1, n + added);
  auto next = refresh("after 50 new heights");
  for (const auto& t : ledgerTables) {
    // Checked per table, so that one table read in full cannot hide behind a cheap other one.
    EXPECT_LE(next[t].first, 4 * added) << t << ": rows read after " << added << " new rows of " << n;
    EXPECT_LE(next[t].second, 4 * added)
        << t << ": index entries read after " << added << " new rows of " << n;
  }
}

TEST_F(TableChecksums, AFailedQueryIsAnErrorText) {
  // A table of the right name but not the expected columns.
  execSQL(
      app_,
      "DROP TABLE market_registry_markets CASCADE; CREATE TABLE market_registry_markets (market_id text)");
  // The table exists, so this is not "missing": its own query names columns that the new table
  // lacks, and the server refuses it. The failure is returned as a hash text with count 0 instead
  // of ending the domain computation.
  relayChecksum c = table("market_registry_markets");
  EXPECT_EQ(c.rowCount, 0);
  EXPECT_TRUE(c.hash.starts_with("error:checksum_")) << c.hash;
}

TEST(TableChecksumText, TtxRangesGiveOneHashHoweverFewConnectionsThereAre) {
  auto url = platform::db::testing::freshDatabase("replication_checksum_lanes");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  // Builds an App whose pool has at most the given number of connections. No replication State is
  // set, so ttx is hashed without kept rows unless the caller adds one.
  auto appWith = [&](int conns) {
    auto app = std::make_unique<frame::App>();
    platform::db::PoolOptions options;
    options.max_conns = conns;
    auto pool = platform::db::Pool::create(*url, options);
    EXPECT_TRUE(pool.has_value());
    if (pool) app->pool = std::move(*pool);
    return app;
  };
  // Rows on both sides of every range bound, a quarter of an hour old.
  execSQL(
      *appWith(1),
      "INSERT INTO ttx (tx_hash, sender, receiver, amount, signature, created_at, memo)"
      " SELECT sha256(i::text::bytea), 's' || i, 'r', i, '\\x01', (extract(epoch FROM now())::bigint - 900)"
      " * 1000000, CASE WHEN i % 2 = 0 THEN 'm' END FROM generate_series(1, 400) i");
  const auto ctx = frame::test_support::dbTestContext();
  const relayChecksum want = relayTableChecksum(*appWith(1), ctx, "ttx", relayChecksumForm::Aggregated);
  EXPECT_EQ(want.rowCount, 400);
  // With fewer connections than ranges, some ranges have to wait for others. A pool of one must
  // finish as well, and the row order of the joined result must not depend on which range is done
  // first.
  for (int conns : {1, 2, 3, 4, 8}) {
    const relayChecksum got = relayTableChecksum(*appWith(conns), ctx, "ttx");
    EXPECT_EQ(got.rowCount, want.rowCount) << conns;
    EXPECT_EQ(got.hash, want.hash) << conns;
  }

  // The same from the kept rows, whose first computation reads the ranges.
  for (int conns : {1, 2, 3, 4, 8}) {
    auto app = appWith(conns);
    app->replication = frame::AreaState<State>(new State(), [](State* st) { delete st; });
    const relayChecksum got = relayTableChecksum(*app, ctx, "ttx");
    // Nothing was kept before, so the first computation reads all 400 rows whatever the size of
    // the pool.
    EXPECT_EQ(got.rowsRead, 400) << conns;
    EXPECT_EQ(got.rowCount, want.rowCount) << conns;
    EXPECT_EQ(got.hash, want.hash) << conns;
  }
}

TEST(TableChecksumText, RowsRenderAlikeWhateverTheDatabaseTimeZone) {
  auto url = platform::db::testing::freshDatabase("replication_checksum_zone");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  // Each step on a new pool, so that its connections take the database's settings.
  auto onNewPool = [&](const std::string& sql) {
    // The App and its pool end with the call. Settings made by ALTER DATABASE reach new sessions
    // only, so a change is in force from the next call on, and the hash returned by the call that
    // makes it is not used.
    frame::App app;
    auto pool = platform::db::Pool::create(*url);
    EXPECT_TRUE(pool.has_value());
    if (!pool) return std::string();
    app.pool = std::move(*pool);
    if (!sql.empty()) execSQL(app, sql);
    return relayTableChecksum(app, frame::test_support::dbTestContext(), "pre_bind").hash;
  };
  // ALTER DATABASE takes a literal name, not an expression, so the statement is put together with
  // format() from current_database() and run inside a DO block.
  auto zone = [](const char* z) {
    return std::string(
               "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET TimeZone TO %L', current_database(), '") +
           z + "'); END $$";
  };
  (void)onNewPool(
      "ALTER TABLE pre_bind ADD COLUMN at timestamptz; INSERT INTO pre_bind (block_id, at) VALUES"
      " ('w1', '2026-12-01 10:00:00.5+00');" +
      zone("UTC"));
  const std::string utc = onNewPool("");
  (void)onNewPool(zone("Asia/Tokyo"));
  // If the timestamp were rendered in the session's zone, the text would show 19:00 with +09:00,
  // and two relays with equal rows would report different hashes.
  EXPECT_EQ(onNewPool(""), utc);
  // The fixed form is UTC with "+00:00" and without trailing zeros in the fraction, so half a
  // second is ".5".
  EXPECT_EQ(utc, frame::md5Hex(R"({"block_id":"w1","at":"2026-12-01T10:00:00.5+00:00"})"));
}

// What relays must agree on is hashed, and only that: the node's own settings
// rows (the console's credentials among them) and local times stay out, an
// owner's revocation of an agent counts.
TEST_F(TableChecksums, OnlyReplicatedContentIsHashed) {
  // Maps each domain to "count:hash". Comparing whole maps also shows a change in a domain that
  // the statement was not meant to touch.
  auto allDomains = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [name, tables] : relayChecksumDomains()) {
      relayChecksum c = relayDomainChecksum(app_, frame::test_support::dbTestContext(), tables);
      out[name] = std::to_string(c.rowCount) + ":" + c.hash;
    }
    return out;
  };
  const auto before = allDomains();
  // The console sets its password and session key, then changes both; the
  // node records its own wallet and key.
  execSQL(app_,
          "INSERT INTO settings (key, value) VALUES ('admin_password', '$2b$10$first'),"
          " ('admin_session_key', 'k1'), ('wallet_id', 'own-wallet'), ('public_key', 'own-key')");
  // All four keys belong to the node itself. Not even the count may move, so the rows are filtered
  // out before counting and not merely blanked.
  EXPECT_EQ(allDomains(), before);
  execSQL(app_,
          "UPDATE settings SET value = '$2b$10$second' WHERE key = 'admin_password';"
          " UPDATE settings SET value = 'k2' WHERE key = 'admin_session_key'");
  EXPECT_EQ(allDomains(), before);
  // Any other settings row is still compared.
  execSQL(app_, "INSERT INTO settings (key, value) VALUES ('shared', 'v')");
  // The counterpart to the checks above: without it, a filter that dropped all settings rows would
  // pass too.
  EXPECT_NE(allDomains()["network_settings"], before.at("network_settings"));
  execSQL(app_, "DELETE FROM settings WHERE key = 'shared'");

  // The same wallet key rows written at different times agree.
  execSQL(
      app_,
      "INSERT INTO wallet_keys (wallet_id, sign_public_key, crypto_profile, created_at, updated_at) VALUES"
      " ('w1', 'k', 'qor-pq-v1', '2026-12-01 10:00:00+00', '2026-12-01 10:00:00+00')");
  const std::string wallets = allDomains()["wallets"];
  execSQL(app_, "UPDATE wallet_keys SET created_at = now(), updated_at = now()");
  EXPECT_EQ(allDomains()["wallets"], wallets);
  // Shows that the equality just seen comes from leaving out the two times, not from ignoring
  // changes to the row.
  execSQL(app_, "UPDATE wallet_keys SET sign_public_key = 'other'");
  EXPECT_NE(allDomains()["wallets"], wallets);

  // An agent: its verifier's word is each relay's own, its revocation is not.
  execSQL(
      app_,
      "INSERT INTO service_registry_agents (agent_id, service_uid, service_id, operator_wallet_id,"
      " agent_pubkey, domain, base_url, health_url, version, api_profile, status, approval_status)"
      " VALUES ('agent_1', 'svc_1', 's', 'w', 'k', 'a.example', 'https://a.example', 'https://a.example/h',"
      " '1', 'p', 'online', 'approved')");
  const std::string online = allDomains()["service_registry"];
  // The flag same says whether the change must leave the domain hash as it was. What a relay finds
  // out by its own checks (offline, degraded, score, last seen) must not matter, while a
  // revocation or ban has to make relays differ until all have it.
  struct Case {
    const char* name;
    const char* change;
    bool same;
  } cases[] = {
      {"offline by this relay's check", "status = 'offline', last_seen = now()", true},
      {"degraded, scored", "status = 'degraded', availability_score = 0.5", true},
      {"revoked", "status = 'revoked'", false},
      {"banned", "status = 'banned'", false},
      {"revoked by the owner", "revoked_by_owner = true", false},
      {"a revocation time", "revoked_at = now()", false},
  };
  for (const auto& c : cases) {
    // The change is the text after SET in an UPDATE without a condition; the table holds the one
    // agent inserted above.
    execSQL(app_, std::string("UPDATE service_registry_agents SET ") + c.change);
    EXPECT_EQ(allDomains()["service_registry"] == online, c.same) << c.name;
    // Puts back each column the cases touch, so that a case is compared with the online row and
    // not with the leftovers of the one before.
    execSQL(app_,
            "UPDATE service_registry_agents SET status = 'online', availability_score = 0, last_seen = NULL,"
            " revoked_by_owner = false, revoked_at = NULL");
  }
  // Confirms that the reset really restores the starting state, on which the comparisons in the
  // loop rely.
  EXPECT_EQ(allDomains()["service_registry"], online);
}

}  // namespace
}  // namespace meshd::replication
