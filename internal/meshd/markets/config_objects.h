// The five configuration objects of a market: how a request patches them
// into the row, the normalisers of the first four, the defaults an init fills
// in from the environment, the loose value readers they share, the default
// title and role wallets, and the decoders of the stored list and object
// columns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meshd/markets/mutation_error.h"
#include "meshd/markets/mutation_row.h"

namespace meshd::markets {

using marketNormalizer = std::function<mktResult<Json>(const Json& object, bool strict)>;

mktStatus marketApplyObjects(const Json& request, marketMutationRow& row, std::string_view mode);
mktStatus marketPatchObject(const Json& request, std::string_view key, Json& object,
                            const marketNormalizer& normalize, bool strict);

mktResult<Json> marketNormalizeOfficialBot(const Json& object, bool strict);
mktResult<Json> marketNormalizePaymentAdapters(const Json& object, bool strict);
mktResult<Json> marketNormalizeDefaults(const Json& object, bool strict);
mktResult<Json> marketNormalizeStrategy(const Json& object, bool strict);

Json marketDefaultOfficialBot();
Json marketDefaultPaymentAdapters();
Json marketDefaultDefaults();
Json marketDefaultStrategy();

Json marketDeepMerge(const Json& base, const Json& patch);

// The readers of a chain: when earlier holds an error, that error is
// returned at once without looking at the value.
using marketEarlier = const mktStatus*;
mktResult<bool> marketRequireBool(const Json& value, std::string_view field, marketEarlier earlier = nullptr);
mktResult<int64_t> marketRequireInt(const Json& value, std::string_view field, int64_t min, int64_t max,
                                    marketEarlier earlier = nullptr);
mktResult<std::string> marketRequireDecimal(const Json& value, std::string_view field,
                                            marketEarlier earlier = nullptr);

int64_t marketIntInRange(const Json& value, int64_t min, int64_t max, int64_t def);
// The role wallet of MARKET_<FIELD>_WALLET_ID and whether it is usable.
std::pair<std::string, bool> marketEnvWallet(std::string_view field);
std::string marketTitleFromID(std::string_view marketID);

std::vector<std::string> marketDecodeStringList(std::string_view text);
Json marketDecodeObject(std::string_view text);

}  // namespace meshd::markets
