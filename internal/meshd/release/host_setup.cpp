/*
 * Prepares a host to run a relay node: it checks the options, creates the directories, installs
 * credentials and writes relay.env, updater.env and peers.json. setupRelayNode drives the run, and
 * the other functions are its steps for paths, environment text, the local origin and the
 * bootstrap relay's settings hash. Environment files are read as text, parsed for existing values
 * and rewritten line by line, so settings that setup does not manage survive a rerun. Credentials
 * that are absent do not fail the run; they are collected in the report, which then says blocked.
 * The signed install authorization is verified only after the files are in place and only when
 * nothing is missing.
 */
#include "meshd/release/host_setup.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "meshd/frame/text.h"
#include "meshd/release/install_auth.h"
#include "meshd/release/manifest_fetch.h"
#include "meshd/release/update_settings.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshd::release {

namespace json = platform::json;
namespace fs = std::filesystem;
using platform::ErrorCode;
using platform::fail;

namespace {

constexpr const char* kConfigDir = "/etc/orvek/relay";
// The key paths go into the environment files exactly as written here, without the setup root,
// because the services see them from inside that root. Setup's own file access goes through
// setupPath. With root /mnt/img the key lands under /mnt/img/etc/orvek/relay while relay.env still
// names /etc/orvek/relay.
constexpr const char* kNodeKeyHostPath = "/etc/orvek/relay/node-signing-key.pem";
constexpr const char* kOwnerKeyHostPath = "/etc/orvek/relay/owner-signing-key.pem";
constexpr const char* kReleaseKeysHostPath = "/etc/orvek/relay/release-owner-public-keys.json";

std::string setupTrim(std::string_view s) { return std::string(frame::trimSpace(s)); }

std::string errnoText() { return std::strerror(errno); }

// The file's bytes; nullopt when it does not exist.
platform::Result<std::optional<std::string>> readSetupFile(const std::string& path) {
  // Binary mode keeps the bytes exact, which matters because installSetupCredential compares whole
  // contents.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Absence is an ordinary result and not an error: callers use it to fall back to a template or
    // to report a missing credential. Other open failures, such as denied permission, stay errors.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(ErrorCode::Io, "open " + path + ": " + errnoText());
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail(ErrorCode::Io, "read " + path + ": " + errnoText());
  return std::optional<std::string>(buf.str());
}

// Drops a carriage return only when a line feed follows; a lone one is kept as part of the line.
std::string crlfToLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// Text that ends in a line feed yields a final empty line, so "a\nb\n" gives a, b and an empty
// string. Empty input gives one empty line, so the result is never empty.
std::vector<std::string> splitLF(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = s.find('\n', start);
    lines.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Returns -1 for a character that is not a hex digit. Used both for escapes and for checking the
// settings hash.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes: U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
// It does no range check; the caller has to reject surrogates and values above 10FFFF first.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A double-quoted literal with backslash escapes; nullopt when it is not one.
std::optional<std::string> unquoteSetupValue(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string_view s = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A bare quote inside the literal means the outer quotes do not belong together, as in "a"
    // "b", so the whole value is refused.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the last inner character has escaped the closing quote, so the literal never
    // ended.
    if (++i >= s.size()) return std::nullopt;
    const char e = s[i];
    // Reads n hex digits after the escape letter. The index moves only on success and then rests
    // on the last digit, so that the loop's own increment steps past it. Eight digits just fill
    // the 32 bits.
    auto hexRun = [&](std::size_t n) -> std::optional<uint32_t> {
      uint32_t v = 0;
      for (std::size_t k = 1; k <= n; ++k) {
        if (i + k >= s.size()) return std::nullopt;
        const int d = hexDigitValue(s[i + k]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
      }
      i += n;
      return v;
    };
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        auto v = hexRun(2);
        if (!v) return std::nullopt;
        out.push_back(static_cast<char>(*v));
        break;
      }
      case 'u':
      case 'U': {
        auto v = hexRun(e == 'u' ? 4 : 8);
        // Surrogate halves and values above 10FFFF are not characters and have no valid UTF-8
        // form.
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        appendUTF8(out, *v);
        break;
      }
      default: {
        // What remains must be exactly three octal digits, the first of them already in e. \101
        // gives 1*64 + 0*8 + 1 = 65, the letter A; \400 would be 256 and is refused below as too
        // big for a byte.
        if (e < '0' || e > '7' || i + 2 >= s.size()) return std::nullopt;
        uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          const char d = s[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return std::nullopt;
        out.push_back(static_cast<char>(v));
        // Two more digits were used; the loop's increment accounts for the third.
        i += 2;
      }
    }
  }
  return out;
}

// Bytes means something only when Present is true, since an existing but empty file also has empty
// Bytes.
struct credentialResult {
  std::string Bytes;
  bool Present = false;
};

// Puts the source file at dest, or, when no source is given, reports what dest already holds. A
// rerun without the file options therefore still finds credentials installed earlier. Neither a
// source nor a dest gives Present false, which is not an error; a named source that does not exist
// is.
platform::Result<credentialResult> installSetupCredential(const std::string& source, const std::string& dest,
                                                          unsigned mode, bool force) {
  if (!setupTrim(source).empty()) {
    auto src = readSetupFile(source);
    if (!src) return fail(src.error().wrap("read " + source));
    if (!*src) return fail(ErrorCode::NotFound, "read " + source + ": open " + source + ": no such file or directory");
    auto existing = readSetupFile(dest);
    if (!existing) return fail(existing.error().wrap("read " + dest));
    // Identical contents pass without --force, so repeating a setup with the same files works. The
    // file is then written again, with the mode asked for.
    if (*existing && **existing != **src && !force)
      return fail(ErrorCode::AlreadyExists, dest + " already exists with different contents; use --force");
    if (auto st = writeFileAtomic(dest, **src, mode, ".orvek-relay-setup-"); !st)
      return fail(st.error().wrap("write " + dest));
    return credentialResult{**src, true};
  }
  auto existing = readSetupFile(dest);
  if (!existing) return fail(existing.error().wrap("read " + dest));
  if (!*existing) return credentialResult{};
  return credentialResult{**existing, true};
}

// Takes everything before the first equals sign, trimmed, as the key. A commented line such as
// "#DB_HOST=x" gives the key "#DB_HOST", which matches no managed name and so is left alone. A
// line that starts with the equals sign is no assignment.
bool lineAssignsKey(const std::string& line, std::string* key) {
  const auto eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *key = setupTrim(std::string_view(line).substr(0, eq));
  return true;
}

// Gives the relay group access to the config directory and to the files written with mode 0640,
// keeping root as owner. The 0600 files, meaning the environment files and private keys, are left
// out. This is best effort: without root or without the group nothing changes, and a failed chown
// does not stop setup.
void applyRelayGroupOwnership(const std::string& configDir) {
  if (::geteuid() != 0) return;
  group grp{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  // getgrnam_r returns 0 with a null result when the group does not exist, so both have to be
  // tested.
  if (::getgrnam_r("orvek-relay", &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr) return;
  const gid_t gid = found->gr_gid;
  (void)!::chown(configDir.c_str(), 0, gid);
  for (const char* name : {"install-authorization.json", "owner-public-keys.json", "release-owner-public-keys.json",
                           "peers.json"}) {
    (void)!::chown((fs::path(configDir) / name).c_str(), 0, gid);
  }
}

// Checks the installed files rather than the options, so it covers credentials kept from an
// earlier run too. A file that is absent here is an error, because the caller asks only when
// nothing was reported missing.
platform::Status verifyConfiguredInstallAuthorization(const std::string& root, const std::string& authPath,
                                                      const std::string& keysPath) {
  auto authBytes = readSetupFile(authPath);
  if (!authBytes) return std::unexpected(authBytes.error());
  if (!*authBytes) return fail(ErrorCode::NotFound, "open " + authPath + ": no such file or directory");
  auto auth = decodeInstallAuthorization(**authBytes);
  if (!auth) return std::unexpected(auth.error().wrap("decode install authorization"));
  auto keyBytes = readSetupFile(keysPath);
  if (!keyBytes) return std::unexpected(keyBytes.error());
  if (!*keyBytes) return fail(ErrorCode::NotFound, "open " + keysPath + ": no such file or directory");
  auto keys = decodeOwnerKeys(**keyBytes);
  if (!keys) return fail(ErrorCode::Parse, "decode owner public keys: " + keys.error().message());
  std::string lattix = setupPath(root, "/usr/lib/orvek-relay/lattix");
  std::error_code ec;
  // Falls back to the second location when the first has no binary. The fallback itself is not
  // tested here.
  if (!fs::exists(lattix, ec)) lattix = setupPath(root, "/usr/share/orvek/relay/bin/lattix");
  // Limits the verification to four seconds, so setup cannot hang on it.
  const auto ctx = platform::Context().with_timeout(std::chrono::seconds(4));
  if (auto st = VerifyInstallAuthorization(ctx, *auth, *keys, lattix, std::chrono::system_clock::now()); !st)
    return std::unexpected(st.error().wrap("install authorization invalid"));
  return {};
}

// The value ends up on one line of an environment file, where a line break would start a new
// entry. Blank values are refused as well.
bool validSetupText(const std::string& v) { return !setupTrim(v).empty() && v.find_first_of("\r\n") == std::string::npos; }

}  // namespace

json::Json setupReportJSON(const relaySetupReport& r) {
  json::Json missing = json::Json::array();
  for (const auto& m : r.MissingRequirements) missing.push_back(m);
  json::Json out = json::Json::obj({{"status", r.Status},
                                    {"domain", r.Domain},
                                    {"public_url", r.PublicURL},
                                    {"bootstrap_relay", r.BootstrapRelay},
                                    {"env_file", r.EnvFile},
                                    {"updater_env_file", r.UpdaterEnvFile},
                                    {"peers_file", r.PeersFile},
                                    {"services_can_start", r.ServicesCanStart},
                                    {"missing_requirements", std::move(missing)}});
  // The key appears only when true; readers have to take its absence as not activated.
  if (r.Activated) out.set("activated", true);
  return out;
}

// Gives an empty string for the real root, so that it adds nothing in front of a host path.
// Otherwise the result is absolute and without a trailing slash: "/srv/img/../node/" becomes
// "/srv/node". The normalization is purely textual and does not resolve symbolic links.
platform::Result<std::string> normalizeSetupRoot(std::string_view root) {
  const std::string r = setupTrim(root);
  if (r.empty() || r == "/") return std::string();
  std::error_code ec;
  auto abs = fs::absolute(r, ec);
  if (ec) return fail(ErrorCode::Io, "resolve root: " + ec.message());
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string setupPath(const std::string& root, const std::string& hostPath) { return underRoot(root, hostPath); }

// When a key occurs twice the last line wins. Values are trimmed and, if they form a valid quoted
// literal, unescaped; anything else, including a broken literal, is kept as it stands.
std::map<std::string, std::string> parseSetupEnvironment(std::string_view bytes) {
  std::map<std::string, std::string> out;
  for (const auto& line : splitLF(crlfToLF(bytes))) {
    std::string key;
    if (!lineAssignsKey(line, &key)) continue;
    const std::string value = setupTrim(std::string_view(line).substr(line.find('=') + 1));
    if (auto unq = unquoteSetupValue(value)) {
      out[key] = *unq;
    } else {
      out[key] = value;
    }
  }
  return out;
}

// Escapes only the backslash and the quote, and unquoteSetupValue undoes both. A line break is
// copied unchanged, so values must come without one.
std::string quoteSetupEnvValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Replaces managed keys where they stand and appends the others at the end in key order. With A=1,
// B=2, A=3 and the values A=9, C=5, the first A becomes A="9", B=2 stays, the second A is dropped
// and C="5" follows. Comments, blank lines and unknown keys are copied, and the text ends in
// exactly one line feed.
std::string updateSetupEnvironment(std::string_view old, const std::map<std::string, std::string>& values) {
  std::vector<std::string> out;
  std::map<std::string, bool> written;
  for (const auto& line : splitLF(crlfToLF(old))) {
    std::string key;
    if (lineAssignsKey(line, &key) && values.contains(key)) {
      // Later duplicates have to go: the parser takes the last one, so an old line further down
      // would override the new value.
      if (written[key]) continue;
      written[key] = true;
      out.push_back(key + "=" + quoteSetupEnvValue(values.at(key)));
      continue;
    }
    out.push_back(line);
  }
  for (const auto& [key, value] : values) {
    if (!written[key]) out.push_back(key + "=" + quoteSetupEnvValue(value));
  }
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) text += (i ? "\n" : "") + out[i];
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + "\n";
}

platform::Result<std::string> setupLocalRuntimeOrigin(std::string_view listen) {
  std::string addr = setupTrim(listen);
  if (addr.empty()) addr = "127.0.0.1:38982";
  std::string host, port;
  bool split = false;
  // An IPv6 host must be in brackets, since its own colons would hide where the port starts.
  // "::1:8080" is refused in the other branch because the part before the last colon still
  // contains one.
  if (addr.front() == '[') {
    const auto close = addr.find(']');
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      host = addr.substr(1, close - 1);
      port = addr.substr(close + 2);
      split = port.find(':') == std::string::npos && host.find_first_of("[]") == std::string::npos;
    }
  } else if (const auto colon = addr.rfind(':'); colon != std::string::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    split = host.find(':') == std::string::npos;
  }
  if (!split)
    return fail(ErrorCode::InvalidArgument, "MESHD_LISTEN must be a host:port address: address " + addr +
                                                ": missing port in address");
  auto n = frame::parseDecimalInt64(port);
  if (!n || *n < 1 || *n > 65535) return fail(ErrorCode::InvalidArgument, "MESHD_LISTEN port must be between 1 and 65535");
  std::string h = setupTrim(host);
  // Wildcard addresses are good for listening but are no destination, so the loopback address of
  // the same family takes their place.
  if (h.empty() || h == "0.0.0.0") h = "127.0.0.1";
  if (h == "::") h = "::1";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "http://" + h + ":" + port;
}

// Asks the bootstrap relay for its system state and returns the settings hash as 64 lower-case hex
// digits. Any other status code, a state that is not active or a malformed hash is an error, so
// the caller never stores a doubtful value.
platform::Result<std::string> fetchBootstrapSettingsHash(const std::string& bootstrapOrigin) {
  platform::http::ClientRequest req;
  req.url = trimTrailingSlashes(bootstrapOrigin) + "/network/system/state";
  req.timeout = std::chrono::seconds(5);
  req.headers.set("Accept", "application/json");
  req.max_response_bytes = 1048576;
  req.keep_partial_answer = true;
  platform::http::Client client(releaseClientOptions());
  auto resp = client.do_request(req);
  if (!resp) {
    // InvalidArgument is worded as a failure to prepare the request, the other codes as a failure
    // to read the answer.
    if (resp.error().code() == ErrorCode::InvalidArgument)
      return std::unexpected(resp.error().wrap("prepare bootstrap system state request"));
    return std::unexpected(resp.error().wrap("read bootstrap system state"));
  }
  if (resp->status != 200)
    return fail(ErrorCode::Unavailable, "read bootstrap system state: HTTP " + std::to_string(resp->status));
  auto doc = json::parse(resp->body);
  if (!doc) return std::unexpected(doc.error().wrap("decode bootstrap system state"));
  std::string status, hash;
  if (doc->is_object()) {
    const json::Json* s = doc->find("status");
    const json::Json* h = doc->find("settings_hash");
    // A field of the wrong type is a decoding error. A missing or null field, or a null document,
    // leaves the strings empty and is caught by the check for an active status below.
    if ((s && !s->is_null() && !s->is_string()) || (h && !h->is_null() && !h->is_string()))
      return fail(ErrorCode::Parse, "decode bootstrap system state: json: status and settings_hash must be strings");
    if (s && s->is_string()) status = s->as_string();
    if (h && h->is_string()) hash = h->as_string();
  } else if (!doc->is_null()) {
    return fail(ErrorCode::Parse, "decode bootstrap system state: json: not an object");
  }
  hash = frame::asciiLower(frame::trimSpace(hash));
  if (status != "active" || hash.size() != 64)
    return fail(ErrorCode::InvalidArgument, "bootstrap system state is not active or has an invalid settings hash");
  for (char c : hash) {
    if (hexDigitValue(c) < 0) return fail(ErrorCode::InvalidArgument, "bootstrap system state has a non-hex settings hash");
  }
  return hash;
}

// Tells whether updater.env already names a usable release key file. The path must be absolute and
// is looked up under the setup root; an empty or relative one counts as absent.
bool setupReleaseTrustStoreExists(const std::string& root, const std::string& path) {
  if (!path.starts_with("/")) return false;
  // The install owner's keys must not stand in for the release keys. Normalizing first also
  // catches spellings such as /etc/orvek/relay/./owner-public-keys.json.
  if (fs::path(path).lexically_normal() == fs::path("/etc/orvek/relay/owner-public-keys.json")) return false;
  std::error_code ec;
  return fs::is_regular_file(setupPath(root, path), ec);
}

// Option checks come first, then directories, then the database settings and the optional
// bootstrap query, and only then are files written. relay.env follows the credentials because the
// install authorization supplies one of its values. An error part way leaves the files written so
// far, and a rerun picks them up.
platform::Result<relaySetupReport> setupRelayNode(const relaySetupOptions& opt) {
  auto domain = validateRelayDomain(opt.Domain);
  if (!domain) return std::unexpected(domain.error());
  auto bootstrap = validateHTTPSOrigin(opt.BootstrapRelay, kBootstrapRelayLabel);
  if (!bootstrap) return std::unexpected(bootstrap.error());
  if (domain->Origin == *bootstrap)
    return fail(ErrorCode::InvalidArgument, "bootstrap Relay must be an existing different Relay");
  auto root = normalizeSetupRoot(opt.Root);
  if (!root) return std::unexpected(root.error());

  const std::string configDir = setupPath(*root, kConfigDir);
  for (const std::string& dir : {configDir, setupPath(*root, "/var/lib/orvek/relay"), setupPath(*root, "/var/log/orvek/relay")}) {
    std::error_code ec;
    // An existing directory keeps its permissions; only a newly created one is set to 0750.
    if (fs::is_directory(dir, ec)) continue;
    fs::create_directories(dir, ec);
    if (ec) return fail(ErrorCode::Io, "create " + dir + ": " + ec.message());
    fs::permissions(dir, fs::perms(0750), ec);
  }
  auto inConfig = [&](const char* name) { return (fs::path(configDir) / name).string(); };
  const std::string envPath = inConfig("relay.env");
  const std::string updaterPath = inConfig("updater.env");
  const std::string peersPath = inConfig("peers.json");

  auto readWithTemplate = [&](const std::string& file, const std::string& tmpl) -> platform::Result<std::string> {
    auto bytes = readSetupFile(file);
    if (!bytes) return std::unexpected(bytes.error().wrap("read relay environment"));
    if (*bytes) return **bytes;
    auto t = readSetupFile(tmpl);
    if (!t) return std::unexpected(t.error().wrap("read relay environment template"));
    // Without the file and its template there is nothing to write a node's
    // settings into: the package is incomplete.
    if (!*t)
      return fail(ErrorCode::NotFound,
                  "read relay environment template: open " + tmpl + ": no such file or directory");
    return **t;
  };
  auto envBytes = readWithTemplate(envPath, inConfig("relay.env.example"));
  if (!envBytes) return std::unexpected(envBytes.error());
  std::error_code existsErr;
  // The bytes may have come from the template, so the file itself is checked. Template values must
  // not count as settings chosen on this host.
  const bool envExists = fs::exists(envPath, existsErr);
  if (existsErr) return fail(ErrorCode::Io, "inspect relay environment: " + existsErr.message());
  const auto parsed = parseSetupEnvironment(*envBytes);
  auto parsedValue = [&](const char* key) {
    auto it = parsed.find(key);
    return it == parsed.end() ? std::string() : it->second;
  };

  auto local = setupLocalRuntimeOrigin(parsedValue("MESHD_LISTEN"));
  if (!local) return std::unexpected(local.error());

  // An explicit flag wins, then a nonblank value from an existing relay.env, then the option's
  // default. If relay.env holds DB_HOST db1, a rerun without the flag keeps db1, while a first
  // install takes the default even if the template names a host.
  auto chosen = [&](const std::string& flag, bool given, const char* key) {
    if (envExists && !given && !setupTrim(parsedValue(key)).empty()) return parsedValue(key);
    return flag;
  };
  const std::string dbHost = chosen(opt.DatabaseHost, opt.DatabaseHostSet, "DB_HOST");
  const std::string dbPort = chosen(opt.DatabasePort, opt.DatabasePortSet, "DB_PORT");
  const std::string dbName = chosen(opt.DatabaseName, opt.DatabaseNameSet, "DB_NAME");
  const std::string dbUser = chosen(opt.DatabaseUser, opt.DatabaseUserSet, "DB_USER");
  if (!frame::parseDecimalInt64(setupTrim(dbPort))) return fail(ErrorCode::InvalidArgument, "db-port must be numeric");
  if (!validSetupText(dbHost)) return fail(ErrorCode::InvalidArgument, "db-host is invalid");
  if (!validSetupText(dbName)) return fail(ErrorCode::InvalidArgument, "db-name is invalid");
  if (!validSetupText(dbUser)) return fail(ErrorCode::InvalidArgument, "db-user is invalid");

  // Without a password file a rerun keeps the stored DB_PASS, and a first install writes an empty
  // one. From a file, trailing line ends are removed, so "pw\n" gives pw, but a break inside the
  // text is refused.
  std::string password;
  if (!setupTrim(opt.DatabasePasswordFile).empty()) {
    auto pw = readSetupFile(opt.DatabasePasswordFile);
    if (!pw) return std::unexpected(pw.error().wrap("read db password file"));
    if (!*pw) return fail(ErrorCode::NotFound, "read db password file: open " + opt.DatabasePasswordFile +
                                                   ": no such file or directory");
    password = **pw;
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
    if (password.find_first_of("\r\n") != std::string::npos)
      return fail(ErrorCode::InvalidArgument, "db password file must contain one line");
  } else if (envExists) {
    password = parsedValue("DB_PASS");
  }

  const std::string& origin = domain->Origin;
  // These keys are overwritten on every run, so manual edits to them in relay.env do not last. The
  // node name is the first label of the domain: relay1.example.org gives relay1.
  std::map<std::string, std::string> managed = {
      {"RELAY_PUBLIC_URL", origin},
      {"APP_URL", origin},
      {"LOCAL_URL", origin},
      {"KNOWN_PEERS", *bootstrap},
      {"RELAY_NODE_NAME", domain->Domain.substr(0, domain->Domain.find('.'))},
      {"RELAY_NODE_BASE_URL", origin},
      {"RELAY_NODE_BOOTSTRAP_URLS", *bootstrap},
      {"RELAY_NODE_LOCAL_READINESS_URL", *local + "/readyz"},
      {"RELAY_NODE_PRIVATE_KEY_FILE", kNodeKeyHostPath},
      {"RELAY_NODE_OWNER_PRIVATE_KEY_FILE", kOwnerKeyHostPath},
      {"DB_HOST", setupTrim(dbHost)},
      {"DB_PORT", dbPort},
      {"DB_NAME", setupTrim(dbName)},
      {"DB_USER", setupTrim(dbUser)},
      {"DB_PASS", password},
      {"DB_SSLMODE", "disable"},
      {"RELAY_LEDGER_PRODUCTION_FINALITY", "1"},
      {"RELAY_LEDGER_CERTIFIED_WRITES", "1"},
      {"RELAY_LEDGER_CERTIFIED_APPLY_ENGINE", "1"},
      {"RELAY_REGISTRY_MUTATIONS_ENABLED", "1"},
      {"RELAY_REGISTRY_DEV_MODE", "0"},
      {"RELAY_AVAILABILITY_MUTATIONS_ENABLED", "1"},
  };

  // Runs before any credential or environment file is written, so an unreachable bootstrap relay
  // leaves those files as they were. Without activation the key is not managed, and a hash already
  // in relay.env stays.
  if (opt.Activate) {
    auto hash = fetchBootstrapSettingsHash(*bootstrap);
    if (!hash) return std::unexpected(hash.error());
    managed["RELAY_SYSTEM_CHAIN_EXPECT_SETTINGS_HASH"] = *hash;
  }

  // Pairs of report name and presence, in the order in which missing requirements are listed. The
  // position matters: the release keys are looked up as entry 2 further down.
  std::vector<std::pair<std::string, bool>> present;
  auto auth = installSetupCredential(opt.InstallAuthFile, inConfig("install-authorization.json"), 0640, opt.Force);
  if (!auth) return std::unexpected(auth.error());
  // An authorization kept from an earlier run is checked in the same way as a new one, so changing
  // the domain or the bootstrap relay also requires a matching authorization.
  if (auth->Present) {
    auto decoded = decodeInstallAuthorization(auth->Bytes);
    if (!decoded) return std::unexpected(decoded.error().wrap("decode install authorization"));
    if (decoded->Schema != kInstallAuthSchema || decoded->Service != "relay")
      return fail(ErrorCode::InvalidArgument, "install authorization is not for Orvek Relay");
    if (frame::asciiLower(frame::trimSpace(decoded->Domain)) != domain->Domain)
      return fail(ErrorCode::InvalidArgument, "install authorization domain does not match --domain");
    if (trimTrailingSlashes(decoded->BootstrapRelay) != *bootstrap)
      return fail(ErrorCode::InvalidArgument, "install authorization bootstrap Relay does not match --bootstrap-relay");
    managed["RELAY_NODE_OWNER_WALLET_ID"] = setupTrim(decoded->OwnerWalletID);
  }
  present.emplace_back("install_authorization", auth->Present);

  struct credential {
    const char* report;
    // Points into opt, which outlives the loop, so the path is not copied.
    const std::string* source;
    const char* file;
    unsigned mode;
  };
  // Public key files get 0640 so that the relay group can read them; private keys get 0600.
  // Inserting an entry ahead of the release keys would shift the index used below.
  const credential others[] = {
      {"owner_public_keys", &opt.OwnerPublicKeysFile, "owner-public-keys.json", 0640},
      {"release_owner_public_keys", &opt.ReleaseOwnerPublicKeysFile, "release-owner-public-keys.json", 0640},
      {"node_signing_key", &opt.NodeSigningKeyFile, "node-signing-key.pem", 0600},
      {"owner_signing_key", &opt.OwnerSigningKeyFile, "owner-signing-key.pem", 0600},
  };
  for (const auto& c : others) {
    auto r = installSetupCredential(*c.source, inConfig(c.file), c.mode, opt.Force);
    if (!r) return std::unexpected(r.error());
    present.emplace_back(c.report, r->Present);
  }

  if (auto st = writeFileAtomic(envPath, updateSetupEnvironment(*envBytes, managed), 0600, ".orvek-relay-setup-"); !st)
    return std::unexpected(st.error().wrap("write relay environment"));

  auto updaterBytes = readWithTemplate(updaterPath, inConfig("updater.env.example"));
  if (!updaterBytes) return std::unexpected(updaterBytes.error());
  // The default is the host path without the root, since this value is written to updater.env.
  std::string releaseKeysPath = kReleaseKeysHostPath;
  // A reference into the vector: adding to present after this point could reallocate it and leave
  // the reference dangling.
  bool& releasePresent = present[2].second;
  if (!releasePresent) {
    const auto up = parseSetupEnvironment(*updaterBytes);
    auto it = up.find("ORVEK_RELAY_UPDATE_OWNER_PUBKEYS_FILE");
    const std::string configured = it == up.end() ? std::string() : setupTrim(it->second);
    // Release keys may live outside the config directory. If updater.env names an existing file,
    // that path is kept and the requirement counts as met; otherwise the default path is written
    // and the keys are reported missing.
    if (setupReleaseTrustStoreExists(*root, configured)) {
      releaseKeysPath = configured;
      releasePresent = true;
    }
  }
  const std::map<std::string, std::string> updaterValues = {
      {"ORVEK_RELAY_UPDATE_DISCOVER_PEERS", "1"},
      {"ORVEK_RELAY_UPDATE_LOCAL_HEALTH_URL", *local + "/deploy/readyz"},
      {"ORVEK_RELAY_UPDATE_DEPLOY_HEALTH_URL", *local + "/deploy/readyz"},
      {"ORVEK_RELAY_UPDATE_OWNER_PUBKEYS_FILE", releaseKeysPath},
  };
  if (auto st = writeFileAtomic(updaterPath, updateSetupEnvironment(*updaterBytes, updaterValues), 0600,
                                ".orvek-relay-setup-");
      !st)
    return std::unexpected(st.error().wrap("write updater environment"));

  // The peer list is built afresh from this node and the bootstrap relay, without reading an
  // existing peers.json, so a rerun replaces whatever was there.
  updatePeers peers;
  peers.Schema = std::string(kPeersSchema);
  peers.Self = origin;
  peers.Peers = {*bootstrap};
  peers.QuorumMode = "all";
  peers.QuorumMinReady = 1;
  auto peersText = json::dump_indented(updatePeersJSON(peers), {.trailing_newline = true});
  if (!peersText) return std::unexpected(peersText.error().wrap("encode updater peers"));
  if (auto st = writeFileAtomic(peersPath, *peersText, 0640, ".orvek-relay-setup-"); !st)
    return std::unexpected(st.error().wrap("write updater peers"));

  // Has to follow the last write, since peers.json is among the files whose group is set.
  applyRelayGroupOwnership(configDir);

  relaySetupReport report;
  for (const auto& [name, ok] : present) {
    if (!ok) report.MissingRequirements.push_back(name);
  }
  // With something missing, the outcome is a blocked report and no error, so the caller can show
  // what to supply. With everything present, an authorization that fails verification is an error
  // even though the files are already written.
  if (report.MissingRequirements.empty()) {
    if (auto st = verifyConfiguredInstallAuthorization(*root, inConfig("install-authorization.json"),
                                                       inConfig("owner-public-keys.json"));
        !st)
      return std::unexpected(st.error());
  }
  report.ServicesCanStart = report.MissingRequirements.empty();
  report.Status = report.ServicesCanStart ? "ready" : "blocked";
  report.Domain = domain->Domain;
  report.PublicURL = origin;
  report.BootstrapRelay = *bootstrap;
  report.EnvFile = envPath;
  report.UpdaterEnvFile = updaterPath;
  report.PeersFile = peersPath;
  return report;
}

}  // namespace meshd::release
