/*
 * Builds, signs and checks the certifier signature of a ledger certificate. Signing and checking
 * both go through one signing text, so the two sides agree only while that text is built
 * identically on each. Signing writes the certifier first, then derives the text, then stores the
 * hex signature. Checking runs the plain field tests before it reads registry keys and verifies
 * one signature against each of them. A key cache shared between threads can stand in for the
 * repeated registry reads.
 */
#include "meshd/ledger/certificate_signature.h"

#include <fmt/format.h>
#include <algorithm>

#include "meshd/frame/canonical.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/traffic/outbound/node_key.h"
#include "meshd/traffic/peer_proof.h"

namespace meshd::ledger {

namespace {

using frame::member;

std::string fieldText(const Json& c, std::string_view key) {
  return std::string(frame::trimSpace(frame::relayString(member(c, key))));
}

// Each refusal wraps the same signer error with its own reason, while failed key reads and failed
// verification runs keep their own errors.
platform::Error refused(std::string why) {
  return ledgerCertificateSignerError().wrap(std::move(why));
}

}  // namespace

const platform::Error& ledgerCertificateSignerError() {
  static const platform::Error e(platform::ErrorCode::InvalidArgument,
                                 "ledger certificate is not signed by a financial validator");
  return e;
}

platform::Result<std::string> ledgerCertificateSigningText(const Json& certificate) {
  if (!certificate.is_object())
    return platform::fail(platform::ErrorCode::InvalidArgument, "ledger certificate is not an object");
  Json body = frame::cloneMap(certificate);
  // The signature cannot cover itself: it is absent when the text is first built and present when
  // a receiver rebuilds it. The certifier key stays in the body, so the hash covers it as well.
  for (auto key : {kCertifierSignatureKey, std::string_view("event_type"), std::string_view("replayed")})
    body.as_object().erase(std::string(key));
  auto hash = frame::canonicalHash(body);
  if (!hash) return std::unexpected(std::move(hash.error()).wrap("ledger certificate signing text"));
  // The certifier is normalized here, but the body hash covers it as stored, so respelling the URL
  // in the certificate still changes the text.
  return fmt::format("OrvekLedgerCertificateV1|certifier={}|certificate_hash={}|ledger_hash={}|body_sha3={}",
                     frame::normalizeRelayBaseURL(fieldText(certificate, kCertifierRelayKey)),
                     fieldText(certificate, "certificate_hash"), fieldText(certificate, "ledger_hash"),
                     *hash);
}

// An OK status does not mean the certificate was signed: with no key, no base URL or a non-object
// it returns early and leaves the certificate unchanged.
platform::Status signLedgerCertificate(frame::App& app, Json& certificate) {
  auto key = traffic::nodeSigningKey(&app);
  const std::string own = frame::normalizeRelayBaseURL(frame::configuredRelayBaseURL());
  if (!key || own.empty() || !certificate.is_object()) return {};
  // Must precede the signing text, which reads this field. If a later step fails, the certificate
  // keeps the certifier without a new signature.
  certificate[std::string(kCertifierRelayKey)] = own;
  auto text = ledgerCertificateSigningText(certificate);
  if (!text) return std::unexpected(std::move(text.error()));
  auto sig = traffic::signMLDSA65(
      key->secretKey, traffic::ByteView(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!sig) return std::unexpected(std::move(sig.error()).wrap("ledger certificate signature"));
  certificate[std::string(kCertifierSignatureKey)] = platform::crypto::hexEncode(traffic::ByteView(*sig));
  return {};
}

namespace {

platform::Result<std::vector<Bytes>> readCertifierKeys(frame::App& app, const platform::Context& ctx,
                                                       const std::string& certifier) {
  return traffic::registeredRelaySignKeys(app, ctx, frame::stableRelayPeerID(certifier),
                                          traffic::PeerStanding::Active);
}

}  // namespace

platform::Result<std::vector<Bytes>> ledgerCertifierKeys::keysOf(frame::App& app, const platform::Context& ctx,
                                                                 const std::string& certifier) {
  // Held across the read so the page's threads read a certifier once.
  std::lock_guard lock(mu_);
  if (auto it = read_.find(certifier); it != read_.end()) return it->second;
  auto keys = readCertifierKeys(app, ctx, certifier);
  // An empty key list is a successful read and is kept too, so a certifier without keys is also
  // looked up once.
  if (keys) read_.emplace(certifier, *keys);
  return keys;
}

platform::Result<std::vector<traffic::mldsaVerifyItem>> ledgerCertificateSignerChecks(
    frame::App& app, const platform::Context& ctx, const Json& certificate, ledgerCertifierKeys* known) {
  const std::string certifier = frame::normalizeRelayBaseURL(fieldText(certificate, kCertifierRelayKey));
  auto signature = platform::crypto::hexDecode(fieldText(certificate, kCertifierSignatureKey));
  // Tested before the key lookup, so an unsigned certificate costs no registry read.
  if (!signature || signature->empty()) return std::unexpected(refused("it carries no certifier signature"));
  auto keys = known ? known->keysOf(app, ctx, certifier) : readCertifierKeys(app, ctx, certifier);
  if (!keys) return std::unexpected(std::move(keys.error()).wrap("ledger certificate signer keys"));
  if (keys->empty()) return std::unexpected(refused("its certifier is not an active relay here"));
  auto text = ledgerCertificateSigningText(certificate);
  if (!text) return std::unexpected(std::move(text.error()));
  const Bytes message(text->begin(), text->end());
  std::vector<traffic::mldsaVerifyItem> checks;
  // Same message and signature for each key: a certifier with two registered keys yields two
  // checks.
  for (const auto& key : *keys) checks.push_back({message, *signature, key});
  return checks;
}

platform::Status verifyLedgerCertificateSigner(frame::App& app, const platform::Context& ctx,
                                               const Json& certificate, const frame::TextList& validators,
                                               ledgerCertifierKeys* known) {
  const Json& votes = member(certificate, "votes");
  if (!votes.is_array() || votes.as_array().empty()) return std::unexpected(refused("it carries no votes"));
  const std::string hash = fieldText(certificate, "certificate_hash");
  if (hash.empty() || fieldText(certificate, "ledger_hash") != hash)
    return std::unexpected(refused("its ledger hash is not its certificate hash"));
  const std::string certifier = frame::normalizeRelayBaseURL(fieldText(certificate, kCertifierRelayKey));
  // An exact string match against the normalized certifier, so the validators passed in must
  // already be in normalized form.
  if (certifier.empty() || std::find(validators.begin(), validators.end(), certifier) == validators.end())
    return std::unexpected(refused("its certifier is not a financial validator here"));
  auto checks = ledgerCertificateSignerChecks(app, ctx, certificate, known);
  if (!checks) return std::unexpected(std::move(checks.error()));
  auto verified = traffic::verifyMLDSA65Batch(app, ctx, *checks);
  if (!verified) return std::unexpected(std::move(verified.error()).wrap("ledger certificate signature"));
  // One matching key is enough: results of false, true pass, while false, false are refused.
  if (std::none_of(verified->begin(), verified->end(), [](bool ok) { return ok; }))
    return std::unexpected(refused("the certifier signature does not verify"));
  return {};
}

}  // namespace meshd::ledger
