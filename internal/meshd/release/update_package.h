// The updater's last steps: the package download checked against the signed
// digest, its installation through apt, and the readiness checks afterwards.
#pragma once

#include <string>
#include <vector>

#include "meshd/release/release_manifest.h"
#include "meshd/release/update_settings.h"
#include "platform/error.h"

namespace meshd::release {

inline constexpr std::string_view kAptSourceFile = "/etc/apt/sources.list.d/orvek-relay.list";
inline constexpr std::string_view kPackageName = "orvek-relay";

platform::Result<std::string> resolveDebURL(const std::string& manifestURL, const ReleaseManifest& m);

// A downloaded package in a private directory; the directory goes with it.
class verifiedDeb {
 public:
  verifiedDeb() = default;
  verifiedDeb(std::string dir, std::string file) : dir_(std::move(dir)), file_(std::move(file)) {}
  verifiedDeb(verifiedDeb&& o) noexcept : dir_(std::move(o.dir_)), file_(std::move(o.file_)) { o.dir_.clear(); }
  verifiedDeb& operator=(verifiedDeb&&) = delete;
  ~verifiedDeb();
  const std::string& file() const { return file_; }

 private:
  std::string dir_;
  std::string file_;
};

// Downloads the package into a new 0700 directory under workDir as a 0600
// file and checks its SHA-256 (letter case ignored) against the expected digest.
platform::Result<verifiedDeb> downloadVerifiedDeb(const std::string& url, const std::string& expectedSHA256,
                                                  Duration limit, const std::string& workDir);

// The apt source line: https, with signed-by, never trusted=yes.
platform::Status validateAptSource(std::string_view line);

// apt-get update, then apt-get install of the verified file, under one
// deadline; the source file (from the updater file only) is written first
// under the root.
platform::Status applyAPTUpdate(const EnvMap& updaterFile, const std::string& debFile, Duration limit,
                                const std::string& root);

platform::Status runUpdateCommand(std::chrono::steady_clock::time_point deadline, const std::string& program,
                                  const std::vector<std::string>& args);

platform::Status checkUpdateHealth(const std::string& url, Duration limit);
std::string readLimitedErrorBody(std::string_view body, int64_t limit);

struct healthPass {
  std::string URL;
  std::string Warning;
};
platform::Result<healthPass> checkUpdateHealthWithFallback(const std::string& strictURL,
                                                           const std::string& deployURL, Duration limit);

std::string updateActiveSlotDeploymentHealthURL(const EnvMap& relay, const EnvMap& updater, const std::string& root);
std::string updateRuntimeDeploymentHealthURL(const EnvMap& relay);
std::string chooseDeploymentHealthURL(const std::string& readinessURL, const EnvMap& relay, const EnvMap& updater,
                                      const std::string& root);

}  // namespace meshd::release
