// The field rules as tables: accepted values and what they become, refused
// values and their codes and messages.
#include "meshd/services/field_rules.h"

#include <gtest/gtest.h>

#include "platform/json/reader.h"

namespace meshd::services {
namespace {

// A parse failure is recorded without ending the test: the row then runs on a null Json, and the
// later rows of the table are still checked.
Json J(const char* text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Folds a result of whatever value type into one string, so accepted and refused rows can share a
// column. The status is not part of the text and so is not checked by these tables.
template <class R>
std::string outcome(const R& r) {
  if (!r) return r.error().Code + ": " + r.error().Message;
  return "ok";
}

TEST(ServiceRegistryFieldRules, IdentifiersWalletsAndKeys) {
  struct row {
    const char* value;  // JSON
    std::string want;   // the normalised value or "CODE: message"
  };
  // One message covers each way an id can be malformed, so the rows below differ only in the
  // input.
  const std::string idErr = "SERVICE_ID_INVALID: service_id must be a namespaced id like orvek.telegram";
  // The id is trimmed and lowercased before it is judged. It needs at least two dot-separated
  // parts, none of them empty, and "1orvek" shows that the first part may not start with a digit.
  // The last two rows sit on the limit of the part count: a to q is 17 parts and is refused, a to
  // p is 16 and passes.
  const row ids[] = {
      {R"("  Orvek.Telegram ")", "orvek.telegram"},
      {R"("telegram")", idErr},
      {R"("orvek..telegram")", idErr},
      {R"("1orvek.telegram")", idErr},
      {R"("a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q")", idErr},
      {R"("a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p")", "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p"},
  };
  for (const auto& c : ids) {
    auto r = serviceRegistryRequireServiceID(J(c.value));
    EXPECT_EQ(r ? *r : outcome(r), c.want) << c.value;
  }
  // The length limit counts the whole id: 2 + 127 = 129 characters are refused, 2 + 126 = 128 are
  // accepted.
  std::string longID = "a." + std::string(127, 'b');
  EXPECT_EQ(outcome(serviceRegistryRequireServiceID(Json(longID))), idErr);
  EXPECT_EQ(*serviceRegistryRequireServiceID(Json("a." + std::string(126, 'b'))),
            "a." + std::string(126, 'b'));

  const std::string walletErr = "SERVICE_ID_INVALID: owner_wallet_id must be a 32-character wallet id";
  // The trailing space makes 33 characters, so this passes only because trimming comes before the
  // length check. The capital letters are kept, unlike in a service id.
  EXPECT_EQ(*serviceRegistryRequireWalletID(Json(std::string(32, 'Q') + " "), "owner_wallet_id"),
            std::string(32, 'Q'));
  // The third value has the right length, 31 + 1 = 32, and fails on its hyphen alone.
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "-"})
    EXPECT_EQ(outcome(serviceRegistryRequireWalletID(Json(bad), "owner_wallet_id")), walletErr) << bad;

  // Padding and the "+" and "/" of the standard base64 alphabet are refused, not converted, and an
  // empty key is no key.
  for (const char* bad : {"QUJD=", "a+b", "a/b", ""})
    EXPECT_EQ(outcome(serviceRegistryRequireBase64URL(Json(bad), "owner_pubkey")),
              "SERVICE_SIGNATURE_INVALID: owner_pubkey must be base64url")
        << bad;
  EXPECT_EQ(outcome(serviceRegistryRequireSignature(Json("a=b"))),
            "SERVICE_SIGNATURE_INVALID: signature must be base64url");
  EXPECT_EQ(*serviceRegistryRequireBase64URL(Json("QUJD"), "k"), "QUJD");
}

TEST(ServiceRegistryFieldRules, VersionsTokensTimestampsWordsAndTexts) {
  const std::string versionErr =
      "AGENT_VERSION_INCOMPATIBLE: version must be MAJOR.MINOR.PATCH or 0.<Y>.<MM>.<DDHHMM>";
  // The last value is the four-part form: month 12, day 31, 15:30.
  for (const char* ok : {"1.2.3", "0.0.0", "0.5.12.311530"})
    EXPECT_EQ(outcome(serviceRegistryRequireVersion(Json(ok), "version")), "ok") << ok;
  // In order: a leading zero, a prefix letter, a missing part, and a second part of two digits in
  // the four-part form.
  for (const char* bad : {"1.02.3", "v1.2.3", "1.2", "0.10.12.311530"})
    EXPECT_EQ(outcome(serviceRegistryRequireVersion(Json(bad), "version")), versionErr) << bad;

  EXPECT_EQ(outcome(serviceRegistryRequireToken(Json(std::string(129, 'a')), "api_profile", 128)),
            "SERVICE_ID_INVALID: api_profile is invalid");
  // A token may not begin with a dot or a hyphen, whatever follows.
  for (const char* bad : {".chat", "-chat", ""})
    EXPECT_EQ(outcome(serviceRegistryRequireToken(Json(bad), "api_profile", 128)),
              "SERVICE_ID_INVALID: api_profile is invalid");
  EXPECT_EQ(*serviceRegistryRequireToken(Json(std::string(128, 'a')), "api_profile", 128),
            std::string(128, 'a'));

  struct tsRow {
    const char* value;
    std::string want;
  };
  const std::string tsErr = "SERVICE_ID_INVALID: created must be an integer timestamp";
  // Numbers and numeric strings are both taken, with a plus sign and leading zeros dropped. 1.7e9
  // is refused although its value is whole, and empty or null input is an error, not zero.
  const tsRow stamps[] = {{"12", "12"},     {R"("+0012")", "12"}, {"-5", "-5"},    {R"("0017")", "17"},
                          {"1.7e9", tsErr}, {R"("")", tsErr},     {"null", tsErr}, {R"("12a")", tsErr}};
  for (const auto& c : stamps) {
    auto r = serviceRegistryRequireTimestamp(J(c.value), "created");
    EXPECT_EQ(r ? std::to_string(*r) : outcome(r), c.want) << c.value;
  }

  // Words are compared with their case, so "Allowlist" does not match "allowlist".
  EXPECT_EQ(outcome(serviceRegistryRequireOneOf(Json("Allowlist"), "host_mode", {"allowlist"})),
            "SERVICE_ID_INVALID: host_mode is invalid");
  std::string letters;
  // Each letter takes two bytes, so 255 of them are 510 bytes. Passing with a limit of 255 shows
  // that characters are counted, not bytes.
  for (int i = 0; i < 255; ++i) letters += "\xc3\xa9";  // é
  EXPECT_EQ(outcome(serviceRegistryRequireString(Json(letters), "name", 255)), "ok");
  EXPECT_EQ(outcome(serviceRegistryRequireString(Json(letters + "x"), "name", 255)),
            "SERVICE_ID_INVALID: name is required");
  // An optional text that is too long is cut to the limit where a required one is refused, and a
  // blank one gives no value.
  auto cut = serviceRegistryOptionalString(Json(std::string(2500, 'd')), 2000);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2000u);
  EXPECT_FALSE(serviceRegistryOptionalString(Json("   "), 2000));
}

TEST(ServiceRegistryFieldRules, DomainsURLsAndLists) {
  struct row {
    const char* value;
    std::string want;
  };
  const std::string domainErr = "AGENT_DOMAIN_INVALID: domain is invalid";
  // Scheme and path are stripped and the host lowercased, but an explicit port is refused. A
  // public IPv4 address counts as a domain.
  const row domains[] = {{"HTTPS://Agent.Example.com/path", "agent.example.com"},
                         {"agent.example.com:443", domainErr},
                         {"localhost", domainErr},
                         {"printer.local", domainErr},
                         {"10.0.0.7", domainErr},
                         {"127.0.0.1", domainErr},
                         {"8.8.8.8", "8.8.8.8"},
                         {"a..b", domainErr}};
  for (const auto& c : domains) {
    auto r = serviceRegistryRequireDomain(Json(c.value));
    EXPECT_EQ(r ? *r : outcome(r), c.want) << c.value;
  }
  const std::string urlErr = "AGENT_DOMAIN_INVALID: base_url must be a public HTTPS URL";
  // The port and the case of the path are kept; query, fragment and trailing slash go, and a space
  // becomes %20.
  const row urls[] = {{"https://Agent.Example.com:8443/api/?x=1#top", "https://agent.example.com:8443/api"},
                      {"http://agent.example.com", urlErr},
                      {"https://192.168.1.5", urlErr},
                      {"https://agent.example.com/", "https://agent.example.com"},
                      {"https://agent.example.com:x/", urlErr},
                      {"https://[::1]/a", urlErr},
                      {"https://[2001:db8::1]:9/A b", "https://[2001:db8::1]:9/A%20b"}};
  for (const auto& c : urls) {
    auto r = serviceRegistryRequirePublicHTTPSURL(Json(c.value), "base_url");
    EXPECT_EQ(r ? *r : outcome(r), c.want) << c.value;
  }
  // An IPv6 address that maps an IPv4 one is judged by the IPv4 address inside it, as the last
  // host shows.
  for (const char* host : {"0.0.0.0", "::", "fe80::1", "fc00::1", "169.254.1.1", "172.16.0.1", "224.0.0.5",
                           "x.localhost", "::ffff:10.0.0.1"})
    EXPECT_TRUE(serviceRegistryIsPrivateHost(host)) << host;
  for (const char* host : {"8.8.8.8", "172.32.0.1", "agent.example.com", "2001:db8::1"})
    EXPECT_FALSE(serviceRegistryIsPrivateHost(host)) << host;

  struct listRow {
    const char* value;
    std::string want;
  };
  // Items are trimmed before duplicates are dropped, and the first occurrence keeps its place. The
  // item true becomes "1", while false is refused like an empty string.
  const listRow lists[] = {
      {R"(["chat", " chat ", "pay"])", "chat,pay"},
      {R"("chat")", "SERVICE_ID_INVALID: capabilities must be an array"},
      {"null", "SERVICE_ID_INVALID: capabilities must be an array"},
      {R"(["chat", false])", "SERVICE_ID_INVALID: capabilities contains invalid item"},
      {R"([""])", "SERVICE_ID_INVALID: capabilities contains invalid item"},
      {"[true]", "1"},
  };
  for (const auto& c : lists) {
    auto r = serviceRegistryNormalizeStringList(J(c.value), "capabilities");
    std::string got;
    if (r) {
      // Testing for an empty string is enough to place the commas, since no accepted item is
      // empty.
      for (const auto& s : *r) got += (got.empty() ? "" : ",") + s;
    } else {
      got = outcome(r);
    }
    EXPECT_EQ(got, c.want) << c.value;
  }
}

}  // namespace
}  // namespace meshd::services
