// Environment readers. Every reader looks at the process environment at the
// moment it is called; none of them caches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/durations.h"

namespace meshd::frame {

// The raw value; nothing when the key is unset (an empty value is set).
std::optional<std::string> lookupEnv(const std::string& key);

// The trimmed value, or def when that is empty.
std::string envString(const std::string& key, std::string_view def);
// The trimmed value as a decimal integer, or def when empty or unreadable.
int64_t envInt(const std::string& key, int64_t def);
// 1/true/yes/on and 0/false/no/off in any case; anything else gives def.
bool envBool(const std::string& key, bool def);
// The value split at ",", ";", space, tab and line feed; parts trimmed, empty
// parts dropped, a repeated part kept only where it first appears.
std::vector<std::string> envCSV(const std::string& key);
// A whole number of seconds above 0, else def.
Duration envDurationSeconds(const std::string& key, Duration def);

// The value with every CR and LF turned into a space, then trimmed; empty when
// unset. This is the plain switch reader ("getenv") of the node's _ENABLED keys.
std::string getenvClean(const std::string& key);
// The trimmed value as a decimal integer when above 0, else def.
int64_t envPositiveInt(const std::string& key, int64_t def);
// The trimmed value as a duration text when above 0, else def ("250" is not a
// duration and gives def).
Duration envDuration(const std::string& key, Duration def);

}  // namespace meshd::frame
