// Relay base URLs in their one normal form, and the URL escaping it rests on.
#pragma once

#include <string>
#include <string_view>

namespace meshd::frame {

// The normal base URL of a relay, always ending in "/", or "" when the text is
// not a usable http or https base URL. A text without "://" gets "https://";
// the host and port stay as written; an empty path, "/peer" and "/peer/ping"
// (any case, trailing slashes ignored) become "/"; query and fragment are
// dropped. "node-a:8443" gives "https://node-a:8443/", "HTTP://node-a/peer/ping?x=1"
// gives "http://node-a/".
std::string normalizeRelayBaseURL(std::string_view raw);

// Query component escaping: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte %XX (upper-case hex).
std::string queryEscape(std::string_view s);

// Escaping of a URL host (with port): letters, digits, "-_.~" and
// "!$&'()*+,;=:[]<>\"" stay, every other byte %XX.
std::string hostEscape(std::string_view s);

}  // namespace meshd::frame
