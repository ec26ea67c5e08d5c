// The market row in memory and its public form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/value.h"

namespace meshd::markets {

using platform::json::Json;

struct marketMutationRow {
  std::string MarketID;
  std::string Title;
  std::string Network;
  std::string Status = "draft";
  std::string Version = "1.0.0";
  std::string OwnerWalletID;
  std::string OwnerPubkey;
  std::vector<std::string> OperatorWalletIDs;
  std::vector<std::string> MarketChainBlockIDs;
  std::string MarketMetaBlockID;
  std::string EscrowWalletID;
  std::string FeeWalletID;
  std::string RelayStorageWalletID;
  std::string OfficialMarketMakerWalletID;
  Json OfficialBot = Json::object();
  Json PaymentAdapters = Json::object();
  Json Defaults = Json::object();
  Json OfficialStrategy = Json::object();
  Json Metadata = Json::object();
  std::string CreatedAt;
  std::string UpdatedAt;
  // The signed time of the last change applied to the stored row (0 when
  // none is known); not part of the public form.
  int64_t LastSignedAt = 0;

  // The 20 public keys in their fixed order; empty optional texts as null,
  // no owner key. Answers use it as it is.
  Json publicPayloadMap() const;
  // The same keys as a plain dictionary (event payloads, hashed sorted).
  Json publicPayloadObject() const;
};

Json marketStringListJSON(const std::vector<std::string>& items);

}  // namespace meshd::markets
