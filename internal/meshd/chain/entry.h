// The system chain entry: its kinds and statuses, how it is sealed (payload
// hash, entry hash, entry id), its canonical order and its JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::chain {

using Json = platform::json::Json;
using SystemChainEntryType = std::string;
using SystemChainEntryStatus = std::string;

// The 22 kinds, in the order of the validation table.
inline constexpr std::array<std::string_view, 22> kSystemChainEntryTypes = {
    "NETWORK_GENESIS",
    "SETTINGS_UPDATE",
    "SETTINGS_SNAPSHOT",
    "VOTE_OPENED",
    "VOTE_CAST",
    "VOTE_FINALIZED",
    "NODE_JOIN_REQUEST",
    "NODE_APPROVED",
    "NODE_STATUS_CHANGED",
    "SERVICE_JOIN_REQUEST",
    "SERVICE_APPROVED",
    "SERVICE_STATUS_CHANGED",
    "TOKEN_MINT",
    "TOKEN_SUPPLY_CHECKPOINT",
    "BLOCKLIST_ADD",
    "QUARANTINE_ADD",
    "DELETE_TOMBSTONE",
    "DELETE_ATTESTATION",
    "UPTIME_EPOCH",
    "EMERGENCY_ACTION",
    "EMERGENCY_RATIFICATION",
    "LEGACY_IMPORT_PROOF",
};

inline constexpr std::array<std::string_view, 6> kSystemChainEntryStatuses = {
    "active", "applied", "deleted", "pending", "rejected", "superseded",
};

// Exact, case-sensitive matches; nothing is trimmed.
bool isSystemChainEntryType(std::string_view kind);
bool isSystemChainEntryStatus(std::string_view status);

// A double-quoted text with backslash escapes, so that odd input stays
// visible in error texts.
std::string quoteText(std::string_view s);

// "unsupported system chain entry_type \"...\"" with the kind quoted and escaped.
std::string unsupportedEntryTypeMessage(std::string_view kind);

struct SystemChainEntry {
  std::string EntryID;
  std::string ChainID;
  SystemChainEntryType EntryType;
  int64_t Revision = 0;
  Json Payload = Json::object();
  std::string PayloadHash;
  std::optional<std::string> PrevEntryHash;
  std::string EntryHash;
  int64_t CreatedAt = 0;
  std::optional<int64_t> EffectiveFrom;
  std::optional<std::string> SignerWalletID;
  std::optional<std::string> Signature;
  SystemChainEntryStatus Status;

  // The API form: "entry_id", "chain_id", "entry_type", "revision", "payload",
  // "payload_hash", "prev_entry_hash", "entry_hash", "created_at",
  // "effective_from", "signer_wallet_id", "signature", "status"; absent
  // optionals are left out.
  Json MarshalJSON() const;
};

struct SystemChainEntryDraft {
  std::string ChainID;
  SystemChainEntryType EntryType;
  int64_t Revision = 0;                      // set by the store when appended
  Json Payload;                              // null = none
  std::optional<std::string> PrevEntryHash;  // set by the store when appended
  int64_t CreatedAt = 0;
  std::optional<int64_t> EffectiveFrom;
  std::optional<std::string> SignerWalletID;
  std::optional<std::string> Signature;
  SystemChainEntryStatus Status;
};

// Seals an entry. Pure. Fails with "system chain entry requires chain_id",
// the unsupported-kind message, "system chain entry revision must be positive",
// "system chain entry payload must be an object" (a payload that is neither
// null nor a dictionary) or the canonical encoding error of the payload.
platform::Result<SystemChainEntry> BuildSystemChainEntry(
    std::string_view chainID, std::string_view kind, int64_t revision, const Json& payload,
    const std::optional<std::string>& prevEntryHash, int64_t createdAt, std::optional<int64_t> effectiveFrom,
    const std::optional<std::string>& signerWalletID, const std::optional<std::string>& signature,
    std::string_view status);

// Kind with "_" as "-" in lower case, "-", the revision zero-padded to 12
// digits, "-", the first 16 characters of the entry hash.
std::string systemChainEntryID(std::string_view kind, int64_t revision, std::string_view entryHash);

// Stable: revision ascending, then entry id bytewise.
void sortSystemChainEntries(std::vector<SystemChainEntry>& entries);

// The stored payload text as a dictionary with exact number texts; an empty
// text or null gives an empty dictionary, any other non-object fails.
platform::Result<Json> decodeSystemChainPayload(std::string_view text);

}  // namespace meshd::chain
