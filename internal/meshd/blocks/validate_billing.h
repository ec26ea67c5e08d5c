// The billing a block validate charges: stored with the nonce at commit or
// sent with the validate. Its two fee legs are signed by the payer; each
// signed leg is charged at most once, whatever billing nonce id it comes
// under and whether it paid for a nonce purchase instead (the once-only keys
// of nonces/fee_leg_once.h, over the texts the legs are signed over). Charged
// directly as fee rows, or through the certified apply engine when production
// finality is required.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "meshd/blocks/block_billing.h"
#include "meshd/frame/app.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/wallets/signing_records.h"
#include "platform/context.h"
#include "platform/db/tx.h"

namespace meshd::blocks {

struct blockValidateBilling {
  std::string BillingNonceID;
  std::string BlockID;
  blockCommitBilling Order;
  bool FromStored = false;
  bool AlreadyMarked = false;
  // Inline, and its signatures older than the issue window: taken only as
  // the resend of a billing that was charged already.
  bool Stale = false;
};

// Any of the commit's billing keys or billing_nonce_id with a non-blank loose text.
bool blockValidateHasBillingSignal(const Json& item);

struct parsedValidateBilling {
  std::optional<blockValidateBilling> Billing;
  std::string Message;
};
// An inline billing; its signatures must be fresh (the issue window), else
// it is marked Stale.
parsedValidateBilling parseBlockValidateBilling(const Json& item);
// Whether a certified charge of this billing (its legs under its billing
// nonce id) committed already: a resend of it is answered, whatever its age.
platform::Result<bool> blockValidateBillingCharged(frame::App& app, const platform::Context& ctx,
                                                   const blockValidateBilling& billing);

// "nonce_read", "nonce_read_batch" (2 blocks or more) or "storage_write".
std::string blockValidateBillingOp(const blockCommitBilling& order);

// The two leg checks (server, relay) against the payer's key, or the item
// error text.
struct billingChecks {
  std::vector<traffic::mldsaVerifyItem> Items;
  std::string Error;
};
billingChecks blockValidateBillingChecks(const blockValidateBilling& billing,
                                         const wallets::walletSigningRecords& payers);

// The decoded signature text, else the trimmed text's own bytes.
traffic::Bytes blockValidateBillingSignatureBytes(std::string_view signature);
// The once-only keys of the two legs' signed texts, server leg first.
std::vector<std::string> blockValidateChargeKeys(const blockValidateBilling& billing);

struct billingCharge {
  Json Meta;
  std::string UserError;  // a block error text; nothing was charged
};
// Inside the consume transaction; an error fails the whole attempt. Once a
// certified movement has committed, what follows runs under *grace (set
// then, with a deadline of `graceFor` of its own when it is not set yet), so
// that the request's deadline does not lose a charge that was made.
platform::Result<billingCharge> chargeBlockValidateBillingTx(
    frame::App& app, const platform::Context& ctx, platform::db::Tx& tx, const blockValidateBilling& billing,
    std::optional<platform::Context>* grace = nullptr, std::chrono::nanoseconds graceFor = {});

// The engine's failures that are the item's: the block error text, or empty.
std::string blockValidateCertifiedBillingUserError(const platform::Error& err);

}  // namespace meshd::blocks
