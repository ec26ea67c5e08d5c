#include "meshd/chain/entry_writer.h"

#include <fmt/format.h>

#include <algorithm>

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
  return fmt::format("OrvekSystemChainWriterV1|writer={}|entry_hash={}", writerURL, entryHash);
}

void installSystemChainEntryWriterSigner(frame::App& app, EntryWriterSigner signer) {
  if (!app.chain) return;
  if (app.chain->systemChainStore) app.chain->systemChainStore->setEntryWriterSigner(signer);
  app.chain->writerSigner = std::move(signer);
}

platform::Result<std::string> checkSystemChainEntryWriter(frame::App& app, const platform::Context& ctx,
                                                          const Json& eventPayload,
                                                          const SystemChainEntry& entry, int64_t heldBelow) {
  if (!app.chain || !app.chain->writerAuthority) return std::string();
  auto refused = [](std::string_view why) { return "system_chain_writer_unverified:" + std::string(why); };
  const std::string writer = frame::normalizeRelayBaseURL(
      frame::trimSpace(frame::relayString(frame::member(eventPayload, kEntryWriterRelayKey))));
  auto signature = platform::crypto::hexDecode(
      frame::trimSpace(frame::relayString(frame::member(eventPayload, kEntryWriterSignatureKey))));
  if (writer.empty() || !signature || signature->empty()) return refused("no writer signature");
  // Knowing no primary, this node writes its chain alone and takes no peer's
  // entries: a lone relay has none to take, and an unknown writer is no writer.
  const std::string allowed =
      frame::normalizeRelayBaseURL(app.chain->writerAuthority(app, ctx, std::max(entry.CreatedAt, heldBelow)));
  if (allowed.empty()) return refused("no governance primary is known here");
  if (writer != allowed) return refused("writer is not the governance primary");
  auto keys = traffic::registeredRelaySignKeys(app, ctx, frame::stableRelayPeerID(writer),
                                               traffic::PeerStanding::Active);
  if (!keys) return platform::fail(std::move(keys.error()).wrap("system chain writer keys"));
  if (keys->empty()) return refused("writer is not an active relay here");
  const std::string text = entryWriterSigningText(writer, frame::trimSpace(entry.EntryHash));
  const traffic::Bytes message(text.begin(), text.end());
  std::vector<traffic::mldsaVerifyItem> checks;
  for (const auto& key : *keys) checks.push_back({message, *signature, key});
  auto verified = traffic::verifyMLDSA65Batch(app, ctx, checks);
  if (!verified) return platform::fail(std::move(verified.error()).wrap("system chain writer signature"));
  if (std::none_of(verified->begin(), verified->end(), [](bool ok) { return ok; }))
    return refused("writer signature does not verify");
  return std::string();
}

}  // namespace meshd::chain
