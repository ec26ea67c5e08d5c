// meshctl db migrate: the node's schema brought up to date.
#include <filesystem>
#include <iostream>

#include "client.h"
#include "commands.h"
#include "meshd/frame/config.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "output.h"
#include "platform/db/migrate.h"

namespace meshctl {

namespace {

// Returns the first path of the wanted kind, or the first candidate when none exists, so a later
// error names the installed location. The list must not be empty, since its first element is read
// unconditionally.
std::string firstExisting(std::initializer_list<const char*> paths, bool directory) {
  for (const char* p : paths) {
    // With an error_code the filesystem calls do not throw; a path that cannot be examined counts
    // as absent.
    std::error_code ec;
    if (directory ? std::filesystem::is_directory(p, ec) : std::filesystem::exists(p, ec)) return p;
  }
  return *paths.begin();
}

std::string defaultRelayEnvFile() {
  // A path named by the variable is taken without checking that it exists; only the fallback is
  // probed.
  std::string fromEnv(meshd::frame::trimSpace(meshd::frame::lookupEnv("ORVEK_RELAY_ENV_FILE").value_or("")));
  if (!fromEnv.empty()) return fromEnv;
  std::error_code ec;
  if (std::filesystem::exists("/etc/orvek/relay/relay.env", ec)) return "/etc/orvek/relay/relay.env";
  return ".env";
}

constexpr const char* kMigrateUsage =
    "usage: meshctl db migrate [--env FILE] [--database-url URL] [--schema FILE] [--migrations DIR] "
    "[--allow-destructive] [--skip-destructive]";

}  // namespace

int runDB(int argc, char** argv) {
  // argv[0] is "db".
  if (argc < 2 || std::string_view(argv[1]) != "migrate") usageExit(kMigrateUsage);
  // The defaults must be settled before the flags are registered, because parsing overwrites these
  // same variables.
  std::string envFile = defaultRelayEnvFile();
  std::string databaseURL;
  std::string schema =
      firstExisting({"/usr/share/orvek/relay/sql/schema.pgsql.sql", "sql/schema.pgsql.sql"}, false);
  std::string migrations = firstExisting({"/usr/share/orvek/relay/sql/migrations", "sql/migrations"}, true);
  meshd::frame::Duration timeout = std::chrono::seconds(30);
  bool allowDestructive = false, skipDestructive = false;
  meshd::tools::FlagSet flags("db migrate", &std::cerr);
  flags.Text("env", &envFile, "relay env file");
  flags.Text("database-url", &databaseURL, "PostgreSQL database URL; overrides --env DB settings");
  flags.Text("schema", &schema, "baseline PostgreSQL schema");
  flags.Text("migrations", &migrations, "SQL migrations directory");
  flags.Duration("timeout", &timeout, "migration timeout");
  flags.Switch("allow-destructive", &allowDestructive, "allow migrations marked as destructive");
  flags.Switch("skip-destructive", &skipDestructive, "record and skip migrations marked as destructive");
  // Two arguments are skipped, "db" and "migrate".
  parseFlagsOrExit(flags, argsFrom(argc, argv, 2));

  std::string conn(meshd::frame::trimSpace(databaseURL));
  // With --database-url given, the env file is not loaded at all, so a missing or broken one does
  // not matter.
  if (conn.empty()) {
    auto cfg = meshd::frame::LoadConfig(envFile);
    if (!cfg) fatal("db migrate: " + cfg.error().message());
    if (!cfg->DB.Configured) fatal("db migrate: database is not configured in relay env");
    conn = cfg->DB.ConnString();
  }
  platform::db::MigrationOptions o;
  o.conn_string = conn;
  o.schema_path = schema;
  o.migrations_dir = migrations;
  // The migration runner counts in milliseconds; any finer part of --timeout is cut off, not
  // rounded.
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  o.allow_destructive = allowDestructive;
  o.skip_destructive = skipDestructive;
  o.out = &std::cout;
  o.err = &std::cerr;
  if (auto st = platform::db::runMigrations(o); !st) fatal("db migrate: " + st.error().message());
  // The migrations report on std::cout, so it is emptied first to keep the JSON result after their
  // lines, whichever stream printJSON writes to.
  std::cout.flush();
  printJSON(platform::json::Json::obj({{"migrations", migrations}, {"ok", true}, {"schema", schema}}));
  return 0;
}

}  // namespace meshctl
