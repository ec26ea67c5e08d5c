// Proof of control of a wallet for the budget routes that spend from it (open,
// close, ticket use): an ML-DSA-65 signature by the wallet's registered key
// over a text naming the route, the wallet, the lease or ticket, the operation
// and a time within 5 seconds of this node's clock.
//
//   QORv3|op=<op>|wallet=<wallet id>|<lease_id|ticket_id>=<id>|operation_id=<id>
//        [|amount_units=<units>|receiver=<wallet id>]   (open only)
//        |microtimestamputc=<Unix microseconds>
//
// The signed message is the SHA3-256 digest of the text, as for transfers.
// A delegate signs the same text followed by "|delegate_pubkey=<key as sent>"
// with its own key, and is accepted only under the wallet's newest active
// transfer rule for that key: the open's receiver within the rule's scope and
// its amount within the rule's limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/frame/app.h"
#include "meshd/wallets/signed_message_once.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::wallets {

inline constexpr std::string_view kBudgetOpOpen = "budget_open";
inline constexpr std::string_view kBudgetOpClose = "budget_close";
inline constexpr std::string_view kBudgetOpTicketUse = "budget_ticket_use";

// Largest distance between the signed time and this node's clock.
inline constexpr int64_t kBudgetSignatureWindowMicros = 5'000'000;

struct walletBudgetClaim {
  std::string_view Op{};
  std::string_view WalletID{};
  std::string_view IDKey{};  // "lease_id" or "ticket_id"
  std::string_view ID{};
  std::string_view OperationID{};
  bool WithAmount = false;  // the open names its amount and receiver
  std::string_view AmountUnits{};
  std::string_view Receiver{};
  int64_t Microtimestamp = 0;
};

std::string walletBudgetSigningText(const walletBudgetClaim& claim);

// A refused proof: the ledger error answer's status, code and message.
struct walletBudgetAuthRefusal {
  int Status = 403;
  std::string Code;
  std::string Message;
};

// Who signed an accepted request: the wallet itself (RuleID 0), or a delegate
// under the rule of that id.
struct walletBudgetSigner {
  int64_t RuleID = 0;
  std::string DelegatePubkey;
  signedMessage Message;  // the wallet and the digest of the text that was signed
};

// The signature, time and key of the payload ("signature", "microtimestamputc",
// "delegate_pubkey") checked against the claim (whose Microtimestamp is taken
// from the payload); nothing when the wallet, or a delegate its rule admits, signed it.
std::optional<walletBudgetAuthRefusal> verifyWalletBudgetSignature(
    frame::App& app, const platform::Context& ctx, walletBudgetClaim claim,
    const platform::json::Json& payload, int64_t nowMicros, walletBudgetSigner* signer = nullptr);

int64_t unixMicrosNow();

}  // namespace meshd::wallets
