// meshctl's help as an operator reads it: each command's --help exits 0 and
// names every sub-command word and every flag that the command's code reads
// (found in the sources: the command's function in main's table and every
// function it calls), and a missing flag's error comes with the usage.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out;  // standard output and error together
};

Ran meshctl(const std::string& args) {
  Ran r;
  const std::string cmd = std::string(MESHCTL_BINARY_PATH) + " " + args + " 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return r;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// meshctl's functions by name: the body of every definition in its sources.
std::map<std::string, std::vector<std::string>> functionBodies() {
  std::map<std::string, std::vector<std::string>> out;
  const std::regex def(
      R"(^(?:static\s+)?(?:[A-Za-z_][\w:<>&,\* ]*\s+)?([A-Za-z_]\w*)\(([^;{}]*)\)\s*(?:const\s*)?\{\s*$)");
  for (const auto& e : fs::directory_iterator(fs::path(MESHD_SOURCE_ROOT) / "cmd" / "meshctl")) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".cpp" || name.ends_with("_test.cpp")) continue;
    const std::string src = readFile(e.path());
    std::istringstream lines(src);
    std::string line;
    size_t offset = 0;
    while (std::getline(lines, line)) {
      const size_t lineStart = offset;
      offset += line.size() + 1;
      std::smatch m;
      if (!std::regex_match(line, m, def)) continue;
      const std::string fn = m[1];
      if (fn == "if" || fn == "for" || fn == "while" || fn == "switch" || fn == "catch") continue;
      // The body: from the line's "{" to its matching "}".
      size_t i = src.find('{', lineStart), j = i;
      int depth = 0;
      for (; j < src.size(); ++j) {
        if (src[j] == '{') ++depth;
        if (src[j] == '}' && --depth == 0) break;
      }
      out[fn].push_back(src.substr(i, j - i + 1));
    }
  }
  return out;
}

struct Reads {
  std::set<std::string> flags, words;
};

// What a command's function and those it calls read: flags registered on a
// flag set (or looked up by name) and sub-command words compared.
Reads readsOf(const std::string& entry, const std::map<std::string, std::vector<std::string>>& bodies) {
  const std::regex flag(R"re(\.(?:Text|Switch|Integer|Duration)\(\s*"([a-z0-9-]+)")re");
  const std::regex option(R"re(opt\["([a-z0-9-]+)"\])re");
  const std::regex required(R"re(\{"([a-z0-9-]+)",\s*&)re");  // requireFlags pairs
  const std::regex word(R"re((?:args|argv|word|sub|command)\s*(?:\[\d\])?\s*[!=]=\s*"([a-z][a-z0-9-]*)")re");
  const std::regex called(R"(\b([A-Za-z_]\w*)\s*\()");
  Reads r;
  std::set<std::string> seen;
  std::vector<std::string> todo = {entry};
  while (!todo.empty()) {
    const std::string fn = todo.back();
    todo.pop_back();
    if (!seen.insert(fn).second) continue;
    auto it = bodies.find(fn);
    if (it == bodies.end()) continue;
    for (const std::string& body : it->second) {
      for (const std::regex* re : {&flag, &option, &required})
        for (std::sregex_iterator m(body.begin(), body.end(), *re), end; m != end; ++m)
          r.flags.insert((*m)[1]);
      for (std::sregex_iterator m(body.begin(), body.end(), word), end; m != end; ++m)
        if ((*m)[1] != "help") r.words.insert((*m)[1]);
      for (std::sregex_iterator m(body.begin(), body.end(), called), end; m != end; ++m)
        if (bodies.count((*m)[1])) todo.push_back((*m)[1]);
    }
  }
  return r;
}

TEST(MeshctlHelp, EveryCommandsHelpNamesItsSubCommandsAndFlags) {
  const std::string main = readFile(fs::path(MESHD_SOURCE_ROOT) / "cmd" / "meshctl" / "main.cpp");
  const std::regex dispatch(R"re(cmd == "([a-z-]+)"\) return (\w+)\()re");
  const auto bodies = functionBodies();
  std::set<std::string> commands;
  for (std::sregex_iterator m(main.begin(), main.end(), dispatch), end; m != end; ++m) {
    const std::string cmd = (*m)[1], fn = (*m)[2];
    if (cmd == "--version" || !commands.insert(cmd).second) continue;
    SCOPED_TRACE(cmd);
    const Reads reads = readsOf(fn, bodies);
    for (const std::string help : {"--help", "-h"}) {
      const Ran r = meshctl(cmd + " " + help);
      EXPECT_EQ(r.status, 0) << r.out;
      // "--name" in a usage line, "-name" in a flag set's own list.
      for (const auto& f : reads.flags)
        EXPECT_NE(r.out.find("-" + f), std::string::npos) << "--" << f << "\n" << r.out;
      for (const auto& w : reads.words) EXPECT_NE(r.out.find(w), std::string::npos) << w << "\n" << r.out;
    }
  }
  // The table of the tool: all 23 commands and the development ones.
  EXPECT_GE(commands.size(), 25u);
  const Ran top = meshctl("--help");
  EXPECT_EQ(top.status, 0);
  for (const auto& c : commands) EXPECT_NE(top.out.find(c), std::string::npos) << c;
}

TEST(MeshctlHelp, AMissingFlagOrWordNamesTheUsage) {
  struct Case {
    std::string args, usage;
    int status;
  };
  const std::vector<Case> cases = {
      {"ledger verify", "usage: meshctl ledger verify --height HEIGHT", 1},
      {"budget status", "usage: meshctl budget {status|leases|tickets} --wallet WALLET", 1},
      // A flag where the sub-command belongs names no sub-command.
      {"budget --wallet W", "usage: meshctl budget {status|leases|tickets} --wallet WALLET", 2},
      {"budget --wallet=W", "usage: meshctl budget {status|leases|tickets} --wallet WALLET", 2},
      {"committee select", "usage: meshctl committee {status|select} --wallet WALLET", 1},
      {"settlement verify", "usage: meshctl settlement verify --height HEIGHT|--batch ID|--hash HASH", 1},
      {"ledger bootstrap-apply", "usage: meshctl ledger bootstrap-apply --approved-packet FILE", 1},
      {"sync bootstrap plan", "usage: meshctl sync bootstrap plan|run --from URL", 2},
      {"faucet-wallet create", "usage: meshctl faucet-wallet create --path WALLET --password-file FILE", 1},
      {"install-auth verify", "usage: meshctl install-auth verify --file AUTH.json", 1},
      {"update manifest-sign", "usage: meshctl update manifest-sign --file stable.json --seed-file FILE", 1},
      {"devnet settle", "relay-url", 2},
  };
  for (const auto& c : cases) {
    const Ran r = meshctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find(c.usage), std::string::npos) << c.args << ": " << r.out;
  }
  // The form that works is in the help.
  EXPECT_NE(meshctl("budget --help").out.find("meshctl budget status --wallet WALLET"), std::string::npos);
}

}  // namespace
