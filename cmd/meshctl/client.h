// What every meshctl command shares: flag parsing with the exit rules, the
// environment defaults, and the plain HTTP client calls that end the run on
// failure.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/tools/cli_flags.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshctl {

using Args = std::vector<std::string>;

// The arguments after the first `skip` of argv.
Args argsFrom(int argc, char** argv, int skip);

// Parses the flags; a flag error ends the run with status 2 after the flag
// list, -h or --help with status 0. The arguments left after the flags.
Args parseFlagsOrExit(meshd::tools::FlagSet& flags, const Args& args);

// Each named flag must have a non-blank value: else the missing one and the
// flag list on standard error, status 2.
void requireFlags(const meshd::tools::FlagSet& flags,
                  std::initializer_list<std::pair<std::string_view, const std::string*>> required);

// A usage line on standard error, then status 2.
[[noreturn]] void usageExit(std::string_view line);

// The trimmed environment value, or def when it is blank.
std::string envDefault(const std::string& key, std::string_view def);
// Every trailing "/" removed.
std::string trimTrailingSlashes(std::string_view s);

// GET through a client limited to 4 s; a transport failure or a status outside
// 200-299 ends the run. The body otherwise.
std::string httpGet(const std::string& url);
// The answer as a JSON object (null counts as an empty one): "%s: invalid JSON"
// when it is none, "%s: ok=false" when its "ok" is false.
platform::Result<platform::json::Json> fetchJSONOK(const std::string& url);
// POST of the compact JSON of body with Content-Type application/json and the
// X-Orvek-Peer-Id header when peerID is not blank; 4 s; failures end the run.
std::string httpPostJSON(const std::string& url, const platform::json::Json& body, std::string_view peerID,
                         const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});
// The body as a JSON object (null: an empty one); "decode JSON: ..." ends the run otherwise.
platform::json::Json decodeJSONObject(std::string_view body);
// The member, or null when obj has none of that name.
platform::json::Json memberOrNull(const platform::json::Json& obj, std::string_view key);
// A JSON object, or null accepted as an empty one; an error otherwise.
platform::Result<platform::json::Json> parseJSONObject(std::string_view body);

// An answer body on standard output: a JSON one in the chosen style (printJSON),
// any other as it came, then a newline.
void printBody(const std::string& body);

// Flag set with url only; GET of the url value followed by path, the body printed with a newline.
int runRelayGet(const std::string& label, const Args& args, std::string_view path);
// The url flag's default: RELAY_PUBLIC_URL, else http://127.0.0.1:9081.
std::string defaultRelayURL();

// 24 random bytes as unpadded base64url.
std::string randomNonce();
// RELAY_LOCAL_URL, else MESHD_LISTEN as a URL, else http://127.0.0.1:9081.
std::string localRelayURL();
std::string listenAddrToURL(std::string_view addr);
std::string defaultPQCLI();
std::string defaultOwnerKeysFile();
// The first candidate whose trimmed text names an existing entry; "" when none.
std::string firstExistingPath(const std::vector<std::string>& candidates);

// Path-segment escaping: letters, digits, "-_.~$&+:=@" stay, every other byte
// (a "/" and a blank included) %XX.
std::string pathEscape(std::string_view s);

// Compact JSON, keys sorted, <, > and & escaped.
std::string compactJSON(const platform::json::Json& v);

}  // namespace meshctl
