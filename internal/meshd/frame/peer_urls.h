// Relay base URLs in their one normal form, and the URL escaping it rests on.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace meshd::frame {

// The normal base URL of a relay, always ending in "/", or "" when the text is
// not a usable http or https base URL. A text without "://" gets "https://";
// the host and port stay as written; an empty path, "/peer" and "/peer/ping"
// (any case, trailing slashes ignored) become "/"; query and fragment are
// dropped. "node-a:8443" gives "https://node-a:8443/", "HTTP://node-a/peer/ping?x=1"
// gives "http://node-a/".
std::string normalizeRelayBaseURL(std::string_view raw);

// Query component escaping: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte %XX (upper-case hex).
std::string queryEscape(std::string_view s);

// Escaping of a URL host (with port): letters, digits, "-_.~" and
// "!$&'()*+,;=:[]<>\"" stay, every other byte %XX.
std::string hostEscape(std::string_view s);

// This node's own base URL: the first of RELAY_PUBLIC_URL, APP_URL and
// LOCAL_URL (read at each call) whose value has a normal form; "" when none.
std::string configuredRelayBaseURL();

// The first item of a header that proxies extend with ", ...": the value
// trimmed, cut before its first ",", trimmed again; "" when absent or blank.
std::string firstForwardedHeader(const platform::http::Request& req, std::string_view name);

// The normal base URL the request was addressed to: host from X-Forwarded-Host,
// else the request's host; scheme from X-Forwarded-Proto when it is exactly
// "http" or "https", else that of the connection (always plain HTTP, the
// server has no TLS listener). "" without a host.
std::string requestRelayBaseURL(const platform::http::Request& req);

// The same from the request's own host alone (plain HTTP), never from a
// forwarding header, for where a caller could otherwise name itself.
std::string requestDirectBaseURL(const platform::http::Request& req);

// 32 lower-case hex digits: the first 16 bytes of SHA-256 over the normal form
// of the URL, so every spelling of one base URL gives one id.
std::string stableRelayPeerID(std::string_view baseURL);

// The calling relay of an inter-relay request.
struct RelayPeer {
  std::string id;
  bool found = false;
};

// Proof that the request really comes from the peer it names.
using RelayPeerProof = std::function<bool(const platform::http::Request&, std::string_view peerID)>;

// The peer named by the first non-blank of X-Orvek-Peer-Id, X-Relay-Peer-Id and
// X-Peer-Id (the value as sent, not trimmed). With RELAY_PEER_SIGNATURE_ENFORCE
// "0" (read at each call) the claim is taken as it stands, and a request that
// names no peer is "unsigned-peer". Otherwise the claim counts only when proof
// accepts it; without a proof no peer is found.
RelayPeer relayPeerID(const platform::http::Request& req, const RelayPeerProof& proof = {});

// False only when RELAY_PEER_SIGNATURE_ENFORCE, trimmed, is exactly "0" (read at
// each call): then neither peer requests nor peer votes need a signature.
bool relayPeerSignaturesEnforced();

}  // namespace meshd::frame
