// Files that hold secrets: created with mode 0600, never over an existing one.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace meshd::frame {

// Creates path with mode 0600 and writes content; AlreadyExists when there is
// a file. A file left half written is removed.
platform::Status writePrivateFile(const std::string& path, std::string_view content);
platform::Result<std::string> readFileText(const std::string& path);

}  // namespace meshd::frame
