// A signed fee leg moves money once: its once-only key is the payer and the
// digest of the leg's signing text, whatever encoding of the signature came
// and however often the same text was signed again. Nonce purchases and block
// billings share the key, so one signed leg pays for one of them only. Legs
// charged outside the certified engine keep their record in
// wallet_fee_leg_once; certified legs use the key as their ledger idempotency
// key, so the record commits with the money rows either way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meshd/nonces/fee_leg_text.h"
#include "platform/context.h"
#include "platform/crypto/digest.h"
#include "platform/db/tx.h"
#include "platform/error.h"

namespace meshd::nonces {

inline constexpr std::string_view kFeeLegUseNonce = "nonce";
inline constexpr std::string_view kFeeLegUseBlockBilling = "block_billing";


struct feeLegOnce {
  std::string Key;
  std::string Use;          // kFeeLegUseNonce or kFeeLegUseBlockBilling
  std::string ReferenceID;  // the nonce id or the billing nonce id
  std::string TxHashHex;
  bool Ledger = false;  // a certified movement's idempotency key
};
// The records of the keys, from both stores.
platform::Result<std::vector<feeLegOnce>> lookupFeeLegOnceTx(const platform::Context& ctx,
                                                             platform::db::Tx& tx,
                                                             const std::vector<std::string>& keys);

struct feeLegOnceRow {
  std::string Key;
  std::string Leg;
  std::string TxHashHex;  // may be empty
};
// Inserts the rows that are new; the number inserted.
platform::Result<int64_t> recordFeeLegOnceTx(const platform::Context& ctx, platform::db::Tx& tx,
                                             std::string_view payer, std::string_view use,
                                             std::string_view referenceID,
                                             const std::vector<feeLegOnceRow>& rows);

// What the records say of a new use of the legs: none used, all used by one
// earlier nonce purchase (its id), or used otherwise.
struct feeLegOnceVerdict {
  bool Used = false;
  std::string NonceID;  // set when every key was used by this one nonce
  std::vector<feeLegOnce> Records;
};
feeLegOnceVerdict feeLegOnceJudge(const std::vector<std::string>& keys, std::vector<feeLegOnce> records);

}  // namespace meshd::nonces
