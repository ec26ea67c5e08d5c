// The one error kind of the market registry. A failure of the database or of
// the deadline travels as the same kind with an empty code and the cause, so
// that the answer writer can map it by SQLSTATE.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::markets {

using platform::json::Json;

struct marketMutationError {
  std::string Code;
  std::string Message;
  int Status = 400;
  Json Details = Json::object();
  // Set (and Code empty) for a database, deadline or internal failure.
  std::optional<platform::Error> Cause;

  // "CODE: message", or the cause's text.
  std::string Error() const;
};

template <class T>
using mktResult = std::expected<T, marketMutationError>;
using mktStatus = std::expected<void, marketMutationError>;

std::unexpected<marketMutationError> mktFail(int status, std::string_view code, std::string_view message,
                                             Json details = Json::object());
// A 400 naming the field in details.
std::unexpected<marketMutationError> mktFieldFail(std::string_view code, std::string_view field,
                                                  std::string_view message);
std::unexpected<marketMutationError> mktFailFrom(platform::Error err);

}  // namespace meshd::markets
