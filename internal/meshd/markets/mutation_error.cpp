/*
 * Builds registry failures as std::unexpected, so that a function returning mktResult or mktStatus
 * can return the call directly.
 */
#include "meshd/markets/mutation_error.h"

namespace meshd::markets {

std::string marketMutationError::Error() const {
  // The cause speaks only when the code is empty; a coded error keeps its own text.
  if (Code.empty() && Cause) return Cause->message();
  return Code + ": " + Message;
}

std::unexpected<marketMutationError> mktFail(int status, std::string_view code, std::string_view message,
                                             Json details) {
  return std::unexpected(
      marketMutationError{std::string(code), std::string(message), status, std::move(details), std::nullopt});
}

std::unexpected<marketMutationError> mktFieldFail(std::string_view code, std::string_view field,
                                                  std::string_view message) {
  return mktFail(400, code, message, Json::obj({{"field", std::string(field)}}));
}

std::unexpected<marketMutationError> mktFailFrom(platform::Error err) {
  // Code stays empty, which makes writeMarketMutationError choose status, code and message from
  // the cause.
  marketMutationError e;
  e.Status = 500;
  e.Cause = std::move(err);
  return std::unexpected(std::move(e));
}

}  // namespace meshd::markets
