// The certifying relay's own signature on a ledger certificate. The votes of a
// certificate are ids anyone can compute, so they prove nothing about who
// certified it; the relay that builds a certificate also signs its certificate
// hash, ledger hash and content with its node key (ML-DSA-65), in two keys
// beside the certificate's own (the certificate hash does not change). A
// receiver takes a certificate only when that signature verifies against the
// registered key of an active financial validator of its own configuration.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "meshd/frame/coercion.h"
#include "meshd/ledger/records.h"
#include "meshd/traffic/mldsa_verify.h"
#include "platform/context.h"
#include "platform/error.h"

namespace meshd::ledger {

inline constexpr std::string_view kCertifierRelayKey = "certifier_relay";
inline constexpr std::string_view kCertifierSignatureKey = "certifier_signature";

// "OrvekLedgerCertificateV1|certifier=<normal base URL>|certificate_hash=<h>|
// ledger_hash=<h>|body_sha3=<canonical hash of the certificate without the
// signature, "event_type" and "replayed">".
platform::Result<std::string> ledgerCertificateSigningText(const Json& certificate);

// Names this node as the certifier and signs the certificate with the node key.
// Without a node key or a base URL the certificate stays unsigned, and peers
// will not take it.
platform::Status signLedgerCertificate(frame::App& app, Json& certificate);

// The certificate's own checks before a receiver takes it: a vote list that is
// not empty, a ledger hash equal to its certificate hash, a certifier among the
// validators given, and the certifier's signature verifying against the key
// the registry holds for it as an active relay. The first failure is the error.
// The registry's active signing keys of certifiers, read once per certifier
// for the certificates of one page instead of once per certificate. Owned by
// the page's apply, which drops it with the page; shared by its check threads.
class ledgerCertifierKeys {
 public:
  platform::Result<std::vector<Bytes>> keysOf(frame::App& app, const platform::Context& ctx,
                                              const std::string& certifier);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Bytes>> read_;  // errors are not kept
};

// The signature checks of the certificate's certifier, one per registered
// key, without its other checks; the failures of verifyLedgerCertificateSigner
// from the missing signature on.
platform::Result<std::vector<traffic::mldsaVerifyItem>> ledgerCertificateSignerChecks(
    frame::App& app, const platform::Context& ctx, const Json& certificate, ledgerCertifierKeys* keys);

platform::Status verifyLedgerCertificateSigner(frame::App& app, const platform::Context& ctx,
                                               const Json& certificate, const frame::TextList& validators,
                                               ledgerCertifierKeys* keys = nullptr);

// "ledger certificate is not signed by a financial validator".
const platform::Error& ledgerCertificateSignerError();

}  // namespace meshd::ledger
