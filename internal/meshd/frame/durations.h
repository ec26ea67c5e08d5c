// Duration texts ("250ms", "1.5s", "2h45m") and saturating duration arithmetic.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace meshd::frame {

using Duration = std::chrono::nanoseconds;

// A duration text: an optional sign, then one or more decimal numbers (a
// fraction allowed), each followed by a unit "ns", "us", "µs", "ms", "s", "m"
// or "h": "250ms", "1.5s", "2h45m", "-1s". "0" alone is zero; any other bare
// number is not a duration. Nothing when the text is not a duration or does
// not fit in 64-bit nanoseconds.
std::optional<Duration> parseDuration(std::string_view s);

// n times unit, held at the largest or smallest duration instead of wrapping.
Duration saturatingDuration(int64_t n, int64_t unitNanos);

}  // namespace meshd::frame
