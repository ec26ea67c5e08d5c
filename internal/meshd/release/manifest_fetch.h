// The release manifest fetch with its local cache and conditional request.
#pragma once

#include <string>

#include "meshd/release/release_manifest.h"
#include "meshd/release/update_settings.h"
#include "platform/error.h"
#include "platform/http/headers.h"

namespace meshd::release {

struct cachedReleaseManifest {
  std::string URL;
  std::string ETag;
  std::string LastModified;
  std::string SHA256;
  std::string CachedAt;
  std::string Body;
};

struct fetchedReleaseManifest {
  ReleaseManifest Manifest;
  std::string Body;
  bool NotModified = false;
};

platform::Result<fetchedReleaseManifest> fetchReleaseManifest(const std::string& url, Duration limit,
                                                              const std::string& cachePath);
cachedReleaseManifest readReleaseManifestCache(const std::string& cachePath, const std::string& url);
platform::Status writeReleaseManifestCache(const std::string& cachePath, const std::string& url,
                                           const platform::http::Headers& headers, const std::string& body);

// Writes bytes to a temporary file beside path (name prefix given), sets the
// mode, flushes, and renames it over path; the temporary file goes on failure.
platform::Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode,
                                 std::string_view tempPrefix);

// The manifest URL must be https; plain http only to a loopback host and only
// when allowLoopbackHTTP (a test setting).
platform::Status checkManifestURL(const std::string& url, bool allowLoopbackHTTP);

}  // namespace meshd::release
