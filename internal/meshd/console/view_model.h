// The console's common view shape: the envelope every status view answers in,
// its cards and problems, and the small roll-ups views combine statuses with.
// Pure functions of their arguments (the envelope also reads the clock and
// the build record).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/app.h"
#include "platform/json/value.h"

namespace meshd::console {

using platform::json::Json;
using JsonList = std::vector<Json>;

// {"id", "title", "status" (normalised), "summary", "metrics" ({} when none)}.
Json adminCard(std::string_view id, std::string_view title, const Json& status, std::string_view summary,
               std::optional<Json> metrics = std::nullopt);
// {"severity" (normalised), "title", "impact", "action", "link"}.
Json adminProblem(const Json& severity, std::string_view title, std::string_view impact,
                  std::string_view action, std::string_view link);
// generated_at and checked_at from one reading of the clock.
Json adminFreshness();
// The envelope; a list not passed is written as null, a passed empty one as [].
Json adminViewEnvelope(const frame::App& app, std::string_view section, const Json& status,
                       std::string_view headline, std::string_view rawDetailsURL,
                       std::optional<JsonList> cards, std::optional<JsonList> problems,
                       std::optional<std::vector<std::string>> nextActions, Json rawDetails);
// {"service": "relay", "version", "build": {...}} of the running node.
Json consoleRuntimeBlock(const frame::App& app);

std::string adminStatusFromPart(const Json& part);
std::string adminSectionStatus(const JsonList& cards);
std::string adminDashboardOverall(const JsonList& cards);
std::string adminStorageRollup(const JsonList& rows);
// The card itself (callers that change it copy first); a new UNKNOWN card
// with the id and title when none matches.
Json& adminFindCard(JsonList& cards, std::string_view id, std::string_view title);
JsonList adminProblemsFromReasons(std::string_view section, const std::vector<std::string>& reasons,
                                  const std::vector<std::string>& actions, std::string_view link);
std::string adminReasonTitle(std::string_view reason);
std::vector<std::string> adminProblemActions(const JsonList& problems);

// {"enabled": false, "mode": "read_only", "actions", "reason"}: what a section
// could do and that the console never does it.
Json consoleMutationsBlock(std::initializer_list<std::string_view> actions);

}  // namespace meshd::console
