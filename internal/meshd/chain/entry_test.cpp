/*
 * Checks sealing, id format, ordering, payload decoding and the JSON form of system chain entries.
 * The sealing tests do not trust the canonical encoder: they spell out the exact bytes to be
 * hashed, hash them with SHA3-256 directly and compare the result with what the builder returns.
 * The other tests are mostly tables of inputs and expected outputs, run in a loop. A failure in
 * the byte-exact test means that entries would get other hashes than before, not just that a
 * format looks different.
 */
#include "meshd/chain/entry.h"

#include <gtest/gtest.h>

#include "meshd/chain/chain_test_support.h"
#include "platform/crypto/digest.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::chain {
namespace {

using platform::crypto::sha3_256Hex;

// Bad JSON in a test table is reported with its text, and null is returned so that the test runs
// on.
Json parse(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

using test_support::jsonText;

// One call of the builder together with the literal texts it must hash. The expected hashes are
// computed from these texts, so a case needs no precomputed digest.
struct SealCase {
  std::string name;
  std::string chainID, kind;
  int64_t revision;
  std::string payload;  // JSON text, "" = none
  std::optional<std::string> prev;
  int64_t created;
  std::optional<int64_t> effective;
  std::optional<std::string> signer, signature;
  std::string status;
  // What is hashed, byte for byte.
  std::string hashedPayload;
  std::string hashInputTemplate;  // "PH" stands for the payload hash
  // Ends with the dash; the first 16 digits of the entry hash are appended when comparing.
  std::string idPrefix;
};

TEST(SystemChainEntrySeal, HashesAndIdAreByteExact) {
  const SealCase cases[] = {
      {"full update", "fff0000000000000", "SETTINGS_UPDATE", 7,
       R"({"vote_id":"v1","settings":{"fees":{"wallet_transfer_fee":"5"}}})", "abc", 1700000000, 1700000100,
       "W1", "sig", "", R"({"settings":{"fees":{"wallet_transfer_fee":"5"}},"vote_id":"v1"})",
       R"({"chain_id":"fff0000000000000","created_at":1700000000,"effective_from":1700000100,"entry_type":"SETTINGS_UPDATE","payload_hash":"PH","prev_entry_hash":"abc","revision":7,"signature":"sig","signer_wallet_id":"W1","status":"active"})",
       "settings-update-000000000007-"},
      {"absent values are null", "c1", "NETWORK_GENESIS", 1, "", std::nullopt, 0, std::nullopt, std::nullopt,
       std::nullopt, "active", "{}",
       R"({"chain_id":"c1","created_at":0,"effective_from":null,"entry_type":"NETWORK_GENESIS","payload_hash":"PH","prev_entry_hash":null,"revision":1,"signature":null,"signer_wallet_id":null,"status":"active"})",
       "network-genesis-000000000001-"},
      {"empty previous hash stays a text", "c1", "NETWORK_GENESIS", 1, "", "", 0, std::nullopt, std::nullopt,
       std::nullopt, "active", "{}",
       R"({"chain_id":"c1","created_at":0,"effective_from":null,"entry_type":"NETWORK_GENESIS","payload_hash":"PH","prev_entry_hash":"","revision":1,"signature":null,"signer_wallet_id":null,"status":"active"})",
       "network-genesis-000000000001-"},
      {"genesis hides its own hash key", "c1", "NETWORK_GENESIS", 1,
       R"({"genesis_entry_hash":"x","network":{"genesis_entry_hash":"y"},"n":12})", std::nullopt, 5,
       std::nullopt, std::nullopt, std::nullopt, "applied",
       R"({"n":12,"network":{"genesis_entry_hash":"y"}})",
       R"({"chain_id":"c1","created_at":5,"effective_from":null,"entry_type":"NETWORK_GENESIS","payload_hash":"PH","prev_entry_hash":null,"revision":1,"signature":null,"signer_wallet_id":null,"status":"applied"})",
       "network-genesis-000000000001-"},
      {"other kinds hash that key", "c1", "SETTINGS_SNAPSHOT", 2, R"({"genesis_entry_hash":"x"})",
       std::nullopt, 5, std::nullopt, std::nullopt, std::nullopt, "active", R"({"genesis_entry_hash":"x"})",
       R"({"chain_id":"c1","created_at":5,"effective_from":null,"entry_type":"SETTINGS_SNAPSHOT","payload_hash":"PH","prev_entry_hash":null,"revision":2,"signature":null,"signer_wallet_id":null,"status":"active"})",
       "settings-snapshot-000000000002-"},
      {"chain id trimmed, negative time, escaped text", "  c1 \t", "VOTE_CAST", 1234567890123,
       R"({"note":"a<b>&\u2028"})", "p\"q", -5, -1, "w", " s ", "pending",
       R"({"note":"a\u003cb\u003e\u0026\u2028"})",
       R"({"chain_id":"c1","created_at":-5,"effective_from":-1,"entry_type":"VOTE_CAST","payload_hash":"PH","prev_entry_hash":"p\"q","revision":1234567890123,"signature":" s ","signer_wallet_id":"w","status":"pending"})",
       "vote-cast-1234567890123-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty table text passes a null payload, which must hash as {}.
    Json payload = c.payload.empty() ? Json() : parse(c.payload);
    auto e = BuildSystemChainEntry(c.chainID, c.kind, c.revision, payload, c.prev, c.created, c.effective,
                                   c.signer, c.signature, c.status);
    ASSERT_TRUE(e) << e.error().message();
    std::string ph = sha3_256Hex(c.hashedPayload);
    std::string input = c.hashInputTemplate;
    // Replaces the first "PH", so a template must not contain these letters earlier. A template
    // without them would make replace throw std::out_of_range, as find then returns npos.
    input.replace(input.find("PH"), 2, ph);
    // Must follow the replacement, since the entry hash covers the payload hash.
    std::string eh = sha3_256Hex(input);
    EXPECT_EQ(e->PayloadHash, ph);
    EXPECT_EQ(e->EntryHash, eh);
    EXPECT_EQ(e->EntryID, c.idPrefix + eh.substr(0, 16));
    // Any chain id containing "c1" is expected back as exactly "c1", which covers the padded "  c1
    // \t"; other ids must come back unchanged.
    EXPECT_EQ(e->ChainID, std::string(c.chainID.find("c1") != std::string::npos ? "c1" : c.chainID));
    EXPECT_EQ(e->Status, c.status.empty() ? "active" : c.status);
    // Compares optionals, so an absent previous hash and an empty one do not pass for each other.
    EXPECT_EQ(e->PrevEntryHash, c.prev);
    // The stored payload is the given one, genesis hash key included.
    EXPECT_EQ(e->Payload, c.payload.empty() ? Json::object() : payload);
  }
}

TEST(SystemChainEntrySeal, EquivalentInputsSealAlike) {
  // The base entry: null payload and empty status. The next one spells out the defaults, {} and
  // "active", and pads the chain id, yet must seal to the same hash and id.
  auto a = BuildSystemChainEntry("c1", "SETTINGS_UPDATE", 3, Json(), std::nullopt, 1, std::nullopt,
                                 std::nullopt, std::nullopt, "");
  auto b = BuildSystemChainEntry(" c1 ", "SETTINGS_UPDATE", 3, Json::object(), std::nullopt, 1, std::nullopt,
                                 std::nullopt, std::nullopt, "active");
  auto applied = BuildSystemChainEntry("c1", "SETTINGS_UPDATE", 3, Json(), std::nullopt, 1, std::nullopt,
                                       std::nullopt, std::nullopt, "applied");
  // std::string() gives a present but empty previous hash. It is hashed as "" where the base entry
  // has null, so the hashes must differ.
  auto emptyPrev = BuildSystemChainEntry("c1", "SETTINGS_UPDATE", 3, Json(), std::string(), 1, std::nullopt,
                                         std::nullopt, std::nullopt, "");
  // All four results are dereferenced below, so one failed seal has to end the test here.
  ASSERT_TRUE(a && b && applied && emptyPrev);
  EXPECT_EQ(a->EntryHash, b->EntryHash);
  EXPECT_EQ(a->EntryID, b->EntryID);
  EXPECT_NE(a->EntryHash, applied->EntryHash);
  EXPECT_NE(a->EntryHash, emptyPrev->EntryHash);

  // A record built by code seals like the dictionary it stands for.
  auto rec = BuildSystemChainEntry("c1", "SETTINGS_UPDATE", 3, Json::rec({{"b", 1}, {"a", "x"}}),
                                   std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt, "");
  // The keys come in the other order than in the record above; equal hashes show that key order
  // does not matter.
  auto obj = BuildSystemChainEntry("c1", "SETTINGS_UPDATE", 3, parse(R"({"a":"x","b":1})"), std::nullopt, 1,
                                   std::nullopt, std::nullopt, std::nullopt, "");
  ASSERT_TRUE(rec && obj);
  EXPECT_EQ(rec->EntryHash, obj->EntryHash);
}

TEST(SystemChainEntrySeal, RefusesBadInput) {
  // Each row breaks a single rule, so the expected message does not depend on the order of the
  // checks. Kinds are matched exactly, hence the refusal of lower case and of a leading space. The
  // float rows cover a nested value, 1e3, which is refused although its value is whole, and a
  // double set by code instead of parsed.
  struct Case {
    std::string chainID, kind;
    int64_t revision;
    Json payload;
    std::string message;
  } cases[] = {
      {"", "SETTINGS_UPDATE", 1, Json(), "system chain entry requires chain_id"},
      {" \t ", "SETTINGS_UPDATE", 1, Json(), "system chain entry requires chain_id"},
      {"c", "settings_update", 1, Json(), "unsupported system chain entry_type \"settings_update\""},
      {"c", " SETTINGS_UPDATE", 1, Json(), "unsupported system chain entry_type \" SETTINGS_UPDATE\""},
      {"c", "BAD\n\"KIND\"", 1, Json(), "unsupported system chain entry_type \"BAD\\n\\\"KIND\\\"\""},
      {"c", "SETTINGS_UPDATE", 0, Json(), "system chain entry revision must be positive"},
      {"c", "SETTINGS_UPDATE", -1, Json(), "system chain entry revision must be positive"},
      {"c", "SETTINGS_UPDATE", 1, parse(R"({"a":1.5})"), "canonical JSON does not accept float values"},
      {"c", "SETTINGS_UPDATE", 1, parse(R"({"a":{"b":[1e3]}})"),
       "canonical JSON does not accept float values"},
      {"c", "SETTINGS_UPDATE", 1, Json::obj({{"a", 0.5}}), "canonical JSON does not accept float values"},
      {"c", "SETTINGS_UPDATE", 1, Json::arr({1}), "system chain entry payload must be an object"},
  };
  for (const auto& c : cases) {
    auto e = BuildSystemChainEntry(c.chainID, c.kind, c.revision, c.payload, std::nullopt, 1, std::nullopt,
                                   std::nullopt, std::nullopt, "");
    // Stops before error() is read from a result that holds an entry.
    ASSERT_FALSE(e) << c.kind << " " << c.revision;
    // The whole text is compared, so rewording a message in the builder breaks this test.
    EXPECT_EQ(e.error().message(), c.message);
  }
}

TEST(SystemChainEntryID, Format) {
  // The rows cover the edges: a hash shorter than 16 characters is used whole, a longer one is
  // cut, and an empty one leaves the trailing dash. 999999999999 just fills the 12 digits, while
  // 1234567890123 runs over them without being cut.
  struct Case {
    std::string kind;
    int64_t revision;
    std::string hash, want;
  } cases[] = {
      {"SETTINGS_UPDATE", 7, "0123456789abcdef0123456789abcdef",
       "settings-update-000000000007-0123456789abcdef"},
      {"NETWORK_GENESIS", 1, "abc", "network-genesis-000000000001-abc"},
      {"TOKEN_MINT", 1234567890123, "ffffffffffffffffff", "token-mint-1234567890123-ffffffffffffffff"},
      {"VOTE_CAST", 999999999999, "", "vote-cast-999999999999-"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemChainEntryID(c.kind, c.revision, c.hash), c.want);
}

TEST(SystemChainEntrySort, RevisionThenEntryIDStable) {
  // Sorting ignores EntryHash, so it can carry a tag that tells entries with equal revision and id
  // apart afterwards.
  auto mk = [](int64_t rev, std::string id, std::string tag) {
    SystemChainEntry e;
    e.Revision = rev;
    e.EntryID = std::move(id);
    e.EntryHash = std::move(tag);
    return e;
  };
  // "high" has an id starting with byte 0xc3, which sorts after the letters only when bytes are
  // compared as unsigned. In the equal-keys row, "first" and "second" share revision 2 and id "x",
  // so only a stable sort is sure to keep them in this order.
  struct Case {
    std::string name;
    std::vector<SystemChainEntry> in;
    std::vector<std::string> want;  // EntryHash tags in order
  } cases[] = {
      {"revision first", {mk(3, "a", "r3"), mk(1, "z", "r1"), mk(2, "m", "r2")}, {"r1", "r2", "r3"}},
      {"digit before letter at one revision",
       {mk(5, "settings-update-000000000005-b0", "letter"),
        mk(5, "settings-update-000000000005-90", "digit")},
       {"digit", "letter"}},
      {"bytewise, not case-folded",
       {mk(1, "b", "lower"), mk(1, "B", "upper"), mk(1, "\xc3\xa9", "high")},
       {"upper", "lower", "high"}},
      {"equal keys keep their order",
       {mk(2, "x", "first"), mk(1, "y", "one"), mk(2, "x", "second")},
       {"one", "first", "second"}},
      {"empty", {}, {}},
  };
  // Taken by non-const reference because the sort works in place on the row's own vector.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sortSystemChainEntries(c.in);
    std::vector<std::string> got;
    for (const auto& e : c.in) got.push_back(e.EntryHash);
    EXPECT_EQ(got, c.want);
  }
}

TEST(SystemChainPayload, DecodeStoredText) {
  // Blank text and null decode to {}, while arrays, bare strings and broken JSON fail. The 1.50
  // must come back with its trailing zero, which shows that number texts are kept; decoding
  // accepts such a fraction, although sealing would refuse it.
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  } cases[] = {
      {"", true, "{}"},     {"  ", true, "{}"},
      {"null", true, "{}"}, {R"({"a": 1.50, "b": [1, "x"]})", true, R"({"a":1.50,"b":[1,"x"]})"},
      {"[1,2]", false, ""}, {"\"text\"", false, ""},
      {"{bad", false, ""},
  };
  for (const auto& c : cases) {
    auto v = decodeSystemChainPayload(c.text);
    EXPECT_EQ(bool(v), c.ok) << c.text;
    // A result that disagrees with ok has already been reported above; want is compared only where
    // success was expected.
    if (v && c.ok) {
      EXPECT_EQ(jsonText(*v), c.want);
    }
  }
}

TEST(SystemChainEntryJSON, KeysInOrderAbsentOnesLeftOut) {
  // The effective time and the signer are left absent, so their keys must be missing from the
  // exact text below.
  auto e = BuildSystemChainEntry("c1", "SETTINGS_UPDATE", 2, parse(R"({"a":1})"), "p", 10, std::nullopt,
                                 std::nullopt, "sig", "");
  ASSERT_TRUE(e);
  EXPECT_EQ(jsonText(e->MarshalJSON()),
            R"({"entry_id":")" + e->EntryID +
                R"(","chain_id":"c1","entry_type":"SETTINGS_UPDATE","revision":2,)" +
                R"("payload":{"a":1},"payload_hash":")" + e->PayloadHash +
                R"(","prev_entry_hash":"p","entry_hash":")" + e->EntryHash +
                R"(","created_at":10,"signature":"sig","status":"active"})");
  // Setting fields after sealing does not recompute the hashes; only the JSON form is under test
  // from here on.
  e->EffectiveFrom = 20;
  e->SignerWalletID = "W";
  e->PrevEntryHash.reset();
  std::string full = jsonText(e->MarshalJSON());
  // A fragment is enough here: it proves that the two new keys stand between created_at and
  // signature.
  EXPECT_NE(full.find(R"("created_at":10,"effective_from":20,"signer_wallet_id":"W","signature":"sig")"),
            std::string::npos)
      << full;
  // Searching the whole text for the key name works because the payload {"a":1} does not contain
  // it.
  EXPECT_EQ(full.find("prev_entry_hash"), std::string::npos);
}

}  // namespace
}  // namespace meshd::chain
