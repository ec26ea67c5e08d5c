// The signing texts of a nonce's two fee legs, the digests a leg may be signed
// over, and the check of all legs of a request in one verification batch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/frame/stage_timings.h"
#include "meshd/nonces/fee_leg_text.h"
#include "meshd/nonces/issue/issue_input.h"
#include "platform/context.h"
#include "platform/crypto/digest.h"

namespace meshd::nonces {

// A purchase is accepted while its microtimestamp is within this of the node's clock.
inline constexpr int64_t kSignatureWindowMicro = 5'000'000;

using Digest = platform::crypto::Digest256;

// "nonce_append_batch", "nonce_append", "storage_write", "nonce_read_batch" or "nonce_read".
std::string walletNonceReadOp(const walletNonceReadBasicInput& in);

// The append detail text: nonce id, blocks, bytes, records when given, memo.
std::string walletNonceAppendDetailedMessageText(std::string_view op, std::string_view receiver,
                                                 std::string_view amount,
                                                 const walletNonceReadBasicInput& in);
Digest walletNonceAppendDetailedMessageHash(std::string_view op, std::string_view receiver,
                                            std::string_view amount, const walletNonceReadBasicInput& in);
// One digest for read and write nonces; seven for append nonces.
std::vector<Digest> walletNonceCandidateMessageHashes(std::string_view receiver, std::string_view amount,
                                                      const walletNonceReadBasicInput& in);

// The distinct payer wallet ids in byte order.
std::vector<std::string> uniqueWalletIDsForRead(const std::vector<walletNonceReadBasicInput>& items);

inline constexpr std::string_view kNonceWalletNotRegistered = "Кошелёк не зарегистрирован в PQ runtime";
inline constexpr std::string_view kNonceServerSignatureInvalid = "Подпись для server_wallet_id неверна.";
inline constexpr std::string_view kNonceRelaySignatureInvalid = "Подпись для relay_wallet_id неверна.";

// Every leg of every item verified in one batch. Items that fail get their
// error in their result slot; the fatal reason (empty when none) ends the
// request. A proven leg gets the once-only key of the first candidate text
// its signature verified over.
std::string checkWalletNonceSignatures(frame::App& app, const platform::Context& ctx,
                                       std::vector<walletNonceReadBasicInput>& items,
                                       std::vector<frame::batchResult>& results,
                                       frame::stageTimings& timings);

}  // namespace meshd::nonces
