/*
 * Reads command line flags into variables owned by the caller. The adding methods record a name, a
 * kind, a pointer to the target and the default as text; Parse then walks the arguments, looks
 * each name up, converts the value by its kind and writes through the pointer. All flags must
 * therefore be added before Parse runs. Every problem leaves through failWith, which prints the
 * flag list if there is an output and returns the text as an InvalidArgument status.
 */
#include "meshd/tools/cli_flags.h"

#include <algorithm>

#include <fmt/format.h>

#include "meshd/frame/durations.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"

namespace meshd::tools {

// Matches the whole text by exact case, so "yes", "tRUE" and an empty text are refused. *out is
// written only on a match.
bool parseSwitchValue(std::string_view text, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

// The target is kept as a bare pointer, so it has to live until Parse is done. The default is
// copied as text here, and later changes to the target do not alter what the list shows.
void FlagSet::Text(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), Kind::Text, target, std::move(help), *target});
}

void FlagSet::Switch(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), Kind::Switch, target, std::move(help), *target ? "true" : "false"});
}

void FlagSet::Integer(std::string name, int64_t* target, std::string help) {
  flags_.push_back({std::move(name), Kind::Integer, target, std::move(help), std::to_string(*target)});
}

void FlagSet::Duration(std::string name, frame::Duration* target, std::string help) {
  flags_.push_back({std::move(name), Kind::Duration, target, std::move(help), formatFlagDuration(*target)});
}

std::string formatFlagDuration(frame::Duration d) {
  using std::chrono::duration_cast;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow, so one is added before the negation and given
  // back in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest == 0) return s;
    // Adding the unit keeps the leading zeros of the fraction: 1050 ns has rest 50, "1050" without
    // its first digit is "050", and with the trailing zero gone the result is "1.05us".
    std::string digits = std::to_string(unit + rest).substr(1);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return s + "." + digits;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "us";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  const uint64_t secNs = 1000000000;
  uint64_t totalSec = u / secNs;
  // The seconds within the minute with their fraction: 90 s gives "30s" here and "1m30s" below.
  std::string secs = frac(u % (60 * secNs), secNs) + "s";
  if (totalSec < 60) return sign + secs;
  uint64_t mins = totalSec / 60;
  if (mins < 60) return sign + std::to_string(mins) + "m" + secs;
  // Hours are the largest unit, so 8760 hours read "8760h0m0s".
  return sign + std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + secs;
}

// The pointer leads into flags_, so adding another flag may invalidate it. If a name was added
// twice, the first one wins.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

bool FlagSet::Given(std::string_view name) const {
  return std::ranges::find(given_, name) != given_.end();
}

void FlagSet::PrintFlags(std::ostream& out) const {
  out << "usage of " << name_ << ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &Flag::name);
  for (const Flag* f : sorted) {
    std::string left = "-" + f->name;
    if (f->kind == Kind::Text) left += " text";
    if (f->kind == Kind::Integer) left += " int";
    if (f->kind == Kind::Duration) left += " duration";
    out << "  " << left << "\n      " << f->help;
    // A zero default is not shown; a switch that starts as true is, since its user needs "=false".
    const bool zero = f->def.empty() || (f->kind == Kind::Switch && f->def == "false") ||
                      (f->kind == Kind::Integer && f->def == "0") ||
                      (f->kind == Kind::Duration && f->def == "0s");
    if (!zero) out << " (default " << (f->kind == Kind::Text ? "\"" + f->def + "\"" : f->def) << ")";
    out << "\n";
  }
}

// help_ has to be set before this call, because it keeps the text out of the output; the status
// carries the text either way.
platform::Status FlagSet::failWith(std::string text) {
  if (output_) {
    if (!help_) *output_ << text << "\n";
    PrintFlags(*output_);
  }
  return platform::fail(platform::ErrorCode::InvalidArgument, std::move(text));
}

platform::Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is no flag: it ends the reading and stays among the remaining arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++i;  // "--" ends the flags and is itself consumed
      break;
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return failWith("bad flag syntax: " + arg);
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits, so "-day=a=b" gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const Flag* flag = find(name);
    if (!flag) {
      // Asked only after find failed, so a tool may define its own h or help flag.
      if (name == "h" || name == "help") {
        help_ = true;
        return failWith(std::string(kFlagHelpRequested));
      }
      return failWith(fmt::format("flag provided but not defined: -{}", name));
    }
    if (flag->kind == Kind::Switch) {
      bool on = true;
      if (hasValue && !parseSwitchValue(value, &on))
        return failWith(fmt::format("invalid boolean value \"{}\" for -{}", value, name));
      *static_cast<bool*>(flag->target) = on;
    } else {
      std::string v;
      if (hasValue) {
        v = std::string(value);
      } else if (i + 1 < args.size()) {
        // The next argument is taken even if it begins with a dash.
        v = args[++i];
      } else {
        return failWith(fmt::format("flag needs an argument: -{}", name));
      }
      // The kind decides the cast, which holds because each adding method pairs its kind with one
      // target type.
      if (flag->kind == Kind::Text) {
        *static_cast<std::string*>(flag->target) = std::move(v);
      } else if (flag->kind == Kind::Duration) {
        auto d = frame::parseDuration(v);
        if (!d) return failWith(fmt::format("invalid value \"{}\" for flag -{}: parse error", v, name));
        *static_cast<frame::Duration*>(flag->target) = *d;
      } else {
        auto n = frame::parseDecimalInt64(v);
        if (!n) return failWith(fmt::format("invalid value \"{}\" for flag -{}", v, name));
        *static_cast<int64_t*>(flag->target) = *n;
      }
    }
    given_.emplace_back(name);
  }
  // Not reached on an error: the remaining arguments are then not updated, while flags read
  // earlier have already changed their targets.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace meshd::tools
