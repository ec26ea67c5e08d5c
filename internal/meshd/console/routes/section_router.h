// The console's section router: names the section of a guarded GET and
// hands it to the one function that answers it, through the response cache
// where the section allows.
#pragma once

#include <optional>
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

// The cache of a section whose answers are kept: the name its entries are
// keyed under and the name of its lifetime (adminViewCacheTTL); none for a
// section answered fresh every time.
struct consoleCachedSection {
  std::string_view section;
  std::string_view lifetime;
};
std::optional<consoleCachedSection> consoleCacheOf(std::string_view name);

// The cache's hit for a GET of a cached section, named as adminReadAPI names
// it; none for a section answered fresh or not in the cache now.
std::optional<adminCachedHit> adminReadAPICachedHit(frame::App& app, const platform::http::Request& req,
                                                    std::string_view subPath);

SectionAnswer adminReadAPI(frame::App& app, const platform::http::Request& req, std::string_view subPath);

}  // namespace meshd::console
