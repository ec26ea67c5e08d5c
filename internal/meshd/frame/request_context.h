// The context a route's work runs under: the request's own stop (its client
// went away, or a forced shut-down closed its connection) and the route's
// deadline. A graceful drain lets it run to its end.
#pragma once

#include "platform/context.h"
#include "platform/http/request.h"

namespace meshd::frame {

inline platform::Context requestContext(const platform::http::Request& req,
                                        platform::Context::Clock::duration deadline) {
  return platform::Context(req.stop).with_timeout(deadline);
}

}  // namespace meshd::frame
