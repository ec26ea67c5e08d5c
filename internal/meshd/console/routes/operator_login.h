// Who may use the console: the operator credential, the signed session
// cookie with its CSRF token, and the login throttle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "meshd/console/session.h"
#include "meshd/frame/answers.h"
#include "meshd/frame/app.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace meshd::console {

inline constexpr std::string_view kAdminCookieName = "orvek_relay_admin";
inline constexpr std::string_view kThrottleMessage = "Слишком много попыток. Повторите через 15 минут.";

// RELAY_ADMIN_TOKEN, else the content of RELAY_ADMIN_TOKEN_FILE; trimmed.
std::string adminOperatorToken();
std::string adminDefaultPassword();
// RELAY_ADMIN_SESSION_TTL_SECONDS and RELAY_ADMIN_THROTTLE_WINDOW_SECONDS.
int64_t adminSessionTTLSeconds();
int64_t adminThrottleWindowSeconds();

// The session signing key: an HMAC of the node's random session key over the
// version of the credential in force, so that a credential change ends every
// session. Empty when nothing is configured (or the stored hash is the legacy
// default); an error when the settings or the random source failed.
platform::Result<std::string> adminSessionSecret(frame::App& app, const platform::Context& ctx);
// The same key when it is at hand without the database (the operator token is
// the credential and the session key is loaded); none otherwise.
std::optional<std::string> adminSessionSecretAtHand(frame::App& app);
platform::Result<bool> adminPasswordMatches(frame::App& app, const platform::Context& ctx,
                                            std::string_view candidate);
platform::Result<std::string> adminStoredPasswordHash(frame::App& app, const platform::Context& ctx);
bool adminStoredPasswordIsLegacyDefault(frame::App& app, std::string_view hash);
platform::Status adminStorePasswordHash(frame::App& app, const platform::Context& ctx, std::string_view hash);

// bcrypt ("$2b$", cost 10) of a password, and the comparison with a hash.
platform::Result<std::string> adminBcryptHash(std::string_view password);
bool adminBcryptMatches(std::string_view password, std::string_view hash);

// The address logins are counted against: the connection's peer, or, when
// that peer is a trusted proxy, the right-most forwarded address that is not one.
std::string adminClientIP(const platform::http::Request& req);

// Counts one login attempt of the address unless it is refused: the
// refusal message, or empty when the attempt may go on. Check and count are
// one step, so concurrent guesses cannot pass together.
std::string adminThrottleReserve(frame::App& app, const platform::Context& ctx, const std::string& ip);
void adminClearFailures(frame::App& app, const platform::Context& ctx, const std::string& ip);

bool adminCookieSecure(const platform::http::Request& req);
platform::Result<std::string> adminNewCSRF();
std::string adminSignSession(std::string_view key, std::string_view payload);

platform::Result<adminSession> adminIssueSession(platform::http::ResponseWriter& w,
                                                 const platform::http::Request& req, std::string_view key);
void adminClearSession(platform::http::ResponseWriter& w, const platform::http::Request& req);
// The session of the request's cookie under the key; nothing when it is none.
std::optional<adminSession> adminVerifySessionWithKey(const platform::http::Request& req,
                                                      std::string_view key);
// The same, with the node's verdicts on cookies it has checked under the key.
std::optional<adminSession> adminVerifySessionWithKey(frame::App& app, const platform::http::Request& req,
                                                      std::string_view key);
std::optional<adminSession> adminVerifySession(frame::App& app, const platform::Context& ctx,
                                               const platform::http::Request& req);
bool adminCSRFValid(const platform::http::Request& req, std::string_view expected);

void handleAdminAuthVerify(frame::App& app, platform::http::ResponseWriter& w,
                           const platform::http::Request& req, frame::Instant start);

}  // namespace meshd::console
