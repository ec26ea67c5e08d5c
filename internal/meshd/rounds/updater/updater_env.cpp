/*
 * Finds the updater's environment file, reads it whole and parses it line by line into a sorted
 * map. Reading and parsing are apart, so the parser also works on text that never was a file.
 */
#include <fstream>
#include <sstream>

#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "meshd/rounds/updater/updater.h"

namespace meshd::rounds {

std::string updateStatusEnvFile() {
  auto path = frame::lookupEnv("RELAY_UPDATER_ENV_FILE");
  if (path && !frame::trimSpace(*path).empty()) return *path;
  return std::string(kDefaultUpdaterEnvFile);
}

std::map<std::string, std::string> parseRelayUpdaterEnv(std::string_view content) {
  std::map<std::string, std::string> out;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    // Without a newline, end is npos and substr takes the whole rest. The trim also removes the
    // '\r' of a CRLF line.
    std::string_view line = frame::trimSpace(content.substr(0, end));
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    // Splits at the first "=", so "U=a=b" gives U the value "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = frame::trimSpace(line.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // The key is trimmed again because spaces may follow "export " or stand before "=". Assignment
    // lets a later line replace an earlier one.
    out[std::string(frame::trimSpace(line.substr(0, eq)))] = std::string(value);
  }
  return out;
}

std::map<std::string, std::string> readRelayUpdaterEnv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return {};
  return parseRelayUpdaterEnv(content.str());
}

}  // namespace meshd::rounds
