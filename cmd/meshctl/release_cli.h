// What the release commands (install-auth, setup, update) share: flag
// reading with the tool's exit statuses, and the default helper paths.
#pragma once

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "meshd/frame/durations.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/tools/cli_flags.h"

namespace meshctl::release_cli {

inline std::vector<std::string> argsAfter(int argc, char** argv, int first) {
  std::vector<std::string> out;
  for (int i = first; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

// Parses the flags; returns the exit status when the command must end (0 for
// help, 2 for a flag error), or -1 to go on.
inline int parseReleaseFlags(meshd::tools::FlagSet& flags, const std::vector<std::string>& args) {
  auto st = flags.Parse(args);
  if (st) return -1;
  return flags.HelpRequested() ? 0 : 2;
}

// A duration flag's text; a bad one is a flag error (status 2).
inline bool parseDurationFlag(meshd::tools::FlagSet& flags, const std::string& name, const std::string& text,
                              std::chrono::nanoseconds* out) {
  auto d = meshd::frame::parseDuration(text);
  if (!d) {
    std::cerr << "invalid value \"" << text << "\" for flag -" << name << ": parse error\n";
    flags.PrintFlags(std::cerr);
    return false;
  }
  *out = *d;
  return true;
}

inline std::string releaseEnvTrim(const char* key) {
  return std::string(meshd::frame::trimSpace(meshd::frame::lookupEnv(key).value_or("")));
}

inline std::string releaseDefaultPQCLI() {
  if (std::string v = releaseEnvTrim("LATTIX_PATH"); !v.empty()) return v;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status("/usr/lib/orvek-relay/lattix", ec)))
    return "/usr/lib/orvek-relay/lattix";
  return "/usr/share/orvek/relay/bin/lattix";
}

inline std::string releaseDefaultOwnerKeysFile() {
  if (std::string v = releaseEnvTrim("ORVEK_RELAY_OWNER_PUBKEYS_FILE"); !v.empty()) return v;
  return "/usr/share/orvek/relay/owner-public-keys.json";
}

}  // namespace meshctl::release_cli
