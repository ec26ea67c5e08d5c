// Thin clients of the node's fast-finance, settlement, network, operation,
// wallet and ZK billing routes: word and flag checks, one or two requests,
// the answer printed.
#include <cstdio>
#include <iostream>

#include "client.h"
#include "commands.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/text.h"
#include "output.h"

namespace meshctl {

namespace json = platform::json;
using meshd::frame::queryEscape;
using meshd::frame::trimSpace;
using meshd::tools::FlagSet;

namespace {

// Routes are appended with a leading slash, so slashes at the end of the given URL are dropped to
// avoid a double one in the joined address.
std::string base(const std::string& url) {
  return trimTrailingSlashes(url);
}

}  // namespace

// Earlier values win and blank ones are passed over: {" ", "b7 ", "c"} gives "b7". The result is a
// trimmed copy, so it does not depend on the views passed in; with only blank values it is empty.
std::string firstNonEmptyCLI(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values)
    if (!trimSpace(v).empty()) return std::string(trimSpace(v));
  return "";
}

// The empty test must come first, because both args[0] and args.begin() + 1 rely on at least one
// word. What follows "status" is handed to runRelayGet.
int runShards(const Args& args) {
  if (args.empty() || args[0] != "status") usageExit("usage: meshctl shards status [--url URL]");
  return runRelayGet("shards status", Args(args.begin() + 1, args.end()), "/network/relay/shards/status");
}

// Both words ask for the shard status of the wallet. status prints that answer as it comes, while
// select also fetches the finality policy and prints one object built from both.
int runCommittee(const Args& args) {
  constexpr const char* kUsage =
      "usage: meshctl committee {status|select} --wallet WALLET [--amount QOR] [--url URL]";
  if (args.empty() || (args[0] != "status" && args[0] != "select")) usageExit(kUsage);
  std::string url = defaultRelayURL(), wallet, amount;
  FlagSet flags("committee " + args[0], &std::cerr);
  flags.Text("url", &url, "relay base URL");
  flags.Text("wallet", &wallet, "wallet_id");
  flags.Text("amount", &amount, "QOR amount");
  // Parsing fills url, wallet and amount through the pointers registered above, so none of them
  // may be used to build a request before this line.
  parseFlagsOrExit(flags, Args(args.begin() + 1, args.end()));
  if (trimSpace(wallet).empty()) fatalUsage("--wallet is required", kUsage);
  const std::string shardsURL = base(url) + "/network/relay/shards/status?wallet_id=" + queryEscape(wallet);
  if (args[0] == "status") {
    printBody(httpGet(shardsURL));
    return 0;
  }
  json::Json shards = decodeJSONObject(httpGet(shardsURL));
  std::string policyURL = base(url) + "/network/finality-policy?wallet_id=" + queryEscape(wallet);
  // The amount is optional and joins with "&" because wallet_id has already opened the query.
  if (!trimSpace(amount).empty()) policyURL += "&amount=" + queryEscape(amount);
  json::Json policy = decodeJSONObject(httpGet(policyURL));
  // Shard and committee members come from the first answer and finality from the second. Two are
  // renamed on the way: wallet_shard is printed as shard, and policy as finality.
  printJSON(json::Json::obj({{"ok", true},
                             {"wallet_id", std::string(trimSpace(wallet))},
                             {"shard", memberOrNull(shards, "wallet_shard")},
                             {"committee", memberOrNull(shards, "committee")},
                             {"committee_threshold", memberOrNull(shards, "committee_threshold")},
                             {"finality", memberOrNull(policy, "policy")}}));
  return 0;
}

// The word picks the route and the wallet is the only parameter, required for all three words.
int runBudget(const Args& args) {
  constexpr const char* kUsage = "usage: meshctl budget {status|leases|tickets} --wallet WALLET [--url URL]";
  // The word comes first: "budget --wallet W" names no sub-command.
  if (args.empty() || (args[0] != "status" && args[0] != "leases" && args[0] != "tickets")) usageExit(kUsage);
  std::string url = defaultRelayURL(), wallet;
  FlagSet flags("budget " + args[0], &std::cerr);
  flags.Text("url", &url, "relay base URL");
  flags.Text("wallet", &wallet, "wallet_id");
  parseFlagsOrExit(flags, Args(args.begin() + 1, args.end()));
  if (trimSpace(wallet).empty()) fatalUsage("--wallet is required", kUsage);
  // status goes to the relay's budget route; leases and tickets share the wallet session route, so
  // those two send the same request.
  const std::string path = args[0] == "status" ? "/network/relay/budget/status?wallet_id="
                                               : "/wallet/session/budget/status?wallet_id=";
  printBody(httpGet(base(url) + path + queryEscape(wallet)));
  return 0;
}

// Without --block the request carries no query at all; with it, the answer is asked for one
// block_id.
int runDataAvailability(const Args& args) {
  if (args.empty() || args[0] != "status")
    usageExit("usage: meshctl data-availability status [--block BLOCK] [--url URL]");
  std::string url = defaultRelayURL(), block;
  FlagSet flags("data-availability status", &std::cerr);
  flags.Text("url", &url, "relay base URL");
  flags.Text("block", &block, "block_id");
  parseFlagsOrExit(flags, Args(args.begin() + 1, args.end()));
  std::string target = base(url) + "/network/relay/data-availability/status";
  if (!trimSpace(block).empty()) target += "?block_id=" + queryEscape(block);
  printBody(httpGet(target));
  return 0;
}

// Words are matched by position before flags are parsed, and each branch drops the words it used:
// one for config or membership, two for "config history" and "policy finality".
int runNetwork(const Args& args) {
  constexpr const char* kUsage =
      "usage: meshctl network {config [history]|membership|policy finality} [--url URL]";
  if (args.empty()) usageExit(kUsage);
  if (args[0] == "config") {
    // The size is tested before args[1] is read, since plain "config" has no second word. history
    // counts only directly after config.
    if (args.size() > 1 && args[1] == "history")
      return runRelayGet("network config history", Args(args.begin() + 2, args.end()),
                         "/network/config/history");
    return runRelayGet("network config", Args(args.begin() + 1, args.end()), "/network/config");
  }
  if (args[0] == "membership")
    return runRelayGet("network membership", Args(args.begin() + 1, args.end()), "/network/membership");
  if (args[0] == "policy" && args.size() > 1 && args[1] == "finality") {
    std::string url = defaultRelayURL(), wallet, amount;
    FlagSet flags("network policy finality", &std::cerr);
    flags.Text("url", &url, "relay base URL");
    flags.Text("wallet", &wallet, "wallet_id");
    flags.Text("amount", &amount, "QOR amount");
    parseFlagsOrExit(flags, Args(args.begin() + 2, args.end()));
    // Both parameters are optional, so the query is built without its question mark. An amount of
    // 5 and wallet w1 give "amount=5&wallet_id=w1", wallet alone gives "wallet_id=w1", and neither
    // leaves the route bare.
    std::string query;
    if (!trimSpace(amount).empty()) query += "amount=" + queryEscape(trimSpace(amount));
    // The separator is made a std::string first, because two plain character pointers cannot be
    // joined with +.
    if (!trimSpace(wallet).empty())
      query += std::string(query.empty() ? "" : "&") + "wallet_id=" + queryEscape(trimSpace(wallet));
    printBody(httpGet(base(url) + "/network/finality-policy" + (query.empty() ? "" : "?" + query)));
    return 0;
  }
  // Reached for unknown words and for policy without finality. No return follows, so the function
  // relies on usageExit not coming back.
  usageExit(kUsage);
}

// The id is taken by position right after status, so flags start at the third word. The size test
// covers both args[1] and args.begin() + 2.
int runOperation(const Args& args) {
  if (args.size() < 2 || args[0] != "status")
    usageExit("usage: meshctl operation status OPERATION_ID [--url URL]");
  std::string url = defaultRelayURL();
  FlagSet flags("operation status", &std::cerr);
  flags.Text("url", &url, "relay base URL");
  parseFlagsOrExit(flags, Args(args.begin() + 2, args.end()));
  // The id becomes part of the path here, hence pathEscape where ids in a query go through
  // queryEscape.
  printBody(httpGet(base(url) + "/wallet/operation/" + pathEscape(args[1])));
  return 0;
}

// Same shape as runOperation, with the wallet id required directly after the word, but sent as a
// query parameter.
int runWallet(const Args& args) {
  if (args.size() < 2 || args[0] != "spendable")
    usageExit("usage: meshctl wallet spendable WALLET_ID [--url URL]");
  std::string url = defaultRelayURL();
  FlagSet flags("wallet spendable", &std::cerr);
  flags.Text("url", &url, "relay base URL");
  parseFlagsOrExit(flags, Args(args.begin() + 2, args.end()));
  printBody(httpGet(base(url) + "/wallet/spendable-balance?wallet_id=" + queryEscape(args[1])));
  return 0;
}

int runSettlement(const Args& args) {
  constexpr const char* kUsage = "usage: meshctl settlement {status|batches|verify|replay}";
  if (args.empty()) usageExit(kUsage);
  // Safe only after the empty test above. It holds the words after the sub-command and may itself
  // be empty.
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "status") return runRelayGet("settlement status", rest, "/network/relay/settlement/status");
  if (args[0] == "batches")
    return runRelayGet("settlement batches", rest, "/network/relay/settlement/batches");
  if (args[0] == "verify") {
    std::string url = defaultRelayURL(), height, batch, hash;
    FlagSet flags("settlement verify", &std::cerr);
    flags.Text("url", &url, "relay base URL");
    flags.Text("height", &height, "settlement batch height");
    flags.Text("batch", &batch, "settlement batch id");
    flags.Text("hash", &hash, "settlement hash");
    parseFlagsOrExit(flags, rest);
    // Height, batch and hash all fill the same place in the certificate route, so just one is
    // sent. With --batch B and --hash H the batch is used and the hash is ignored.
    std::string id = firstNonEmptyCLI({height, batch, hash});
    if (id.empty())
      fatalUsage("--height, --batch or --hash is required",
                 "usage: meshctl settlement verify --height HEIGHT|--batch ID|--hash HASH [--url URL]");
    printBody(httpGet(base(url) + "/network/relay/settlement/certificate/" + pathEscape(id)));
    return 0;
  }
  if (args[0] == "replay") {
    // The peer id comes from --peer-id if given, else from RELAY_PEER_ID, else it is "meshctl".
    std::string url = defaultRelayURL(), height, batch, peerID = envDefault("RELAY_PEER_ID", "meshctl");
    bool dryRun = false;
    FlagSet flags("settlement replay", &std::cerr);
    flags.Text("url", &url, "relay base URL");
    flags.Text("height", &height, "settlement batch height");
    flags.Text("batch", &batch, "settlement batch id");
    flags.Switch("dry-run", &dryRun, "required dry-run mode");
    flags.Text("peer-id", &peerID, "peer id header");
    parseFlagsOrExit(flags, rest);
    // This command targets the apply route, so it stops before any request unless --dry-run was
    // given. The dry-run mark is then sent twice, in the body and in the query.
    if (!dryRun) fatal("settlement replay requires --dry-run");
    json::Json body = json::Json::obj({{"dry_run", true}});
    // Height and batch are sent only when not blank, and the height goes out as a JSON string, not
    // a number. With neither, the body holds dry_run alone.
    if (!trimSpace(height).empty()) body["batch_height"] = std::string(trimSpace(height));
    if (!trimSpace(batch).empty()) body["batch_id"] = std::string(trimSpace(batch));
    printBody(httpPostJSON(base(url) + "/network/relay/settlement/apply?dry_run=1", body, peerID));
    return 0;
  }
  usageExit(kUsage);
}

// The flags shared by all words are registered once, then each branch adds its own and parses.
// Parsing has to stay inside the branches, because a flag must be registered before the command
// line is read.
int runZK(const Args& args) {
  constexpr const char* kUsage = "usage: meshctl zk billing {dry-run|run-due|rebuild-balances} [--url URL]";
  if (args.size() < 2 || args[0] != "billing") usageExit(kUsage);
  const std::string& word = args[1];
  const Args rest(args.begin() + 2, args.end());
  std::string url = defaultRelayURL(), peerID = envDefault("RELAY_PEER_ID", "meshctl");
  FlagSet flags("zk billing " + word, &std::cerr);
  flags.Text("url", &url, "relay base URL");
  flags.Text("peer-id", &peerID, "peer id header");
  if (word == "dry-run") {
    std::string day, from, to;
    bool allowIncomplete = false;
    flags.Text("day", &day, "UTC billing day YYYY-MM-DD");
    flags.Text("from", &from, "first UTC billing day YYYY-MM-DD");
    flags.Text("to", &to, "last UTC billing day YYYY-MM-DD");
    flags.Switch("allow-incomplete", &allowIncomplete, "allow current incomplete UTC day with warning");
    parseFlagsOrExit(flags, rest);
    // Starts as an empty object and takes only what the user gave, so with no flags the body is {}
    // and the choice of days is left to the node.
    json::Json body = json::Json::object();
    if (!trimSpace(day).empty()) body["day"] = std::string(trimSpace(day));
    if (!trimSpace(from).empty()) body["from"] = std::string(trimSpace(from));
    if (!trimSpace(to).empty()) body["to"] = std::string(trimSpace(to));
    // Sent only when switched on; otherwise the member is absent, not false.
    if (allowIncomplete) body["allow_incomplete"] = true;
    printBody(httpPostJSON(base(url) + "/network/storage-lease/zk-billing/dry-run", body, peerID));
    return 0;
  }
  if (word == "run-due") {
    bool dryRun = false;
    flags.Switch("dry-run", &dryRun, "force dry-run mode");
    parseFlagsOrExit(flags, rest);
    // Unlike the dry-run word, this one sends dry_run every time. A bare run-due posts false, so
    // asking for a trial run takes the --dry-run switch.
    printBody(httpPostJSON(base(url) + "/network/storage-lease/zk-billing/run-due",
                           json::Json::obj({{"dry_run", dryRun}}), peerID));
    return 0;
  }
  if (word == "rebuild-balances") {
    parseFlagsOrExit(flags, rest);
    // Takes no options beyond the shared ones and posts an empty object.
    printBody(httpPostJSON(base(url) + "/network/storage-lease/zk-billing/rebuild-balances",
                           json::Json::object(), peerID));
    return 0;
  }
  usageExit(kUsage);
}

}  // namespace meshctl
