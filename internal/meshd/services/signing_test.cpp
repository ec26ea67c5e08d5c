// The signing strings, ids, sorted JSON and event hash byte for byte.
#include "meshd/services/signing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "platform/json/reader.h"

namespace meshd::services {
namespace {

// Covers the rules that signers depend on: an empty agent_id disappears, while "0" and a value of
// two spaces stay. The row with the key "k=|" shows that keys are copied as they are and only
// values are escaped. An action without fields ends without a trailing separator.
TEST(ServiceRegistrySigning, CanonicalStringsEscapeValuesAndDropEmptyOnes) {
  struct row {
    std::string action;
    SigningFields fields;
    std::string want;
  };
  const row cases[] = {
      {"service_agent_revoke",
       {{"service_uid", "svc_a"}, {"agent_id", ""}, {"wallet_id", "w"}, {"created", "0"}},
       "QORv3|service_agent_revoke|service_uid=svc_a|wallet_id=w|created=0"},
      {"x", {{"k", "a\\b|c=d"}}, "QORv3|x|k=a\\\\b\\|c\\=d"},
      {"x", {{"k=|", "\\|="}}, "QORv3|x|k=|=\\\\\\|\\="},
      {"x", {{"k", "  "}}, "QORv3|x|k=  "},
      {"x", {}, "QORv3|x"},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceRegistryCanonicalBuild(c.action, c.fields), c.want) << c.want;
  EXPECT_EQ(serviceRegistryCanonicalEscape("\\|="), "\\\\\\|\\=");
}

TEST(ServiceRegistrySigning, DerivedIdsAreStableAndCaseFoldTheirInputs) {
  const std::string uid = serviceRegistryServiceUID("orvek.telegram");
  // The ids are written out as literals, so a change to the prefix, the joined text or the digest
  // fails here even when the code still agrees with itself.
  EXPECT_EQ(uid, "svc_9HRzYx4tVv9f55rR_H021kFYBkdEJzA2UgeqmgTVNW0");
  // A SHA-256 digest takes 43 characters in unpadded base64url, so "svc_" gives 4 + 43 = 47 and
  // "agent_" below gives 6 + 43 = 49.
  EXPECT_EQ(uid.size(), 47u);
  EXPECT_EQ(serviceRegistryServiceUID("Orvek.Telegram"), uid);
  const std::string wallet(32, 'A');
  const std::string agent = serviceRegistryAgentID(uid, "agent.example.com", wallet);
  EXPECT_EQ(agent, "agent_zZOuwjiszxheBDFirlN1Rdnp8t9EjbGryQA2CHJDeNo");
  EXPECT_EQ(agent.size(), 49u);
  // The uid's letters lose their case inside the digest; the wallet keeps its own.
  std::string upper = uid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(serviceRegistryAgentID(upper, "Agent.Example.com", wallet), agent);
  EXPECT_NE(serviceRegistryAgentID(uid, "agent.example.com", std::string(32, 'a')), agent);
  EXPECT_EQ(serviceRegistryChallengeID("agent_x", "nonce1", 1700000000000000),
            "sr_ch_dJ_OKxp78jIc63EyvMacjmFu7SbkMh3fVKZgC2mynWc");
  // A difference of one microsecond is enough to give a new challenge id for the same agent and
  // nonce.
  EXPECT_NE(serviceRegistryChallengeID("agent_x", "nonce1", 1700000000000001),
            serviceRegistryChallengeID("agent_x", "nonce1", 1700000000000000));
}

TEST(ServiceRegistrySigning, SortedJSONAndEventHash) {
  auto parsed = platform::json::parse(R"({"c":{"d":true},"b":[2,1],"a":"x<y"})");
  ASSERT_TRUE(parsed);
  auto text = serviceRegistryMarshalSorted(*parsed);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":"x\u003cy","b":[2,1],"c":{"d":true}})");
  // Insertion order never shows; list order does.
  Json built = Json::rec({{"b", Json::arr({2, 1})}, {"a", "x<y"}, {"c", Json::rec({{"d", true}})}});
  // The record built by hand and the parsed object must give the same literal hash, which shows
  // that neither the kind of container nor its key order counts, at any depth.
  EXPECT_EQ(*serviceRegistryEventHash("SERVICE_REGISTER", built, "sig"),
            "ev_MRPVvteqJ8_dvb2Xn80TWovVd3dv1tuO-BvIeOzngRY");
  EXPECT_EQ(*serviceRegistryEventHash("SERVICE_REGISTER", *parsed, "sig"),
            "ev_MRPVvteqJ8_dvb2Xn80TWovVd3dv1tuO-BvIeOzngRY");
  Json swapped = Json::obj({{"a", "x<y"}, {"b", Json::arr({1, 2})}, {"c", Json::obj({{"d", true}})}});
  EXPECT_NE(*serviceRegistryEventHash("SERVICE_REGISTER", swapped, "sig"),
            "ev_MRPVvteqJ8_dvb2Xn80TWovVd3dv1tuO-BvIeOzngRY");
  // An empty signature still adds its line feed.
  EXPECT_EQ(*serviceRegistryEventHash("T", Json::object(), ""),
            "ev_bs2BhZr68Mq0Vh2ysc96KF9so1RQ618jvlvdvahwirM");
  const Json cases[][2] = {
      {Json(1e21), Json("1e+21")},
      {Json(1e-7), Json("1e-7")},
      {Json(0.5), Json("0.5")},
      {Json(int64_t{-3}), Json("-3")},
      {Json::number_text("1.50"), Json("1.50")},
      {Json("\x01\xff"), Json("\"\\u0001\\ufffd\"")},
  };
  for (const auto& c : cases) EXPECT_EQ(*serviceRegistryMarshalSorted(c[0]), c[1].as_string());
  EXPECT_FALSE(
      serviceRegistryEventHash("T", Json::obj({{"x", std::numeric_limits<double>::quiet_NaN()}}), ""));
}

// The encoders return a string in every case. A value of the wrong type becomes the empty
// container, and an infinite number inside a list makes the whole result null. List items keep
// their order, while the keys z and a come out sorted, with a null value kept.
TEST(ServiceRegistrySigning, JSONBEncoders) {
  EXPECT_EQ(serviceRegistryJSONArray(Json("a")), "[]");
  EXPECT_EQ(serviceRegistryJSONArray(Json::array()), "[]");
  EXPECT_EQ(serviceRegistryJSONArray(Json::arr({"b", "a"})), R"(["b","a"])");
  EXPECT_EQ(serviceRegistryJSONArray(Json::arr({std::numeric_limits<double>::infinity()})), "null");
  EXPECT_EQ(serviceRegistryJSONObject(Json::arr({"a"})), "{}");
  EXPECT_EQ(serviceRegistryJSONObject(Json::obj({{"z", 1}, {"a", Json()}})), R"({"a":null,"z":1})");
}

}  // namespace
}  // namespace meshd::services
