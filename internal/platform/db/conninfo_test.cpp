/*
 * Checks connection string parsing, the escaping of run-time parameters, the hiding of passwords
 * and the reading of execution mode names. The tests call the public functions on literal strings
 * and need no server. Several are tables of cases, so a new form is covered by adding a row; the
 * failure message prints the input or the resulting text to identify the row.
 */
#include "platform/db/conninfo.h"

#include <gtest/gtest.h>

#include "platform/db/options.h"

namespace platform::db {
namespace {

// The query follows the port with no path between. Values use form encoding, so "+" must become a
// blank and "%2B" a plus sign.
TEST(ConnInfo, UrlFormSplitsLibpqKeywordsFromRuntimeParameters) {
  auto cfg = parse_conn_string(
      "postgres://"
      "127.0.0.1:5433?application_name=meshd+hot&dbname=relay&password=p%2Bw%26x&search_path=%22my+"
      "schema%22%2Cpublic&sslmode=disable&user=orvek");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->param("host"), "127.0.0.1");
  EXPECT_EQ(cfg->param("port"), "5433");
  EXPECT_EQ(cfg->param("dbname"), "relay");
  EXPECT_EQ(cfg->param("user"), "orvek");
  EXPECT_EQ(cfg->param("password"), "p+w&x");
  EXPECT_EQ(cfg->param("application_name"), "meshd hot");
  // A key unknown to libpq must stay out of params, because libpq would refuse the connection over
  // it.
  EXPECT_EQ(cfg->param("search_path"), "");
  EXPECT_EQ(cfg->runtime_param("search_path"), "\"my schema\",public");
}

TEST(ConnInfo, UrlWithUserInfoAndBracketedHost) {
  // The password holds an escaped "@" (%40), which must not be taken for the end of the user part.
  // The brackets belong to the URL syntax and are dropped from the host.
  auto cfg = parse_conn_string("postgresql://u:s%40cret@[::1]:6000/db1");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->param("host"), "::1");
  EXPECT_EQ(cfg->param("port"), "6000");
  EXPECT_EQ(cfg->param("user"), "u");
  EXPECT_EQ(cfg->param("password"), "s@cret");
  EXPECT_EQ(cfg->param("dbname"), "db1");
}

TEST(ConnInfo, KeywordValueFormWithEscapes) {
  // The form written for socket directories: backslash before apostrophes and backslashes.
  auto cfg = parse_conn_string(
      "host='/run/postgresql' port='5432' dbname='relay' user='orvek' sslmode='prefer' "
      "application_name='meshd' password='it\\'s a \\\\ secret' search_path='public'");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->param("host"), "/run/postgresql");
  // The C++ literal doubles each backslash: the parser sees it\'s and \\, and yields an apostrophe
  // and a single backslash.
  EXPECT_EQ(cfg->param("password"), "it's a \\ secret");
  EXPECT_EQ(cfg->runtime_param("search_path"), "public");
  EXPECT_EQ(cfg->param("search_path"), "");

  // Blanks around "=" and at both ends are legal in the bare form.
  auto bare = parse_conn_string("  host = localhost  port=5432 dbname=x ");
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ(bare->param("host"), "localhost");
  EXPECT_EQ(bare->param("dbname"), "x");
}

TEST(ConnInfo, UnparsableStringsAreErrorsWithoutTheirSecrets) {
  struct Case {
    const char* text;
    const char* secret;
  };
  // The rows fail at different stages: the keyword scan, the parameter name check, libpq's own URL
  // parser, and the decoding of the query after libpq has accepted the rest. A null secret means
  // there is nothing to look for in the message.
  const Case cases[] = {
      {"this is not a connection string", nullptr},
      {"host=x password='hunter2", "hunter2"},
      {"host=x bad-name!=1", nullptr},
      {"postgres://u:hunter2@[::1/db", "hunter2"},
      {"postgres://u:hunter2@h/db?%zz=1", "hunter2"},
      {"postgres://u:hunter2@h/db?novalue", "hunter2"},
      {"postgres://u:hunt%zzer2@h/db", "hunt"},
  };
  for (const auto& c : cases) {
    auto cfg = parse_conn_string(c.text);
    ASSERT_FALSE(cfg.has_value()) << c.text;
    EXPECT_EQ(cfg.error().code(), ErrorCode::InvalidArgument) << c.text;
    EXPECT_NE(cfg.error().message().find("invalid connection string"), std::string::npos)
        << cfg.error().message();
    if (c.secret) {
      EXPECT_EQ(cfg.error().message().find(c.secret), std::string::npos) << cfg.error().message();
    }
  }
}

TEST(ConnInfo, RuntimeParametersTravelInOptionsEscaped) {
  // Quotes pass through untouched; only blanks and backslashes gain a backslash.
  EXPECT_EQ(options_word("search_path", "\"my schema\", public"), "-c search_path=\"my\\ schema\",\\ public");
  EXPECT_EQ(options_word("x", "a\\b"), "-c x=a\\\\b");

  auto cfg = parse_conn_string("host=h options='-c work_mem=64MB' search_path='a b' statement_timeout=5s");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  KeyValues kv = libpq_params(*cfg);
  std::string options;
  for (const auto& [k, v] : kv) {
    // The run-time parameter may appear only inside "options", never as a keyword of its own.
    EXPECT_NE(k, "search_path");
    if (k == "options") options = v;
  }
  // The caller's own options come first, then the run-time parameters in the order given.
  EXPECT_EQ(options, "-c work_mem=64MB -c search_path=a\\ b -c statement_timeout=5s");
}

TEST(ConnInfo, RedactionHidesEveryPassword) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The rows cover a password in the authority, in the query, quoted with an escaped apostrophe,
  // bare and unterminated. "host=h topsecret" has no "=" after its last word, so that whole tail
  // is masked. The last row has a user but no password and must come back unchanged.
  const Case cases[] = {
      {"postgres://u:topsecret@h:5432/db?sslmode=disable", "postgres://u:xxxxx@h:5432/db?sslmode=disable"},
      {"postgres://h:5432?dbname=db&password=top%2Bsecret&user=u",
       "postgres://h:5432?dbname=db&password=xxxxx&user=u"},
      {"host=/run/pg password='top\\'secret' user=u", "host=/run/pg password=xxxxx user=u"},
      {"host=h password=topsecret", "host=h password=xxxxx"},
      {"host=h password='topsecret", "host=h password=xxxxx"},
      {"host=h topsecret", "host=h xxxxx"},
      {"postgres://u@h/db", "postgres://u@h/db"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_conn_string(c.in), c.out) << c.in;
}

TEST(ConnInfo, SecretsAreScrubbedFromAnyText) {
  // Two passwords in one string: the one in the authority is escaped, so its raw and decoded
  // spellings must both be removed.
  auto secrets = conn_string_secrets("postgres://u:p%40ss@h/db?password=second");
  std::string text = scrub_secrets("failed for p%40ss, p@ss and second", secrets);
  EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
  EXPECT_EQ(text.find("p%40ss"), std::string::npos) << text;
  EXPECT_EQ(text.find("second"), std::string::npos) << text;
  EXPECT_EQ(scrub_secrets("nothing here", {}), "nothing here");
}

TEST(ConnInfo, QueryExecModeNames) {
  struct Case {
    const char* text;
    QueryExecMode mode;
  };
  // Case and outer whitespace are ignored, and an unknown or empty name falls back to
  // CacheStatement.
  const Case cases[] = {
      {"cache_statement", QueryExecMode::CacheStatement},
      {"", QueryExecMode::CacheStatement},
      {"bogus", QueryExecMode::CacheStatement},
      {" Cache_Describe ", QueryExecMode::CacheDescribe},
      {"describe_exec", QueryExecMode::DescribeExec},
      {"EXEC", QueryExecMode::Exec},
      {"simple", QueryExecMode::SimpleProtocol},
      {"simple_protocol", QueryExecMode::SimpleProtocol},
      {"\tSIMPLE\r\n", QueryExecMode::SimpleProtocol},
      // Only the ends are trimmed: a blank inside a name makes it no name.
      {"ex ec", QueryExecMode::CacheStatement},
      {"simple _protocol", QueryExecMode::CacheStatement},
      {" Simple Protocol ", QueryExecMode::CacheStatement},
      {"cache_\tdescribe", QueryExecMode::CacheStatement},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query_exec_mode(c.text), c.mode) << c.text;
}

}  // namespace
}  // namespace platform::db
