// GET /peer/ping: a node's answer that it is alive, with its build, protocol,
// crypto profile, public key and wallet id; each answer also records a ping for
// the node's own peers row.
#pragma once

#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/frame/handler_table.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/value.h"

namespace meshd::node {

// The node's identity as a ping reports it; any part may be empty.
struct PeerPingIdentity {
  std::string publicKey;
  std::string walletID;
  std::string walletIDSource;  // "settings.wallet_id", "sign_public_key", "pub_key_hash", or an env key
};

struct DerivedWalletID {
  std::string walletID;
  std::string source;  // "sign_public_key" or "pub_key_hash"; empty with the id
};

// Always 200 "alive"; the database work runs under a 300 ms deadline and only
// ever leaves keys out or skips the recording.
void handlePeerPing(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                    frame::Instant start);
// handlePeerPing in the shape of a registry row's handler.
void handlePeerPingRoute(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                         const platform::json::Json& payload, frame::Instant start,
                         const frame::RouteSpec& row);

// settings rows first (when there is a database), then FAUCET_SIGN_PUBLIC_KEY,
// a wallet id derived from the key (stored best-effort when it is the key's
// own wallet id, never its text's hash), then the first valid
// of FAUCET_SENDER_WALLET_ID and DEV_FUND_WALLET_ID.
PeerPingIdentity peerPingSettings(frame::App& app, const platform::Context& ctx);

// The settings rows "public_key" and "wallet_id", trimmed; a wallet id that is
// not a valid id is ignored. Any query or row error (a null value included)
// is returned as the error.
platform::Result<PeerPingIdentity> loadPeerPingSettings(frame::App& app, const platform::Context& ctx);

// The wallet id of an ML-DSA-65 key text ("sign_public_key"); for any other
// text, base-62 of the SHA3-256 of the trimmed text ("pub_key_hash"). Empty
// for a blank text.
DerivedWalletID derivePeerWalletIDFromPublicKey(std::string_view publicKey);

// Stores a valid wallet id derived from a signing key (source
// "sign_public_key"; any other source stores nothing) in settings unless a
// valid one is there, and in the peers rows of this public key whose wallet id
// is blank. Errors are ignored.
void persistPeerWalletIDBestEffort(frame::App& app, const platform::Context& ctx, std::string_view publicKey,
                                   std::string_view walletID, std::string_view source);

// Finds the node's peers row by public key, else by wallet id, and records a
// "peer" ping for it. Errors are ignored.
void recordPeerPingBestEffort(frame::App& app, const platform::Context& ctx, std::string_view publicKey,
                              std::string_view walletID, std::string_view source);

}  // namespace meshd::node
