// The console's HTTP face: the routes the frame registers, the page handler
// and the API dispatcher with its session and CSRF checks.
#pragma once

#include <any>
#include <string_view>

#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "meshd/frame/middleware.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::console {

void registerAdminConsole(frame::App& app, frame::NodeRouter& router);

void handleAdminConsoleRedirect(frame::App& app, platform::http::ResponseWriter& w,
                                platform::http::Request& req);
// Which of the three pages a browser gets.
void handleAdminConsole(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req);
void handleAdminAPI(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req);
void handleAdminAPIRequest(frame::App& app, platform::http::ResponseWriter& w, platform::http::Request& req,
                           frame::Instant start);

// Whether a guarded GET can be answered without blocking: its session checks
// without the database and its section's answer is in the cache, kept in
// answer (with the session found) for the dispatcher to serve.
bool reserveAdminCachedAnswer(frame::App& app, const platform::http::Request& req, std::any& answer);

// The route label of a request's metric: one of the known first segments,
// "dashboard" for none, "unknown" otherwise.
std::string_view adminAPIMetricLabel(std::string_view path);

// The three constant pages.
extern const std::string_view kConsoleNotConfiguredPage;
extern const std::string_view kConsoleLoginPage;
extern const std::string_view kConsolePage;

}  // namespace meshd::console
