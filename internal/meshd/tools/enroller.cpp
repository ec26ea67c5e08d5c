// enroller's entry: the command dispatch and the storage-node command line.
#include "meshd/tools/enroller.h"

#include <fmt/format.h>

#include "meshd/frame/private_file.h"
#include "meshd/frame/text.h"
#include "meshd/node/new_app.h"
#include "meshd/tools/cli_flags.h"
#include "meshd/tools/cli_report.h"

namespace meshd::tools {

using platform::json::Json;

namespace {

// A password file's text without the line break that ends it.
std::string passwordFileText(std::string text) {
  // The order matters: "pw\r\n" loses first the line feed and then the carriage return, giving
  // "pw". At most one of each is dropped, so "pw\n\n" keeps one line feed, and spaces stay part of
  // the password.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Problems with the flags or the password file go to err as text with status 2. From the
// configuration load onwards a failure is a JSON object on out with status 1, so a caller can
// parse out in both the success and the failure case.
int runStorageNodeBootstrapCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  StorageNodeBootstrapOptions o;
  FlagSet flags("storage-node", nullptr);
  flags.Text("env", &o.EnvPath, "optional relay env file");
  flags.Text("db-host", &o.DBHost, "PostgreSQL host");
  flags.Integer("db-port", &o.DBPort, "PostgreSQL port");
  flags.Text("db-name", &o.DBName, "PostgreSQL database");
  flags.Text("db-user", &o.DBUser, "PostgreSQL user");
  flags.Text("db-pass", &o.DBPass, "PostgreSQL password");
  flags.Text("db-pass-file", &o.DBPassFile, "file holding the PostgreSQL password");
  flags.Text("db-sslmode", &o.DBSSLMode, "PostgreSQL sslmode");
  flags.Text("db-schema", &o.DBSchema, "PostgreSQL search_path schema");
  flags.Text("node-id", &o.NodeID, "storage node id; defaults to storage:<node-wallet-id>");
  flags.Text("owner-wallet-id", &o.OwnerWalletID, "storage owner wallet_id");
  flags.Text("node-wallet-id", &o.NodeWalletID, "storage node wallet_id");
  flags.Text("sign-pubkey", &o.SignPubkey, "storage node ML-DSA public key");
  flags.Text("base-url", &o.BaseURL, "storage node HTTPS base URL");
  flags.Text("protocol-version", &o.Protocol, "storage protocol version");
  flags.Text("crypto-profile", &o.CryptoProfile, "storage crypto profile");
  flags.Text("reason", &o.Reason, "operator bootstrap reason");
  flags.Text("join-fee-status", &o.JoinFeeStatus, "join fee status");
  flags.Switch("dry-run", &o.DryRun, "validate and print planned record without writing");
  flags.Switch("allow-existing", &o.AllowExisting, "treat existing active node as idempotent");
  if (auto st = flags.Parse(args); !st) {
    err << st.error().message() << "\n";
    return 2;
  }
  if (!o.DBPass.empty() && !o.DBPassFile.empty()) {
    err << "--db-pass and --db-pass-file cannot be combined\n";
    return 2;
  }
  if (!o.DBPass.empty()) {
    err << "warning: --db-pass shows the database password to every user of this host in the process table;"
           " use DB_PASS, the env file or --db-pass-file\n";
  }
  // The file's text lands in DBPass, so the override step below has one field to read whichever
  // flag was used. This has to stay ahead of applyStorageBootstrapDBOverrides, or the file would
  // have no effect.
  if (const std::string path(frame::trimSpace(o.DBPassFile)); !path.empty()) {
    auto text = frame::readFileText(path);
    if (!text) {
      err << "read database password file: " << text.error().message() << "\n";
      return 2;
    }
    o.DBPass = passwordFileText(std::move(*text));
  }
  auto fail = [&](const std::string& text) {
    writeCLIJSON(out, Json::obj({{"ok", false}, {"error", text}}));
    return 1;
  };
  auto cfg = frame::LoadConfig(std::string(frame::trimSpace(o.EnvPath)));
  if (!cfg) return fail(cfg.error().message());
  // Runs before the Configured check because the flags may supply the host, name or user that the
  // environment lacks.
  applyStorageBootstrapDBOverrides(*cfg, o);
  if (!cfg->DB.Configured)
    return fail(
        "DB config is incomplete for storage node bootstrap; DB_HOST, DB_NAME and DB_USER are required");
  // No stop is ever requested through this source; it only supplies the token that NewApp takes.
  std::stop_source never;
  auto app = node::NewApp(never.get_token(), std::move(*cfg));
  if (!app) return fail(app.error().message());
  // Declared after app, so it is destroyed first and Close runs while the App still exists. It
  // covers the failure return below as well as success.
  struct Closer {
    frame::App& app;
    ~Closer() { app.Close(); }
  } closer{**app};
  auto result = BootstrapStorageNode(platform::Context(), app->get(), o);
  if (!result) return fail(result.error().message());
  writeCLIJSON(out, Json::obj({{"ok", true}, {"result", result->toJSON()}}));
  return 0;
}

}  // namespace

// The empty check comes first because both args[0] and args.begin() + 1 need at least one
// argument. Asking for help prints the usage to err and returns 2, the same as giving no target.
// The target name is removed before the rest goes to the chosen command, so its flag parser sees
// flags only.
int RunEnrollerCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    err << kEnrollerUsage << "\n";
    return 2;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "relay-config-membership") return runRelayConfigMembershipBootstrapCLI(rest, out);
  if (args[0] != "storage-node") {
    err << "unknown bootstrap target: " << args[0] << "\n";
    return 2;
  }
  return runStorageNodeBootstrapCLI(rest, out, err);
}

}  // namespace meshd::tools
