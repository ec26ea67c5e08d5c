/*
 * Joins four texts and a UTC second with bars, hashes the string and keeps the front of the
 * digest.
 */
#include "meshd/wallets/transfer_hash.h"

#include <algorithm>
#include <string>

#include "meshd/frame/timefmt.h"

namespace meshd::wallets {

platform::crypto::Digest128 walletTransferHash(std::string_view senderWalletID,
                                               std::string_view receiverWalletID, std::string_view amount,
                                               std::string_view signature, std::int64_t microtimestamp) {
  std::string text;
  // The 24 spare bytes cover four bars and the 19-character time.
  text.reserve(senderWalletID.size() + receiverWalletID.size() + amount.size() + signature.size() + 24);
  for (std::string_view part : {senderWalletID, receiverWalletID, amount, signature}) {
    text += part;
    text += '|';
  }
  // Integer division drops the microseconds, so equal texts within one second give the same hash.
  text += frame::unixDateTimeUTC(microtimestamp / 1000000);
  auto digest = platform::crypto::sha3_256(std::string_view(text));
  platform::crypto::Digest128 out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

}  // namespace meshd::wallets
