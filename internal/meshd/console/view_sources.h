// What the console's status views read from areas that sit above the
// console, as functions wired at start.
#pragma once

#include <functional>
#include <string>

#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/json/value.h"

namespace meshd::console {

using platform::json::Json;

struct RelayWalletIdentity {
  std::string walletID;
  std::string source;
};

// Read through functions because their owners sit above the console; a
// source left unset reads as "nothing known" (an UNKNOWN card).
struct ViewSources {
  // This node's own wallet id and where it came from.
  std::function<RelayWalletIdentity(frame::App&, const platform::Context&)> relayWalletIdentity;
  // The blue/green deployment document and the dashboard card made of it.
  std::function<Json(frame::App&, const platform::Context&)> zeroDowntimeSnapshot;
  std::function<std::string(const Json&)> zeroDowntimeCardStatus;
  std::function<Json(const Json&)> zeroDowntimeCardDetails;
};
// The sources of the running node; nothing before the console's state exists.
ViewSources* consoleViewSources(frame::App& app);

}  // namespace meshd::console
