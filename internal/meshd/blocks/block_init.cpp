/*
 * Issues random block ids, singly or in batches, without touching the database. Parsing checks the
 * requested zone first, so a bad zone is refused before random bytes are drawn, and generation
 * resolves the zone again to get its prefix. Batches also keep a set of the ids already issued,
 * which rules out repeats within one request only.
 */
#include "meshd/blocks/block_init.h"

#include "meshd/frame/coercion.h"
#include "meshd/frame/relay_values.h"
#include "meshd/frame/text.h"
#include "meshd/frame/zones.h"
#include "platform/crypto/digest.h"

namespace meshd::blocks {

namespace {

platform::Result<std::string> randomHex(size_t bytes) {
  auto b = platform::crypto::randomBytes(bytes);
  if (!b) return std::unexpected(std::move(b.error()));
  return platform::crypto::hexEncode(platform::crypto::ByteView(*b));
}

}  // namespace

bool blockMetaFlag(const Json& item) {
  const Json& v = frame::member(item, "meta");
  if (v.is_null()) return false;
  if (v.is_bool()) return v.as_bool();
  if (v.is_array()) return v.size() > 0;
  // Text is compared literally: "0" is false, while "00" and "false" are true. Objects skip these
  // tests and count as true, even when empty.
  if (v.is_string() || v.is_number()) {
    std::string text = frame::valueToLegacyString(v);
    return !text.empty() && text != "0";
  }
  return true;
}

std::string blockZoneText(const Json& item) {
  return std::string(frame::trimSpace(frame::valueToLegacyString(frame::member(item, "zone"))));
}

blockInitInput parseBlockInitInput(size_t index, const Json& item) {
  blockInitInput in;
  in.Index = index;
  in.ID = blockItemID(item, index);
  in.Meta = blockMetaFlag(item);
  in.Zone = blockZoneText(item);
  if (auto zone = frame::allowedReservedZonePrefix(in.Zone, in.Meta); !zone) {
    in.Error = apiErrorString("BAD_REQUEST", zone.error().own_message());
    return in;
  }
  in.Valid = true;
  return in;
}

platform::Result<std::string> generateBlockID(bool meta, std::string_view zoneText) {
  auto zone = frame::allowedReservedZonePrefix(zoneText, meta);
  if (!zone) return std::unexpected(std::move(zone.error()));
  // The result holds an optional prefix: the outer test above catches a refused zone, this one
  // asks whether a prefix applies. Six random bytes give 12 hex digits, which leaves four for the
  // prefix in a 16-digit id.
  if (*zone) {
    auto tail = randomHex(6);
    if (!tail) return std::unexpected(std::move(tail.error()));
    return **zone + *tail;
  }
  // Without a prefix, eight random bytes give all 16 digits. A draw that lands in a reserved zone
  // is thrown away, up to ten times.
  for (int i = 0; i < 10; ++i) {
    auto id = randomHex(8);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!frame::reservedZoneForBlockID(*id)) return *id;
  }
  auto id = randomHex(8);
  if (!id) return std::unexpected(std::move(id.error()));
  // After ten reserved draws the first digit of a new one is overwritten: 0123456789abcdef becomes
  // e123456789abcdef.
  return "e" + id->substr(1);
}

platform::Result<std::string> generateUniqueBlockID(bool meta, std::string_view zone,
                                                    std::set<std::string>& issued) {
  for (int i = 0; i < 25; ++i) {
    auto id = generateBlockID(meta, zone);
    if (!id) return id;
    // The insert reports false for an id already issued, which leads to another draw. A generation
    // error ends the loop at once instead.
    if (issued.insert(*id).second) return id;
  }
  return platform::fail(platform::ErrorCode::Internal, "generated duplicate block_id");
}

void handleBlockInit(platform::http::ResponseWriter& w, const Json& payload, frame::Instant start) {
  auto in = parseBlockInitInput(0, payload);
  if (!in.Valid) return writeBlockError(w, 400, in.Error, start);
  auto id = generateBlockID(in.Meta, in.Zone);
  if (!id) return writeBlockError(w, 400, apiErrorString("BAD_REQUEST", id.error().own_message()), start);
  frame::writeJSON(w, 200, Json::obj({{"block_id", *id}}), start);
}

void handleBatchBlockInit(platform::http::ResponseWriter& w, const Json& payload, frame::Instant start) {
  Json results = Json::array();
  // Lives for this request, so two items of one batch cannot receive the same id.
  std::set<std::string> issued;
  const Json& items = frame::member(payload, "items");
  if (items.is_array()) {
    size_t index = 0;
    for (const auto& item : items.as_array()) {
      frame::batchResult r;
      if (!item.is_object()) {
        r.ID = Json(std::to_string(index));
        r.Error = kBatchItemNotObject;
      } else if (auto in = parseBlockInitInput(index, item); !in.Valid) {
        r.ID = in.ID;
        r.Error = in.Error;
      } else if (auto id = generateUniqueBlockID(in.Meta, in.Zone, issued); !id) {
        r.ID = in.ID;
        r.Error = apiErrorString("BAD_REQUEST", id.error().own_message());
      } else {
        r.ID = in.ID;
        r.Success = true;
        r.Data = Json::obj({{"block_id", *id}});
      }
      // Every item adds one result, failed or not, so results keep the order of the items and one
      // bad item does not stop the rest.
      results.push_back(r.toJSON());
      ++index;
    }
  }
  frame::writeJSON(w, 200, Json::obj({{"results", std::move(results)}}), start);
}

}  // namespace meshd::blocks
