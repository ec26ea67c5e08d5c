// The wallet-ledger primary: the one relay that applies wallet writes, which
// every other relay forwards them to. Resolved anew on every call from the
// environment, the active network configuration, the registry and the known
// peers; this node is named only by its configured base URL, never by what a
// request says its host is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/http/request.h"
#include "platform/json/value.h"

namespace meshd::ledger {

// The primary as resolved; all URLs in their normal form.
struct walletTransferPrimaryRecord {
  std::string LocalURL;    // this node's configured base URL ("" when none)
  std::string PrimaryURL;  // empty when none was found
  std::string PrimarySource;
  std::vector<std::string> PrimaryCandidates;  // the primary alone, or empty
  bool IsLocal = false;
};

// The primary, first match wins: RELAY_WALLET_TRANSFER_PRIMARY_URL,
// RELAY_LEDGER_PRIMARY_URL, WALLET_LEDGER_PRIMARY_URL; the configuration's
// primary keys; its financial validators; else the smallest of the registry's
// relays (or, without a readable registry, of the configuration's relay lists,
// this node and KNOWN_PEERS). While the registry is readable only URLs in it count.
walletTransferPrimaryRecord walletTransferPrimaryState(frame::App& app, const platform::Context& ctx);
// The same rule over the given configuration record (one no longer active).
walletTransferPrimaryRecord walletTransferPrimaryStateIn(frame::App& app, const platform::Context& ctx,
                                                         const platform::json::Json& config);

// Whether every relay of the network finds this same primary: the environment
// or the configuration names it, or it is the first of the configuration's
// financial validators or of the registry's relays (data the chain carries to
// every relay alike), rather than taken from this node's own peer lists.
inline bool walletTransferPrimaryShared(const walletTransferPrimaryRecord& r) {
  return !r.PrimaryURL.empty() && r.PrimarySource != "deterministic_fallback";
}

// [primary] when there is one and it is not this node; else empty.
std::vector<std::string> walletTransferForwardCandidates(frame::App& app, const platform::Context& ctx);

}  // namespace meshd::ledger
