// "Once" over what a wallet signed. A signature may arrive as hex in either
// case, with or without "0x", or as base64url, and ML-DSA signing is
// randomized, so the signature text says nothing about whether a message was
// already used. The signer and the SHA3-256 digest of the signing text do:
// every path that spends or grants on a wallet's signature records that pair
// in the same transaction as its effect, and answers a repeat as the replay
// of the first use.
//
//   signedMessageOf(sender, digest | signing text)   the pair
//   signedMessageSeed(message)                        seed for a default idempotency key or id
//   signedMessageLocksStatement(messages)             transaction-scoped advisory locks, in list order
//   signedMessageUsesStatement(messages)              the recorded first uses (read)
//   signedMessageUsesFromRows(rows)                   seed -> first use
//   recordSignedMessageUsesStatement(uses)            the insert; a second writer of one pair
//                                                     fails on the key (isSignedMessageUseConflict)
//   lookupSignedMessageUses(app, ctx, messages)       the read outside a transaction
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/crypto/digest.h"
#include "platform/db/pipeline.h"
#include "platform/db/rows.h"
#include "platform/error.h"

namespace meshd::wallets {

struct signedMessage {
  std::string Sender;     // the signer's wallet id
  std::string DigestHex;  // lower-case hex SHA3-256 of the signing text

  bool empty() const { return Sender.empty() || DigestHex.empty(); }
};

signedMessage signedMessageOf(std::string_view sender, const platform::crypto::Digest256& digest);
signedMessage signedMessageOfText(std::string_view sender, std::string_view signingText);

// "<sender>|<digest>": the same for every encoding and every signature of the
// message. Also the key of the maps below.
std::string signedMessageSeed(const signedMessage& m);

// What the first use left: the kind of request ("wallet_transfer",
// "budget_open", ...), its idempotency key and its tx hash (or record id).
struct signedMessageUse {
  std::string Kind;
  std::string IdempotencyKey;
  std::string TxHash;
};

platform::db::Statement signedMessageLocksStatement(const std::vector<signedMessage>& messages);
platform::db::Statement signedMessageUsesStatement(const std::vector<signedMessage>& messages);
platform::Result<std::map<std::string, signedMessageUse>> signedMessageUsesFromRows(
    const platform::db::Rows& rows);
platform::db::Statement recordSignedMessageUsesStatement(
    const std::vector<std::pair<signedMessage, signedMessageUse>>& uses);
// A transaction lost the race to record a message it did not see recorded.
bool isSignedMessageUseConflict(const platform::Error& err);

platform::Result<std::map<std::string, signedMessageUse>> lookupSignedMessageUses(
    frame::App& app, const platform::Context& ctx, const std::vector<signedMessage>& messages);
platform::Result<std::optional<signedMessageUse>> lookupSignedMessageUse(frame::App& app,
                                                                         const platform::Context& ctx,
                                                                         const signedMessage& message);

}  // namespace meshd::wallets
