#include "output.h"

#include <cstdio>
#include <cstdlib>

#include "platform/json/writer.h"

namespace meshctl {

namespace json = platform::json;

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "ERROR: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
  std::exit(1);
}

namespace {

void indentTo(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void writeIndented(std::string& out, const json::Json& v, int depth) {
  auto members = [&](const auto& items) {
    if (items.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, val] : items) {
      if (!first) out += ',';
      first = false;
      indentTo(out, depth + 1);
      json::append_quoted(out, k);
      out += ": ";
      writeIndented(out, val, depth + 1);
    }
    indentTo(out, depth);
    out += '}';
  };
  switch (v.kind()) {
    case json::Kind::Object: members(v.as_object()); return;
    case json::Kind::Record: members(v.as_record().fields); return;
    case json::Kind::Array: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        indentTo(out, depth + 1);
        writeIndented(out, a[i], depth + 1);
      }
      indentTo(out, depth);
      out += ']';
      return;
    }
    default: {
      auto s = json::dump(v);
      out += s ? *s : "null";
    }
  }
}

}  // namespace

std::string indentedJSON(const json::Json& value) {
  std::string out;
  writeIndented(out, value, 0);
  out += '\n';
  return out;
}

void printJSON(const json::Json& value) {
  std::string s = indentedJSON(value);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace meshctl
