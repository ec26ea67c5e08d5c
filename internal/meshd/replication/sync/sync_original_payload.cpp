// The producer's original record inside a sync event payload.
#include "meshd/frame/coercion.h"
#include "meshd/frame/payload_fields.h"
#include "meshd/frame/text.h"
#include "meshd/replication/sync/sync_projections.h"

namespace meshd::replication {

using platform::json::Json;

// The record is the object nested under "payload" inside e.Payload, while type and signature are
// read from the level around it. Without that object there is no original.
std::optional<relaySyncOriginal> relaySyncOriginalPayload(const relaySyncEvent& e) {
  const Json& inner = frame::member(e.Payload, "payload");
  if (!inner.is_object()) return std::nullopt;
  relaySyncOriginal o{inner, frame::payloadString(e.Payload, "event_type"),
                      frame::payloadString(e.Payload, "signature")};
  // A blank inner event_type falls back to the event's own type.
  if (o.eventType.empty()) o.eventType = std::string(frame::trimSpace(e.EventType));
  return o;
}

}  // namespace meshd::replication
