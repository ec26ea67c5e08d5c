// Canonical JSON that also takes decimal number texts, for values read from
// JSON (such as received sync payloads): a number text with a point or an
// exponent is written exactly as read (1.50 stays 1.50). Every value that
// canonicalJSON accepts gives the same bytes here, so no existing hash moves;
// doubles made by code are still refused.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::frame {

platform::Result<std::string> canonicalDecimalJSON(const platform::json::Json& value);
// Lower-case hex SHA3-256 of canonicalDecimalJSON.
platform::Result<std::string> canonicalDecimalHash(const platform::json::Json& value);

}  // namespace meshd::frame
