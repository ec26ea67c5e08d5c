// Test helpers: environment changes that are undone when the test ends, so
// tests can run in any order.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace meshd::frame::test_support {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [key, value] : saved_) {
      if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(key.c_str());
      }
    }
  }

  void set(const std::string& key, const std::string& value) {
    remember(key);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& key) {
    remember(key);
    ::unsetenv(key.c_str());
  }
  // Keys a test may change indirectly (through a .env file) are recorded first.
  void watch(const std::string& key) { remember(key); }

 private:
  void remember(const std::string& key) {
    if (saved_.contains(key)) return;
    const char* v = std::getenv(key.c_str());
    saved_[key] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace meshd::frame::test_support
