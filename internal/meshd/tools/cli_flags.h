// The flag reader of the one-shot tools: a flag is its name after one or two
// dashes, its value after "=" or as the next argument; a switch takes no
// value or "=true"/"=false" (also 1, t, T, TRUE, True and their false forms);
// reading stops at the first argument that is not a flag, or after "--".
// -h, -help and their two-dash forms ask for the flag list.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "meshd/frame/env.h"
#include "platform/error.h"

namespace meshd::tools {

// The error text of a request for the flag list.
inline constexpr std::string_view kFlagHelpRequested = "flag: help requested";

class FlagSet {
 public:
  // output: where Parse writes an error line and the flag list (nullptr: nowhere).
  FlagSet(std::string name, std::ostream* output) : name_(std::move(name)), output_(output) {}

  // The target's value when the flag is added is its default.
  void Text(std::string name, std::string* target, std::string help);
  void Switch(std::string name, bool* target, std::string help);
  void Integer(std::string name, int64_t* target, std::string help);
  // A duration text: decimal numbers each with a unit (ns, us, ms, s, m, h), "30s", "1m30s".
  void Duration(std::string name, frame::Duration* target, std::string help);

  // Sets the targets of the flags given; the first problem ends the reading
  // with its text (kFlagHelpRequested for -h), after which the output has the
  // text (not for help) and the flag list.
  platform::Status Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool Given(std::string_view name) const;
  bool HelpRequested() const { return help_; }

  // "usage of <name>:" and one line per flag, by name.
  void PrintFlags(std::ostream& out) const;

 private:
  enum class Kind { Text, Switch, Integer, Duration };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
    std::string def;
  };
  const Flag* find(std::string_view name) const;
  platform::Status failWith(std::string text);

  std::string name_;
  std::ostream* output_;
  std::vector<Flag> flags_;
  std::vector<std::string> given_;
  std::vector<std::string> rest_;
  bool help_ = false;
};

// Splits a switch value: 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
bool parseSwitchValue(std::string_view text, bool* out);

// A duration as the flag list shows its default: "30s", "2m0s", "1h0m0s", "500ms", "0s".
std::string formatFlagDuration(frame::Duration d);

}  // namespace meshd::tools
