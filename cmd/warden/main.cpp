// warden: the node agent beside a relay's meshd. One command per start:
// run (the default), identity, challenge or onboard.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "agent.h"
#include "challenge_files.h"
#include "config.h"
#include "identity.h"
#include "platform/log/log.h"
#include "signer.h"

namespace {

// Serves both as the head of the help text and as the error for an unknown command.
constexpr const char* kUsage = "usage: warden [run|identity|challenge|onboard]";

// Names, defaults and ranges are repeated here by hand, so a change in loadAgentConfig or in the
// config.h constants needs the same change in this text.
constexpr const char* kHelpKeys =
    "\n"
    "commands:\n"
    "  run        keep the challenge proof fresh and send signed heartbeats (the default)\n"
    "  identity   print the node identity as one JSON line\n"
    "  challenge  write the challenge proof from the token file once\n"
    "  onboard    join the node with an owner-signed request and verify its challenge\n"
    "\n"
    "configuration (environment; blank values count as unset):\n"
    "  RELAY_NODE_OWNER_WALLET_ID         required: the owner's 32-character wallet id\n"
    "  RELAY_NODE_BASE_URL                required: the node's public https URL (fallback RELAY_PUBLIC_URL)\n"
    "  RELAY_NODE_BOOTSTRAP_URLS          required: comma-separated https relay URLs (fallback KNOWN_PEERS)\n"
    "  RELAY_NODE_ID                      expected node id (default: not checked)\n"
    "  RELAY_NODE_WALLET_ID               expected node wallet id (default: not checked)\n"
    "  RELAY_NODE_SIGN_PUBKEY             expected public key, unpadded base64url (default: not checked)\n"
    "  RELAY_NODE_PROTOCOL_VERSION        default 3\n"
    "  RELAY_NODE_CRYPTO_PROFILE          default qor-pq-v1\n"
    "  RELAY_NODE_PRIVATE_KEY_FILE        default /etc/orvek/relay/node-signing-key.pem\n"
    "  RELAY_NODE_OWNER_PRIVATE_KEY_FILE  default /etc/orvek/relay/owner-signing-key.pem\n"
    "                                     (with CREDENTIALS_DIRECTORY set: relay-node-key.pem and\n"
    "                                      relay-owner-key.pem in that directory instead)\n"
    "  RELAY_NODE_CHALLENGE_TOKEN_FILE    default /var/lib/orvek/relay/node-challenge-token\n"
    "  RELAY_NODE_CHALLENGE_FILE          default /var/lib/orvek/relay/node-challenge.json\n"
    "  RELAY_NODE_LOCAL_READINESS_URL     default http://127.0.0.1:38982/readyz\n"
    "  RELAY_NODE_HEARTBEAT_INTERVAL      default 60s (10s to 10m)\n"
    "  RELAY_NODE_HTTP_TIMEOUT            default 10s (1s to 1m)\n"
    "  SSL_CERT_FILE                      CA bundle for the relays' certificates (default: the system's)\n";

// Ignores what CLI11 would generate and returns the fixed text, since commands and environment
// keys are not registered with the app.
class wardenFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App*, std::string, CLI::AppFormatMode) const override {
    return std::string(kUsage) + "\n" + kHelpKeys;
  }
};

// Either signal cancels the command's context; the handling ends with the command.
class signalCancel {
 public:
  // The signals are blocked before the thread starts because a new thread inherits its creator's
  // mask. Blocked signals stay pending for sigtimedwait instead of ending the process, and threads
  // started later from this one inherit the block too.
  signalCancel() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    waiter_ = std::jthread([this](std::stop_token own) {
      while (!own.stop_requested()) {
        // Waits 200 ms at a time, so the loop notices a stop request from the destructor within
        // about one tick even when no signal comes.
        timespec tick{0, 200'000'000};
        int sig = sigtimedwait(&set_, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) {
          // After the first signal the thread ends. A later one stays pending until the old mask
          // is restored.
          stop_.request_stop();
          return;
        }
      }
    });
  }
  // Joins the waiter before restoring the mask, so both signals stay blocked here until it is
  // gone. pthread_sigmask acts on the calling thread, so the object must be destroyed on the
  // thread that built it.
  ~signalCancel() {
    waiter_.request_stop();
    waiter_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  std::stop_token token() const { return stop_.get_token(); }

 private:
  sigset_t set_{}, old_{};
  std::stop_source stop_;
  std::jthread waiter_;
};

// Configuration, key and identity checks come before the command is looked at, so they apply to
// "identity" as much as to "run", and an unknown command is reported once they have passed.
platform::Status runCommand(const std::string& command) {
  auto config = warden::loadAgentConfig();
  if (!config) return std::unexpected(config.error());
  // Declared before the context and the agents, so it is destroyed after them and cancellation
  // works for as long as they exist.
  signalCancel signals;
  platform::Context ctx(signals.token());
  warden::opensslMLDSASigner nodeSigner(config->PrivateKeyFile, warden::kSignerCommandTimeout);
  auto identity = warden::deriveNodeIdentity(ctx, nodeSigner, *config);
  if (!identity) return std::unexpected(identity.error());
  if (auto checked = warden::validateConfiguredIdentity(*config, *identity); !checked) return checked;

  if (command == "run") {
    platform::log::info("orvek Relay node agent started",
                        {{"node_id", identity->NodeID}, {"node_wallet_id", identity->WalletID}});
    warden::nodeAgent agent(nodeSigner, *config, *identity);
    agent.run(ctx);
    // Returning from the agent's loop counts as success, so the process exits with 0.
    return {};
  }
  if (command == "identity") {
    std::cout << warden::compactLine(identity->toJSON()) << std::flush;
    return {};
  }
  if (command == "challenge") {
    auto written = warden::writeChallengeProof(ctx, nodeSigner, *config, *identity);
    if (!written) return std::unexpected(written.error());
    return {};
  }
  if (command == "onboard") {
    warden::nodeAgent agent(nodeSigner, *config, *identity);
    // The owner key path is used by this command alone; the others run without that file.
    warden::opensslMLDSASigner ownerSigner(config->OwnerKeyFile, warden::kSignerCommandTimeout);
    return agent.onboard(ctx, ownerSigner, std::cout);
  }
  return platform::fail(platform::ErrorCode::InvalidArgument, kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"", "warden"};
  app.formatter(std::make_shared<wardenFormatter>());
  // Command words are not declared to CLI11, so without this an argument such as "run" would fail
  // the parse.
  app.allow_extras();
  app.prefix_command();  // only --help and -h before a command are flags
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);  // --help and -h print the usage and the keys, exit 0
  }
  // The first argument names the command, whatever it looks like; the rest are ignored.
  const std::string command = argc > 1 ? argv[1] : "run";

  // A failed command is logged and turned into exit code 1.
  auto done = runCommand(command);
  if (!done) {
    platform::log::error("orvek Relay node agent failed", {{"error", done.error()}});
    return 1;
  }
  return 0;
}
