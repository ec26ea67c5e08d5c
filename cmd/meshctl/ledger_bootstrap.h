// The ledger bootstrap plan and certificate, built from what the relays
// already agree on: the per-relay checksums of the five financial tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"

namespace meshctl {

struct LedgerBootstrapDomainPeer {
  std::string peerID;
  std::string baseURL;
  int64_t rowCount = 0;
  std::string dataHash;
};

struct LedgerBootstrapDomain {
  std::string name;
  std::string status;
  int64_t rowCount = 0;
  std::string dataHash;
  bool hasPeers = false;  // a domain without peers is written with "peers": null
  std::vector<LedgerBootstrapDomainPeer> peers;
};

// The text form of a decoded value: "" for absent or null, a text trimmed,
// anything else its printed form.
std::string bootstrapString(const platform::json::Json* v);
// A number truncated toward zero; anything else its text scanned for a
// leading (signed) whole number; 0 when none.
int64_t bootstrapInt64FromAny(const platform::json::Json* v);
// Trimmed; empty stays empty; else every trailing "/" removed and one appended.
std::string normalizeCLIBaseURL(std::string_view s);

// The required domains of the sync status document's checksums, each with its
// peers ordered by peer id, the list ordered by name.
std::vector<LedgerBootstrapDomain> ledgerBootstrapDomains(const platform::json::Json& syncStatus);
// Domains as the plan (and the packet) writes them.
platform::json::Json ledgerBootstrapDomainsJSON(const std::vector<LedgerBootstrapDomain>& domains);
// The packet's domains read back into the typed form, in the plan's order.
std::vector<LedgerBootstrapDomain> ledgerBootstrapDomainsFromJSON(const platform::json::Json& domains);
// Lower-case hex SHA-256 of the compact JSON of the domain list.
std::string ledgerBootstrapStateHash(const std::vector<LedgerBootstrapDomain>& domains);
// Base URL to the SHA-256 of that relay's sorted {domain, row_count, data_hash} rows.
platform::json::Json ledgerBootstrapRelayHashes(const std::vector<LedgerBootstrapDomain>& domains);

platform::json::Json buildLedgerBootstrapPlan(std::string_view sourceBaseURL,
                                              const platform::json::Json& syncStatus);
platform::json::Json ledgerBootstrapCertificate(const platform::json::Json& packet);

// The packet checks of bootstrap-apply: the failure text, or "" when the
// packet may be turned into a certificate.
std::string checkLedgerBootstrapPacket(const platform::json::Json& packet);

}  // namespace meshctl
