// The signed release manifest: its record, shape check, canonical signed text,
// signature check against the release owner keys, and signing with a seed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/value.h"

namespace meshd::release {

struct ReleaseManifestDeb {
  std::string Path;
  std::string URL;
  std::string AptRepository;
  std::string SHA256;
  int64_t Size = 0;
};

struct ReleaseManifest {
  std::string Schema;
  std::string Service;
  std::string Channel;
  std::string Version;
  std::string Commit;
  std::string BuildTime;
  ReleaseManifestDeb Deb;
  std::string SHA256;
  std::string ProtocolVersion;
  std::string CryptoProfile;
  std::string MinSupportedPeerVersion;
  std::string SchemaVersion;
  std::string MigrationMode;
  std::string NotBefore;
  int64_t RolloutWindowSec = 0;
  bool RequiresCoordinatedRestart = false;
  bool SecurityHotfix = false;
  std::string Signature;
};

// Unknown keys are ignored; a known key of the wrong type fails.
platform::Result<ReleaseManifest> decodeReleaseManifest(std::string_view bytes);
// Keys in record order; build_time left out when empty.
platform::json::Json releaseManifestJSON(const ReleaseManifest& m);

// The trimmed deb sha256, else the trimmed top-level one.
std::string releaseManifestSHA256(const ReleaseManifest& m);

platform::Status ValidateReleaseManifestShape(const ReleaseManifest& m);
std::string CanonicalReleaseManifestMessage(const ReleaseManifest& m);
platform::Status VerifyReleaseManifest(const platform::Context& ctx, const std::vector<std::string>& ownerKeys,
                                       const std::string& lattixPath, const ReleaseManifest& m);

platform::Result<std::string> normalizeManifestSigningSeed(std::string_view text);
platform::Result<std::string> readManifestSigningSeed(const std::string& path);
// The seed goes to lattix on its standard input, never on its command line.
platform::Result<std::string> signManifestWithSeed(const platform::Context& ctx, const std::string& lattixPath,
                                                   std::string_view digest, const std::string& seedHex);

}  // namespace meshd::release
