#include "meshd/blocks/block_billing.h"

#include <chrono>

#include "meshd/blocks/block_errors.h"
#include "meshd/frame/amounts.h"
#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"

namespace meshd::blocks {

bool isWalletID32(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

bool blockCommitHasBillingSignal(const Json& item) {
  static constexpr std::string_view kKeys[] = {"op",        "server_wallet_id",  "relay_wallet_id",
                                               "amount",    "relay_amount",      "blocks_count",
                                               "memo",      "microtimestamputc", "sign",
                                               "sign_relay"};
  for (auto key : kKeys)
    if (!looseText(item, key).empty()) return true;
  return false;
}

blockDecimal blockCommitDecimal(const Json& value, std::string_view key) {
  std::string text(frame::trimSpace(frame::valueToLegacyString(value)));
  if (text.empty()) return {"", std::string(key) + " обязателен"};
  auto units = frame::parseQORAmountUnits(text);
  if (!units || *units < 0)
    return {"", std::string(key) + " должен быть decimal QOR с точностью до 9 знаков"};
  return {frame::formatUnitsToDecimal9(units->str()), ""};
}

bool blockBillingWithinWindow(int64_t micro) {
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return micro >= now - kBillingSignatureWindowMicro && micro <= now + kBillingSignatureWindowMicro;
}

parsedBlockCommitBilling parseBlockCommitBilling(const Json& item) {
  parsedBlockCommitBilling out;
  auto& b = out.Billing;
  auto fail = [&](std::string message) {
    out.Message = std::move(message);
    return out;
  };
  b.Op = looseText(item, "op");
  if (b.Op != "read" && b.Op != "write") return fail("op обязателен и должен быть read или write");
  b.WalletID = looseText(item, "wallet_id");
  b.ServerWalletID = looseText(item, "server_wallet_id");
  b.RelayWalletID = looseText(item, "relay_wallet_id");
  if (!isWalletID32(b.WalletID) || !isWalletID32(b.ServerWalletID) || !isWalletID32(b.RelayWalletID)) {
    return fail("wallet_id, server_wallet_id и relay_wallet_id должны быть 32 латинских букв или цифр");
  }
  auto server = blockCommitDecimal(frame::member(item, "amount"), "amount");
  if (!server.Message.empty()) return fail(server.Message);
  auto relay = blockCommitDecimal(frame::member(item, "relay_amount"), "relay_amount");
  if (!relay.Message.empty()) return fail(relay.Message);
  b.ServerAmount = server.Text;
  b.RelayAmount = relay.Text;
  auto blocks = frame::numericInt64(frame::member(item, "blocks_count"));
  if (!blocks || *blocks < 1 || *blocks > 1000000)
    return fail("blocks_count должен быть положительным целым числом");
  b.BlocksCount = *blocks;
  auto micro = frame::numericInt64(frame::member(item, "microtimestamputc"));
  if (!micro || *micro <= 0) return fail("microtimestamputc обязателен");
  b.MicrotimestampUTC = *micro;
  b.Memo = looseText(item, "memo");
  if (b.Memo.size() > 16) return fail("memo должен быть не длиннее 16 символов");
  b.Sign = looseText(item, "sign");
  b.SignRelay = looseText(item, "sign_relay");
  if (b.Sign.empty() || b.SignRelay.empty()) return fail("sign и sign_relay обязательны");
  return out;
}

}  // namespace meshd::blocks
