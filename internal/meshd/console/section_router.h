// The console's section router: names the section of a guarded GET and
// hands it to the one function that answers it, through the response cache
// where the section allows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "meshd/console/admin_writer.h"
#include "meshd/frame/app.h"
#include "platform/http/request.h"

namespace meshd::console {

struct consoleSectionPath {
  std::string name;                   // trimmed, lower case, aliases applied
  std::vector<std::string> segments;  // as in the path; the first is the section's own
};
consoleSectionPath consoleNameSection(std::string_view subPath);

SectionAnswer adminReadAPI(frame::App& app, const platform::http::Request& req, std::string_view subPath);

}  // namespace meshd::console
