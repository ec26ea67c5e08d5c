// A signature by a wallet's registered key: the ML-DSA-65 signature (transport
// text) over the SHA3-256 digest of a message, checked through the lattix pool
// against the wallet's signing record. Every route that acts on a wallet's
// word checks it here and maps the outcome to its own answer.
#pragma once

#include <string_view>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/crypto/digest.h"
#include "platform/error.h"

namespace meshd::wallets {

enum class walletSignatureCheck {
  Valid,
  LookupFailed,          // the signing record could not be read (Error is set)
  KeyMissing,            // no record, or one that is not usable
  KeyInvalid,            // the stored key does not decode to an ML-DSA-65 public key
  SignatureUndecodable,  // the signature text is neither hex nor base64url
  VerifierFailed,        // lattix could not decide (Error is set)
  SignatureInvalid,
};

struct walletSignatureOutcome {
  walletSignatureCheck Check = walletSignatureCheck::SignatureInvalid;
  platform::Error Error;              // for LookupFailed and VerifierFailed
  platform::crypto::Bytes Signature;  // the decoded signature, once it decoded
  bool valid() const { return Check == walletSignatureCheck::Valid; }
};

// The checks before the verification, in their order: record, key, signature
// text. Outcome is Valid when they all passed, with Outcome.Signature and
// PublicKey the decoded signature and key; else it is the refusal.
struct walletSignatureInputs {
  walletSignatureOutcome Outcome;
  platform::crypto::Bytes PublicKey;
};
walletSignatureInputs walletKeySignatureInputs(frame::App& app, const platform::Context& ctx,
                                               std::string_view walletID, std::string_view signature);
// The verification of the digest with inputs that passed: Valid (with the
// decoded signature), VerifierFailed or SignatureInvalid.
walletSignatureOutcome verifyWalletKeySignatureInputs(frame::App& app, const platform::Context& ctx,
                                                      const platform::crypto::Digest256& digest,
                                                      walletSignatureInputs inputs);

// The checks in their order: record, key, signature text, verification of
// SHA3-256(message) (or of the given 32-byte digest).
walletSignatureOutcome verifyWalletKeySignature(frame::App& app, const platform::Context& ctx,
                                                std::string_view walletID, std::string_view message,
                                                std::string_view signature);
walletSignatureOutcome verifyWalletKeySignatureOfDigest(frame::App& app, const platform::Context& ctx,
                                                        std::string_view walletID,
                                                        const platform::crypto::Digest256& digest,
                                                        std::string_view signature);

}  // namespace meshd::wallets
