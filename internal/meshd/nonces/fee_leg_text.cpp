/*
 * Builds the text a payer signs for one nonce fee leg, hashes it with SHA3-256, and derives the
 * leg's once-only key from payer and digest. The remaining functions bridge that key and the older
 * suffixed forms: one widens a key list for a lookup, another maps a found key back to the list,
 * and the last tests a single key. All of them depend on their arguments alone.
 */
#include "meshd/nonces/fee_leg_text.h"

namespace meshd::nonces {

std::string walletNonceReadMessageText(std::string_view op, std::string_view sender,
                                       std::string_view receiver, std::string_view amount,
                                       int64_t microtimestamputc, std::string_view memo,
                                       std::string_view delegatePubkey) {
  // Field order and separators are part of what is signed: changing either changes the digest, and
  // with it the once-only key.
  std::string text = "QORv3|op=" + std::string(op) + "|sender=" + std::string(sender) +
                     "|receiver=" + std::string(receiver) + "|amount=" + std::string(amount) +
                     "|microtimestamputc=" + std::to_string(microtimestamputc) + "|memo=" + std::string(memo);
  // Without a delegate the field is left out altogether, so the text then ends with the memo.
  if (!delegatePubkey.empty()) text += "|delegate_pubkey=" + std::string(delegatePubkey);
  return text;
}

platform::crypto::Digest256 walletNonceReadMessageHash(std::string_view op, std::string_view sender,
                                                       std::string_view receiver, std::string_view amount,
                                                       int64_t microtimestamputc, std::string_view memo,
                                                       std::string_view delegatePubkey) {
  return platform::crypto::sha3_256(
      walletNonceReadMessageText(op, sender, receiver, amount, microtimestamputc, memo, delegatePubkey));
}

std::string feeLegOnceKey(std::string_view payer, const platform::crypto::Digest256& digest) {
  return "fee-leg:" + std::string(payer) + ":" +
         platform::crypto::hexEncode(platform::crypto::ByteView(digest));
}

std::pair<std::string, std::string> feeLegOnceKeys(std::string_view payer,
                                                   const platform::crypto::Digest256& server,
                                                   const platform::crypto::Digest256& relay) {
  std::string s = feeLegOnceKey(payer, server), r = feeLegOnceKey(payer, relay);
  if (r == s) r += ":relay";
  return {std::move(s), std::move(r)};
}

std::vector<std::string> feeLegOnceLookupKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    // An empty key would otherwise add the bare suffixes to the lookup. Each other key K gives
    // three entries: K, K:server and K:relay.
    if (k.empty()) continue;
    out.push_back(k);
    out.push_back(k + ":server");
    out.push_back(k + ":relay");
  }
  return out;
}

std::string feeLegOnceKeyFor(std::string_view recorded, const std::vector<std::string>& keys) {
  // Exact matches are tried over the whole list before a suffix is stripped. With keys {K,
  // K:relay}, from a pair of equal legs, a recorded K:relay must answer the second key and not K.
  for (const auto& k : keys)
    if (!k.empty() && recorded == k) return k;
  for (std::string_view suffix : {":server", ":relay"}) {
    if (!recorded.ends_with(suffix)) continue;
    // With keys {K}, a recorded K:server loses its last 7 characters and answers K.
    std::string_view base = recorded.substr(0, recorded.size() - suffix.size());
    for (const auto& k : keys)
      if (!k.empty() && base == k) return k;
  }
  return "";
}

bool isFeeLegOnceKeyOf(std::string_view key, std::string_view payer,
                       const platform::crypto::Digest256& digest, std::string_view leg) {
  const std::string base = feeLegOnceKey(payer, digest);
  // The leg is given without its colon: "relay" accepts K and K:relay but not K:server.
  return key == base || key == base + ":" + std::string(leg);
}

}  // namespace meshd::nonces
