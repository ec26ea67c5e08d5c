// A request answered on the I/O thread instead of a handler lane carries what
// was reserved for it before its chain ran, so that no step of the chain has to
// wait: its admission slot, taken without waiting, and the answer its route
// serves (a snapshot read, a cache hit), taken while it was known to be there.
#pragma once

#include <any>
#include <chrono>

#include "platform/http/request.h"

namespace meshd::frame {

struct InlinePass {
  // Admission already holds this request's slot (or it needs none).
  bool admitted = false;
  // The route's reserved answer, of the route's own type.
  std::any answer;
  // When the route's work for it began, before its chain ran (a read the I/O
  // thread waited for); none for an answer that was at hand.
  std::chrono::steady_clock::time_point startedAt{};
};

// The pass of a request answered on the I/O thread; nullptr for any other.
inline InlinePass* inlinePass(const platform::http::Request& req) {
  return static_cast<InlinePass*>(req.inline_state.get());
}

// The reserved answer of the request's route when it is of type T.
template <class T>
T* inlineAnswer(const platform::http::Request& req) {
  InlinePass* pass = inlinePass(req);
  return pass ? std::any_cast<T>(&pass->answer) : nullptr;
}

}  // namespace meshd::frame
