// Block id issue: fresh random ids of 16 lower-case hex digits, outside the
// reserved zones unless the caller names a zone or asks for a meta block.
// Nothing is stored: a collision is caught by the bind.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "meshd/blocks/block_errors.h"
#include "platform/error.h"

namespace meshd::blocks {

// "meta" counts as true unless absent, null, false, an empty or "0" text or
// number, or an empty list.
bool blockMetaFlag(const Json& item);
// The trimmed loose text of "zone".
std::string blockZoneText(const Json& item);

struct blockInitInput {
  size_t Index = 0;
  Json ID;
  bool Meta = false;
  std::string Zone;
  bool Valid = false;
  std::string Error;
};
blockInitInput parseBlockInitInput(size_t index, const Json& item);

platform::Result<std::string> generateBlockID(bool meta, std::string_view zone);
// Up to 25 draws for an id not yet in issued; the id is added to it.
platform::Result<std::string> generateUniqueBlockID(bool meta, std::string_view zone,
                                                    std::set<std::string>& issued);

void handleBlockInit(platform::http::ResponseWriter& w, const Json& payload, frame::Instant start);
void handleBatchBlockInit(platform::http::ResponseWriter& w, const Json& payload, frame::Instant start);

}  // namespace meshd::blocks
