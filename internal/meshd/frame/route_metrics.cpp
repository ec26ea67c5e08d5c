#include "meshd/frame/route_metrics.h"

namespace meshd::frame {

// The metrics store arrives with the route metrics; until then nothing is kept.
void recordRouteCompletion(App&, const RouteSpec&, const platform::http::ResponseWriter&, Instant) {}

}  // namespace meshd::frame
