// The reserved block-id zones.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace meshd::frame {

struct ReservedZone {
  std::string_view zone;
  std::string_view prefix;
};

// The first zone whose prefix the trimmed, lower-cased id begins with; none for
// an id of 3 characters or fewer.
std::optional<ReservedZone> reservedZoneForBlockID(std::string_view blockID);
// The prefix of a zone name ("system" is network_system; empty is meta when
// emptyIsMeta, else no prefix); an unknown zone is an error.
platform::Result<std::optional<std::string>> allowedReservedZonePrefix(std::string_view zone, bool emptyIsMeta);

}  // namespace meshd::frame
