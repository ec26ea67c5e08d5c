/*
 * Holds the plumbing under the primer commands: it brings arguments into the form CLI11 expects,
 * prints results as single JSON lines and puts files in place so that readers see the old content
 * or the new, not a part. Writing a file first makes its directories, then goes through a
 * temporary file that is removed on each failure after it was created.
 */
#include "meshd/tools/primer_cli_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>

#include "platform/json/writer.h"

namespace meshd::tools {

using platform::ErrorCode;

namespace {

// The error number is a parameter because cleanup calls may overwrite errno before the message is
// built.
std::unexpected<platform::Error> osFailure(std::string what, int errnum) {
  return platform::fail(ErrorCode::Io, what + ": " + std::strerror(errnum));
}

}  // namespace

std::optional<int> parsePrimerFlags(CLI::App& app, const std::vector<std::string>& args, std::ostream& err) {
  // Only names the app really defines are rewritten. With --file defined, "-file=seed.json" is
  // looked up as "file" and becomes "--file=seed.json", while an unknown "-x" stays as it is and
  // is reported further down.
  std::set<std::string, std::less<>> names;
  for (const CLI::Option* opt : app.get_options()) {
    for (const auto& n : opt->get_lnames()) names.insert(n);
  }
  std::vector<std::string> given;
  for (const auto& a : args) {
    // "-name" as "--name": every flag of these commands is a long one.
    if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      std::string_view name = std::string_view(a).substr(1);
      name = name.substr(0, name.find('='));
      if (names.contains(name)) {
        given.push_back("-" + a);
        continue;
      }
    }
    given.push_back(a);
  }
  // CLI11 takes a vector of arguments last one first and consumes it from the back.
  std::reverse(given.begin(), given.end());
  try {
    app.parse(given);
  } catch (const CLI::CallForHelp&) {
    err << app.help();
    return 2;
  } catch (const CLI::ParseError& e) {
    err << e.what() << "\n" << app.help();
    return 2;
  }
  // Parsing stops at the first argument it does not know; an unknown flag
  // there is a mistake, a plain word ends the flags.
  auto rest = app.remaining();
  if (!rest.empty() && rest.front().size() > 1 && rest.front()[0] == '-') {
    err << "flag provided but not defined: " << rest.front() << "\n" << app.help();
    return 2;
  }
  return std::nullopt;
}

void writePrimerLine(std::ostream& out, const platform::json::Json& value) {
  platform::json::WriteOptions o;
  o.trailing_newline = true;
  auto text = platform::json::dump(value, o);
  out << (text ? *text : std::string("{\"ok\":false}\n"));
  out.flush();
}

// Walks upward and collects what is missing, deepest first, then creates in reverse. For /a/b/c
// with only /a present it collects /a/b/c and /a/b, and makes /a/b first. EEXIST is accepted
// because another process may create the directory in between; the final check catches a plain
// file of that name.
platform::Status makePrivateDirs(const std::string& dir) {
  std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto cur = p; !cur.empty(); cur = cur.parent_path()) {
    if (std::filesystem::exists(cur, ec)) break;
    missing.push_back(cur);
    if (cur == cur.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return osFailure("mkdir " + it->string(), errno);
  }
  if (!std::filesystem::is_directory(p, ec)) {
    return platform::fail(ErrorCode::Io, "mkdir " + p.string() + ": not a directory");
  }
  return {};
}

platform::Status writeFileReplacing(const std::string& path, std::string_view content, unsigned mode) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (!dir.empty()) {
    if (auto st = makePrivateDirs(dir.string()); !st) return st;
  }
  // The temporary file must lie in the target's directory, since rename cannot cross filesystems.
  // The process id keeps two runs apart, and O_EXCL refuses a leftover of the same name.
  std::filesystem::path tmp = (dir.empty() ? std::filesystem::path(".") : dir) /
                              ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return osFailure("create " + tmp.string(), errno);
  auto abandon = [&](std::string what) {
    // Saved first, as close and unlink may change errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return osFailure(std::move(what), e);
  };
  // The mode given to open is cut by the umask; this sets it exactly.
  if (::fchmod(fd, mode) != 0) return abandon("chmod " + tmp.string());
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write " + tmp.string());
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not point to content that
  // never reached the disk.
  if (::fsync(fd) != 0) return abandon("sync " + tmp.string());
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return osFailure("close " + tmp.string(), e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return osFailure("rename " + target.string(), e);
  }
  return {};
}

}  // namespace meshd::tools
