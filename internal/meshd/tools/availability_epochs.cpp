/*
 * Computes daily availability results for the registry's active nodes. BuildEpoch turns the day
 * into its start second, collects the nodes, fetches each one's heartbeats and passes them to
 * buildNodeAvailabilityEpoch, which works purely on its arguments. One clock reading and one day
 * start serve all nodes of a run. Results are written to the store only when finalizing; a draft
 * is just returned. The first error ends the run.
 */
#include "meshd/tools/availability_epochs.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "meshd/frame/text.h"
#include "meshd/frame/timefmt.h"
#include "meshd/registry/lifecycle/node_lifecycle.h"

namespace meshd::tools {

using availability::AvailabilityEpoch;
using availability::NodeHeartbeat;
using registry::NetworkNodeRecord;

namespace {

constexpr int64_t kSlotsPerDay = kAvailabilityDaySeconds / kAvailabilitySlotSeconds;

// What a slot is credited with; a better heartbeat of the slot replaces a worse one.
enum class SlotCredit : uint8_t { None = 0, Degraded = 1, Up = 2 };

// A heartbeat needs both an accepted signature status and a known status. One reporting "down"
// passes and is counted, though it earns its slot nothing.
bool countedHeartbeat(const NodeHeartbeat& h) {
  const bool signedOK = h.SignatureStatus == "verified" || h.SignatureStatus == "dev_bypassed";
  const bool known = h.Status == "ok" || h.Status == "degraded" || h.Status == "down";
  return signedOK && known;
}

// Copies the heartbeat into the registry's own type because the shared status rule takes that
// type. If that rule comes to depend on another field, it has to be copied here too.
std::string effectiveStatusOf(const NodeHeartbeat& h) {
  registry::NodeHeartbeat view;
  view.HeartbeatID = h.HeartbeatID;
  view.NodeID = h.NodeID;
  view.NodeType = h.NodeType;
  view.ObservedAt = h.ObservedAt;
  view.Status = h.Status;
  view.SignatureStatus = h.SignatureStatus;
  view.Metadata = h.Metadata;
  return registry::effectiveHeartbeatStatus(view);
}

}  // namespace

std::string utcEpochDay(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past, so a time before 1970 gets its right day: -1 s is 1969-12-31,
  // where truncation would give 1970-01-01.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string utcEpochDay(int64_t unixSeconds) {
  return utcEpochDay(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)));
}

// Worked example: 200 slots up and 40 degraded give 60000 s up, 12000 s degraded and 14400 s down.
// The score is (60000 * 1000000 + 12000 * 500000) / 86400 = 763888, rounded down.
AvailabilityEpoch buildNodeAvailabilityEpoch(int64_t dayStart, const std::vector<NodeHeartbeat>& heartbeats,
                                             int64_t now, bool finalize, const NetworkNodeRecord& node) {
  // Slots start as None, so time without a heartbeat ends up as downtime.
  std::array<SlotCredit, kSlotsPerDay> slots{};
  int64_t counted = 0;
  for (const auto& h : heartbeats) {
    if (!countedHeartbeat(h)) continue;
    const int64_t offset = h.ObservedAt - dayStart;
    if (offset < 0 || offset >= kAvailabilityDaySeconds) continue;
    // Counts heartbeats, not slots: three in one slot add 3 here but credit 300 s at most.
    ++counted;
    const std::string status = effectiveStatusOf(h);
    // The credit follows the effective status, not the sent one; a value other than "ok" or
    // "degraded" leaves None.
    SlotCredit credit = SlotCredit::None;
    if (status == "ok") credit = SlotCredit::Up;
    if (status == "degraded") credit = SlotCredit::Degraded;
    // The range check above keeps the index valid: the last second, 86399, falls in slot 287.
    SlotCredit& slot = slots[static_cast<size_t>(offset / kAvailabilitySlotSeconds)];
    // Relies on the enum's numeric order from None to Up, and makes the result independent of the
    // order of the heartbeats.
    slot = std::max(slot, credit);
  }
  int64_t up = 0, degraded = 0;
  for (SlotCredit s : slots) {
    if (s == SlotCredit::Up) up += kAvailabilitySlotSeconds;
    if (s == SlotCredit::Degraded) degraded += kAvailabilitySlotSeconds;
  }
  // The slots cover the day exactly; the cap stays as the rule's guard.
  if (up + degraded > kAvailabilityDaySeconds) {
    if (up > kAvailabilityDaySeconds) {
      up = kAvailabilityDaySeconds;
      degraded = 0;
    } else {
      degraded = kAvailabilityDaySeconds - up;
    }
  }
  const int64_t down = std::max<int64_t>(0, kAvailabilityDaySeconds - up - degraded);
  // Multiplying before dividing keeps the precision; the largest product, 86400 * 1000000, fits
  // easily in 64 bits.
  const int64_t score =
      std::min<int64_t>((up * 1000000 + degraded * 500000) / kAvailabilityDaySeconds, 1000000);

  AvailabilityEpoch e;
  e.EpochDay = utcEpochDay(dayStart);
  e.NodeID = node.NodeID;
  e.NodeType = node.NodeType;
  e.NodeWalletID = node.NodeWalletID;
  e.Status = finalize ? "finalized" : "draft";
  e.HeartbeatCount = counted;
  e.UptimeSeconds = up;
  e.DegradedSeconds = degraded;
  e.DowntimeSeconds = down;
  e.ScorePPM = score;
  e.AvailabilityScorePPM = score;
  e.ExpectedIntervalSeconds = kAvailabilitySlotSeconds;
  e.MaxGapSeconds = kAvailabilityMaxGapSeconds;
  e.Source = std::string(kAvailabilityEpochSource);
  if (finalize) e.FinalizedAt = now;
  e.CreatedAt = now;
  e.UpdatedAt = now;
  return e;
}

platform::Result<std::vector<NetworkNodeRecord>> AvailabilityEpochService::activeAvailabilityNodes(
    const platform::Context& ctx) {
  std::vector<NetworkNodeRecord> nodes;
  if (!registry_) return nodes;
  // The limit applies to each listing separately, so relays don't use up the room for storage
  // nodes. An error in any listing discards the nodes gathered so far.
  for (std::string_view type : {"relay", "storage"}) {
    auto listed = registry_->ListNodes(
        ctx, registry::RegistryListFilter{
                 .NodeType = std::string(type), .Status = "active", .Limit = kAvailabilityNodeLimit});
    if (!listed) return std::unexpected(std::move(listed.error()));
    nodes.insert(nodes.end(), listed->begin(), listed->end());
  }
  auto services = registry_->ListServices(
      ctx, registry::RegistryListFilter{.Status = "active", .Limit = kAvailabilityNodeLimit});
  if (!services) return std::unexpected(std::move(services.error()));
  for (const auto& s : *services) {
    // Services have their own record type, so the four fields that matter are mapped and the rest
    // keep their defaults.
    NetworkNodeRecord n;
    n.NodeID = s.ServiceID;
    n.NodeType = "service";
    n.NodeWalletID = s.ServiceWalletID;
    n.Status = s.Status;
    nodes.push_back(std::move(n));
  }
  // The sort is stable, so equal ids stay in the order relay, storage, service.
  std::ranges::stable_sort(nodes, {}, &NetworkNodeRecord::NodeID);
  return nodes;
}

platform::Result<std::vector<AvailabilityEpoch>> AvailabilityEpochService::BuildEpoch(
    const platform::Context& ctx, std::string_view day, bool finalize) {
  // A missing store is an error, whereas a missing registry gives an empty result through the
  // empty node list.
  if (!store_) return platform::fail(platform::ErrorCode::Unavailable, "availability store unavailable");
  auto range = frame::epochDayRange(day);
  if (!range) return std::unexpected(std::move(range.error()));
  auto nodes = activeAvailabilityNodes(ctx);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::vector<AvailabilityEpoch> out;
  if (nodes->empty()) return out;
  const int64_t now = frame::unixNow();
  // The count is used as Unix seconds, so the range's start must have a resolution of one second.
  const int64_t dayStart = range->start.time_since_epoch().count();
  const std::string dayText(frame::trimSpace(day));
  for (const auto& node : *nodes) {
    availability::AvailabilityListFilter filter;
    filter.NodeID = node.NodeID;
    filter.Day = dayText;
    filter.Limit = kAvailabilityHeartbeatLimit;
    auto heartbeats = store_->ListHeartbeats(ctx, filter);
    if (!heartbeats) return std::unexpected(std::move(heartbeats.error()));
    out.push_back(buildNodeAvailabilityEpoch(dayStart, *heartbeats, now, finalize, node));
    if (finalize) {
      if (auto st = store_->UpsertAvailabilityEpoch(ctx, out.back()); !st)
        return std::unexpected(std::move(st.error()));
    }
  }
  return out;
}

}  // namespace meshd::tools
