/*
 * Carries a release from its manifest entry to an installed package and then asks whether the node
 * is ready. The manifest yields a package address, the download is compared with the expected
 * digest before it reaches the disk, and apt-get installs the stored file through
 * runUpdateCommand. The verifiedDeb object owns the directory of that file, so it has to stay
 * alive until the installation has ended. For the check afterwards, chooseDeploymentHealthURL
 * derives a local address from the active slot or the listen setting, and
 * checkUpdateHealthWithFallback accepts it when the strict check fails. Failures travel back as
 * results whose text includes the output or answer that caused them.
 */
#include "meshd/release/update_package.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "meshd/frame/env.h"
#include "meshd/frame/private_file.h"
#include "meshd/frame/text.h"
#include "meshd/release/manifest_fetch.h"
#include "platform/crypto/digest.h"
#include "platform/http/client.h"

// Read by runUpdateCommand, which copies it for each child and leaves this process's own
// environment unchanged.
extern char** environ;

namespace meshd::release {

using platform::ErrorCode;
using platform::fail;

namespace {

std::string pkgTrim(std::string_view s) { return std::string(frame::trimSpace(s)); }

// Lets a unique_ptr free the libcurl URL handle on each of the early returns in resolveDebURL.
struct DebURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Host and port of a listen address; false when it does not split.
bool splitListenAddress(const std::string& addr, std::string* host, std::string* port) {
  if (addr.empty()) return false;
  // Bracketed IPv6 form: in "[::]:38982" the bracket closes at index 3, so the host is "::" and
  // the port "38982". A colon has to follow the bracket at once.
  if (addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
    return port->find(':') == std::string::npos;
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  // A colon left in the host means IPv6 without brackets, where the port cannot be told from the
  // address. Both outputs have been written by then, so callers must look at the return value
  // first.
  return host->find(':') == std::string::npos;
}

// Turns a listen host into one that can be connected to: wildcard addresses become the loopback
// address of the same family. Brackets are added last, so "::" first becomes "::1" and then
// "[::1]".
std::string localHTTPOrigin(std::string host, const std::string& port) {
  host = pkgTrim(host);
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + port;
}

std::string waitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  // SIGKILL is spelled by hand so that it reads the same as the text runUpdateCommand gives at its
  // deadline, whatever strsignal would return.
  if (WIFSIGNALED(status)) return std::string("signal: ") + (WTERMSIG(status) == SIGKILL ? "killed" : strsignal(WTERMSIG(status)));
  return "unknown wait status";
}

}  // namespace

// Moving clears dir_ in the source, so just one object removes the directory. The error_code
// overload keeps a failed removal from throwing out of a destructor.
verifiedDeb::~verifiedDeb() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

platform::Result<std::string> resolveDebURL(const std::string& manifestURL, const ReleaseManifest& m) {
  // A full URL in the manifest is returned as it stands, trimmed but not parsed, and the path is
  // then ignored.
  if (std::string url = pkgTrim(m.Deb.URL); !url.empty()) return url;
  std::unique_ptr<CURLU, DebURLDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, manifestURL.c_str(), 0) != CURLUE_OK)
    return fail(ErrorCode::InvalidArgument, "parse " + manifestURL + ": invalid URL");
  const std::string path = pkgTrim(m.Deb.Path);
  if (path.empty()) return fail(ErrorCode::InvalidArgument, "release manifest deb path is empty");
  // The query and fragment belong to the manifest's address, for example ?t=1, and are cleared
  // before the path is applied.
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  // On a handle that already holds a URL, libcurl resolves the new text against it. "pool/x.deb"
  // replaces the last segment of /relay/stable.json, giving /relay/pool/x.deb, while "/pool/x.deb"
  // replaces the whole path.
  if (curl_url_set(u.get(), CURLUPART_URL, path.c_str(), 0) != CURLUE_OK)
    return fail(ErrorCode::InvalidArgument, "parse " + path + ": invalid URL");
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out)
    return fail(ErrorCode::InvalidArgument, "parse " + path + ": invalid URL");
  // libcurl allocated the text, so it is copied first and then released with curl_free.
  std::string result(out);
  curl_free(out);
  return result;
}

platform::Result<verifiedDeb> downloadVerifiedDeb(const std::string& url, const std::string& expectedSHA256,
                                                  Duration limit, const std::string& workDir) {
  const std::string expected = frame::asciiLower(pkgTrim(expectedSHA256));
  // Refused before any request is made, because without a digest there is nothing to compare the
  // package with.
  if (expected.empty()) return fail(ErrorCode::InvalidArgument, "release manifest expected deb sha256 is empty");
  platform::http::ClientRequest req;
  req.url = url;
  req.timeout = limit;
  platform::http::Client client(releaseClientOptions());
  auto resp = client.do_request(req);
  if (!resp) return std::unexpected(resp.error().wrap("download deb"));
  if (resp->status < 200 || resp->status > 299)
    return fail(ErrorCode::Unavailable,
                "download deb: HTTP " + std::to_string(resp->status) + ": " + pkgTrim(resp->body));
  // The hash is taken over the body in memory, so a mismatch leaves neither a file nor a directory
  // behind.
  const std::string got = platform::crypto::sha256Hex(resp->body);
  if (got != expected)
    return fail(ErrorCode::InvalidArgument, "deb sha256 mismatch: got " + got + ", want " + pkgTrim(expectedSHA256));
  std::error_code ec;
  std::filesystem::create_directories(workDir, ec);
  if (ec) return fail(ErrorCode::Io, "create " + workDir + ": " + ec.message());
  // mkdtemp replaces the six X characters in place, so after the call tmpl holds the real
  // directory name.
  std::string tmpl = (std::filesystem::path(workDir) / ".orvek-relay-deb-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return fail(ErrorCode::Io, "create package directory: " + std::string(std::strerror(errno)));
  // Ownership starts before the file is written: if the write fails, the return destroys deb and
  // the new directory goes with it.
  verifiedDeb deb(tmpl, tmpl + "/orvek-relay.deb");
  if (auto st = frame::writePrivateFile(deb.file(), resp->body); !st)
    return std::unexpected(st.error().wrap("store deb"));
  return deb;
}

platform::Status validateAptSource(std::string_view raw) {
  const std::string line = pkgTrim(raw);
  auto bad = [] {
    return fail(ErrorCode::InvalidArgument,
                "apt source must be one https deb line with signed-by and without trusted=yes");
  };
  // Trimming has already removed outer line ends, so one found here would start a second source
  // line. The blank after "deb" also keeps deb-src out.
  if (line.find_first_of("\r\n") != std::string::npos || !line.starts_with("deb ")) return bad();
  std::string_view rest = std::string_view(line).substr(4);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '[') return bad();
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return bad();
  const std::string options = frame::asciiLower(rest.substr(1, close - 1));
  // The word is refused anywhere between the brackets, so trusted=no or a key path containing it
  // is turned down too.
  if (options.find("signed-by=") == std::string::npos || options.find("trusted") != std::string::npos) return bad();
  rest.remove_prefix(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!frame::asciiLower(rest).starts_with("https://")) return bad();
  return {};
}

platform::Status applyAPTUpdate(const EnvMap& updaterFile, const std::string& debFile, Duration limit,
                                const std::string& root) {
  // Only the root-owned updater file names the source: the environment could
  // otherwise add a repository that apt trusts.
  if (const std::string source = fileValue(updaterFile, "ORVEK_RELAY_UPDATE_APT_SOURCE"); !source.empty()) {
    if (auto st = validateAptSource(source); !st) return std::unexpected(st.error().wrap("write apt source"));
    const std::string path = underRoot(root, std::string(kAptSourceFile));
    std::error_code ec;
    // The result in ec is not examined; if the directory could not be made, the write that follows
    // reports the failure.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (auto st = writeFileAtomic(path, source + "\n", 0644, ".orvek-relay-apt-"); !st)
      return std::unexpected(st.error().wrap("write apt source"));
  }
  // Both commands share this one deadline. With the default 180 s, an update that takes 50 s
  // leaves 130 s for the install.
  const auto deadline = std::chrono::steady_clock::now() + (limit.count() > 0 ? limit : std::chrono::seconds(180));
  if (auto st = runUpdateCommand(deadline, "apt-get", {"update"}); !st) return st;
  // The option limits apt to upgrading a package that is already installed. The slash in debFile
  // makes apt read it as a local file and not as a package name.
  return runUpdateCommand(deadline, "apt-get", {"install", "-y", "--only-upgrade", debFile});
}

// Runs one program to its end or to the deadline, collecting stdout and stderr together. Success
// is exit status 0 alone; otherwise the error carries the command line, the reason and the trimmed
// output.
platform::Status runUpdateCommand(std::chrono::steady_clock::time_point deadline, const std::string& program,
                                  const std::vector<std::string>& args) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
  auto failed = [&](const std::string& runError, const std::string& output) {
    return fail(ErrorCode::Unavailable, program + " " + joined + " failed: " + runError + ": " + pkgTrim(output));
  };
  int out[2];
  // Close-on-exec keeps both pipe ends out of children started elsewhere in the process; the
  // copies made with dup2 below do not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return failed(std::strerror(errno), "");
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
  envStore.emplace_back("DEBIAN_FRONTEND=noninteractive");
  std::vector<char*> envp;
  // Pointers are taken only once envStore has stopped growing, since another append could move the
  // strings and leave them dangling. The argument list below is built in the same order.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input comes from /dev/null, so a command that tries to read an answer gets end of file instead
  // of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // The node's sockets stay with the node.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // A name without a slash, such as apt-get, is looked up in PATH. The error number is returned
  // and not put in errno, which is why rc goes to strerror.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write end is closed next. While it stayed open, read would not report end of file
  // after the child had finished.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return failed(std::string("exec: \"") + program + "\": " + std::strerror(rc), "");
  }
  std::string output;
  bool killed = false;
  char buf[4096];
  // Each round looks at the clock first, so a child that prints without pause cannot outrun the
  // deadline.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    // Waits for the time left but at most one second, which also keeps the value within int. A
    // timeout or an interrupted call just starts the next round.
    const int pr = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the last write end has been closed, normally because the child has exited.
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Collects the child in the killed case too, so no zombie remains; a signal that interrupts the
  // wait only repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) return failed("signal: killed", output);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed(waitText(status), output);
  return {};
}

std::string readLimitedErrorBody(std::string_view body, int64_t limit) {
  if (limit <= 0) limit = 2048;
  // The limit counts bytes before trimming, so a body of exactly 2048 bytes gets no marker and one
  // of 2049 does.
  if (body.size() <= static_cast<std::size_t>(limit)) return pkgTrim(body);
  return pkgTrim(body.substr(0, static_cast<std::size_t>(limit))) + "... (truncated)";
}

platform::Status checkUpdateHealth(const std::string& url, Duration limit) {
  platform::http::ClientRequest req;
  req.url = url;
  req.timeout = limit;
  // One byte more than the 2048 quoted below, so that readLimitedErrorBody can tell a body that
  // was cut from one that just fits. Keeping the partial answer lets the status decide even when
  // the body is longer.
  req.max_response_bytes = 2049;
  req.keep_partial_answer = true;
  platform::http::Client client(releaseClientOptions());
  auto resp = client.do_request(req);
  if (!resp) return std::unexpected(resp.error().wrap("healthcheck failed"));
  if (resp->status >= 200 && resp->status <= 299) return {};
  return fail(ErrorCode::Unavailable, "healthcheck HTTP " + std::to_string(resp->status) + ": " +
                                          readLimitedErrorBody(resp->body, 2048));
}

// Asks the strict URL first and the deployment URL only if that fails, so a call can take up to
// twice the limit. A Warning in the result marks a pass that came from the second probe.
platform::Result<healthPass> checkUpdateHealthWithFallback(const std::string& strictURL,
                                                           const std::string& deployURL, Duration limit) {
  const std::string strict = pkgTrim(strictURL), deploy = pkgTrim(deployURL);
  auto first = checkUpdateHealth(strict, limit);
  if (first) return healthPass{strict, ""};
  // URLs that are equal after normalisation would repeat the probe that has just failed, so the
  // first error is returned instead.
  if (!deploy.empty() && normalizedBaseURL(deploy) != normalizedBaseURL(strict)) {
    auto second = checkUpdateHealth(deploy, limit);
    if (second) return healthPass{deploy, "strict cluster readiness was still settling; local deployment readiness passed"};
    return fail(ErrorCode::Unavailable, "strict healthcheck failed: " + first.error().message() +
                                            "; deployment healthcheck failed: " + second.error().message());
  }
  return std::unexpected(first.error());
}

// Combines the host of the listen setting with the port of the active slot; the listen port itself
// is not used. An absent file, an unknown slot name or an address that does not split gives an
// empty string, which sends the caller to its next choice.
std::string updateActiveSlotDeploymentHealthURL(const EnvMap& relay, const EnvMap& updater, const std::string& root) {
  const std::string slotFile =
      underRoot(root, updateValue(updater, "ORVEK_RELAY_UPDATE_ACTIVE_SLOT_FILE", "/var/lib/orvek-relay/active-slot"));
  auto text = frame::readFileText(slotFile);
  const std::string slot = text ? pkgTrim(*text) : std::string();
  std::string port;
  if (slot == "blue") port = updateValue(updater, "ORVEK_RELAY_BLUE_PORT", "9101");
  else if (slot == "green") port = updateValue(updater, "ORVEK_RELAY_GREEN_PORT", "9102");
  else return {};
  std::string host, listenPort;
  if (!splitListenAddress(fileValue(relay, "MESHD_LISTEN"), &host, &listenPort)) return {};
  return localHTTPOrigin(host, port) + "/deploy/readyz";
}

std::string updateRuntimeDeploymentHealthURL(const EnvMap& relay) {
  std::string host, port;
  // A blank port is refused here, as this variant takes the port from the listen address and would
  // otherwise build a URL ending in a bare colon.
  if (!splitListenAddress(fileValue(relay, "MESHD_LISTEN"), &host, &port) || pkgTrim(port).empty()) return {};
  return localHTTPOrigin(host, port) + "/deploy/readyz";
}

std::string chooseDeploymentHealthURL(const std::string& readinessURL, const EnvMap& relay, const EnvMap& updater,
                                      const std::string& root) {
  const std::string d =
      updateValue(updater, "ORVEK_RELAY_UPDATE_DEPLOY_HEALTH_URL", "http://127.0.0.1:38982/deploy/readyz");
  if (std::string slot = updateActiveSlotDeploymentHealthURL(relay, updater, root); !slot.empty()) return slot;
  if (normalizedBaseURL(d) == normalizedBaseURL(readinessURL)) {
    if (std::string runtime = updateRuntimeDeploymentHealthURL(relay); !runtime.empty()) return runtime;
  }
  return d;
}

}  // namespace meshd::release
