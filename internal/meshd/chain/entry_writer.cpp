/*
 * Ties a replicated system-chain entry to the relay that appended it, by a signature over a text
 * that joins the relay's base URL and the entry hash. A page of received payloads can first go
 * through a batch pass that verifies what it can and hands back no verdict; the per-entry check
 * then takes the whole decision itself. Both read the claim from the payload through one helper,
 * look up active keys by the peer id derived from the URL and build the message alike. A refusal
 * is an ordinary result with a reason, while a failed key lookup or verifier call is an error.
 */
#include "meshd/chain/entry_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>

#include "meshd/chain/state.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/peer_urls.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/traffic/mldsa_verify.h"
#include "meshd/traffic/peer_proof.h"
#include "platform/crypto/digest.h"

namespace meshd::chain {

using platform::json::Json;

std::string entryWriterSigningText(std::string_view writerURL, std::string_view entryHash) {
  // Both values go in as given. The callers below pass a normalized URL and a trimmed hash, since
  // one differing byte would make a signature fail.
  return fmt::format("OrvekSystemChainWriterV1|writer={}|entry_hash={}", writerURL, entryHash);
}

void installSystemChainEntryWriterSigner(frame::App& app, EntryWriterSigner signer) {
  if (!app.chain) return;
  // The store is served before the move below, which leaves signer in an unspecified state.
  if (app.chain->systemChainStore) app.chain->systemChainStore->setEntryWriterSigner(signer);
  app.chain->writerSigner = std::move(signer);
}

namespace {

// The writer and signature as the event's payload carries them; the writer is
// empty when either is missing.
struct claimedWriter {
  std::string writer;
  std::vector<uint8_t> signature;
};

claimedWriter claimedWriterOf(const Json& eventPayload) {
  claimedWriter c;
  c.writer = frame::normalizeRelayBaseURL(
      frame::trimSpace(frame::relayString(frame::member(eventPayload, kEntryWriterRelayKey))));
  auto signature = platform::crypto::hexDecode(
      frame::trimSpace(frame::relayString(frame::member(eventPayload, kEntryWriterSignatureKey))));
  if (signature) c.signature = std::move(*signature);
  // Hex that does not decode leaves the signature empty as well, so callers need to test only the
  // writer to know that both halves are there.
  if (c.signature.empty()) c.writer.clear();
  return c;
}

}  // namespace

platform::Result<std::string> checkSystemChainEntryWriter(frame::App& app, const platform::Context& ctx,
                                                          const Json& eventPayload,
                                                          const SystemChainEntry& entry, int64_t heldBelow) {
  if (!app.chain || !app.chain->writerAuthority) return std::string();
  auto refused = [](std::string_view why) { return "system_chain_writer_unverified:" + std::string(why); };
  auto [writer, signature] = claimedWriterOf(eventPayload);
  if (writer.empty()) return refused("no writer signature");
  // Knowing no primary, this node writes its chain alone and takes no peer's
  // entries: a lone relay has none to take, and an unknown writer is no writer.
  const std::string allowed =
      frame::normalizeRelayBaseURL(app.chain->writerAuthority(app, ctx, std::max(entry.CreatedAt, heldBelow)));
  // The lookup above asks about the later of the two times: an entry dated 100 above a held one
  // dated 250 is judged at 250.
  if (allowed.empty()) return refused("no governance primary is known here");
  // Both sides have been through normalizeRelayBaseURL, so another spelling of the same base URL
  // in the payload does not matter here.
  if (writer != allowed) return refused("writer is not the governance primary");
  auto keys = traffic::registeredRelaySignKeys(app, ctx, frame::stableRelayPeerID(writer),
                                               traffic::PeerStanding::Active);
  // An error rather than a refusal, so that the caller can tell a lookup that failed from an entry
  // that was judged and turned down.
  if (!keys) return platform::fail(std::move(keys.error()).wrap("system chain writer keys"));
  if (keys->empty()) return refused("writer is not an active relay here");
  const std::string text = entryWriterSigningText(writer, frame::trimSpace(entry.EntryHash));
  const traffic::Bytes message(text.begin(), text.end());
  std::vector<traffic::mldsaVerifyItem> checks;
  // The relay may have several active keys and the payload does not say which one signed, so each
  // key is tried and one match is enough.
  for (const auto& key : *keys) checks.push_back({message, signature, key});
  auto verified = traffic::verifyMLDSA65Batch(app, ctx, checks);
  if (!verified) return platform::fail(std::move(verified.error()).wrap("system chain writer signature"));
  if (std::none_of(verified->begin(), verified->end(), [](bool ok) { return ok; }))
    return refused("writer signature does not verify");
  return std::string();
}

void verifySystemChainEntryWritersAhead(frame::App& app, const platform::Context& ctx,
                                        const std::vector<const Json*>& eventPayloads) {
  if (!app.chain || !app.chain->writerAuthority) return;
  // The keys of each claimed writer, read once for the page.
  std::map<std::string, std::vector<traffic::Bytes>> keysOf;
  std::vector<traffic::mldsaVerifyItem> checks;
  for (const Json* payload : eventPayloads) {
    if (!payload) continue;
    auto [writer, signature] = claimedWriterOf(*payload);
    const std::string hash(
        frame::trimSpace(frame::relayString(frame::member(frame::member(*payload, "entry"), "entry_hash"))));
    // Without a writer or a hash there is no text to verify; such a payload is left to its own
    // check.
    if (writer.empty() || hash.empty()) continue;
    auto known = keysOf.find(writer);
    if (known == keysOf.end()) {
      auto keys = traffic::registeredRelaySignKeys(app, ctx, frame::stableRelayPeerID(writer),
                                                   traffic::PeerStanding::Active);
      // A failed lookup is kept as an empty list: this writer then adds no checks and is not
      // looked up again for the rest of the page.
      known = keysOf.emplace(writer, keys ? std::move(*keys) : std::vector<traffic::Bytes>{}).first;
    }
    const std::string text = entryWriterSigningText(writer, hash);
    const traffic::Bytes message(text.begin(), text.end());
    for (const auto& key : known->second) checks.push_back({message, signature, key});
  }
  if (!checks.empty()) (void)traffic::verifyMLDSA65Batch(app, ctx, std::span(checks));
}

}  // namespace meshd::chain
