/*
 * Shared plumbing for the meshctl commands: it turns argv into flags, settles defaults from the
 * environment, makes blocking HTTP calls to a relay and prints what comes back. Failures take two
 * paths. Transport errors and statuses outside 200-299 end the run inside httpGet and
 * httpPostJSON, while a body that arrives but does not fit comes back from parseJSONObject and
 * fetchJSONOK as an error for the caller to handle. Usage mistakes exit with status 2. Nothing is
 * kept between calls; each request builds its own client.
 */
#include "client.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>

#include <fmt/format.h>

#include "meshd/frame/encoding.h"
#include "meshd/frame/env.h"
#include "meshd/frame/text.h"
#include "output.h"
#include "platform/crypto/digest.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace meshctl {

namespace json = platform::json;
using meshd::frame::trimSpace;

namespace {

constexpr auto kClientLimit = std::chrono::seconds(4);

// stat follows symbolic links, so a dangling link counts as missing, while a directory counts as
// existing.
bool pathExistsCLI(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Args argsFrom(int argc, char** argv, int skip) {
  Args out;
  for (int i = skip; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

Args parseFlagsOrExit(meshd::tools::FlagSet& flags, const Args& args) {
  if (auto st = flags.Parse(args); !st) {
    std::cerr.flush();
    // Parse also reports failure when help was asked for, so HelpRequested is what separates
    // status 0 from status 2.
    std::exit(flags.HelpRequested() ? 0 : 2);
  }
  return flags.Args();
}

void requireFlags(const meshd::tools::FlagSet& flags,
                  std::initializer_list<std::pair<std::string_view, const std::string*>> required) {
  for (const auto& [name, value] : required) {
    // A value of blanks alone counts as missing. The run ends at the first such flag, so the order
    // of the list decides which one is named.
    if (!trimSpace(*value).empty()) continue;
    std::cerr << "missing required flag: -" << name << "\n";
    flags.PrintFlags(std::cerr);
    std::exit(2);
  }
}

void usageExit(std::string_view line) {
  // A string_view need not end in a zero byte, so the length is passed along with the pointer.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
  std::exit(2);
}

std::string envDefault(const std::string& key, std::string_view def) {
  // An unset variable and a blank one are treated alike; only the environment value is trimmed,
  // def is returned as given.
  std::string v(trimSpace(meshd::frame::lookupEnv(key).value_or("")));
  return v.empty() ? std::string(def) : v;
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string defaultRelayURL() {
  return envDefault("RELAY_PUBLIC_URL", "http://127.0.0.1:9081");
}

std::string compactJSON(const json::Json& v) {
  // A value that cannot be serialised becomes the text null, so callers get valid JSON text either
  // way.
  return json::dump(v).value_or("null");
}

std::string httpGet(const std::string& url) {
  platform::http::Client client;
  platform::http::ClientRequest req;
  req.url = url;
  req.timeout = kClientLimit;
  req.follow_redirects = true;
  auto resp = client.do_request(req);
  if (!resp) fatal("GET " + url + ": " + resp.error().message());
  if (resp->status < 200 || resp->status > 299)
    fatal(fmt::format("GET {}: HTTP {}: {}", url, resp->status, trimSpace(resp->body)));
  return std::move(resp->body);
}

json::Json memberOrNull(const json::Json& obj, std::string_view key) {
  const json::Json* v = obj.find(key);
  return v ? *v : json::Json();
}

platform::Result<json::Json> parseJSONObject(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_null()) return json::Json::object();
  if (!v->is_object()) return platform::fail(platform::ErrorCode::InvalidArgument, "not a JSON object");
  return std::move(*v);
}

platform::Result<json::Json> fetchJSONOK(const std::string& url) {
  std::string body = httpGet(url);
  auto obj = parseJSONObject(body);
  if (!obj) return platform::fail(platform::ErrorCode::InvalidArgument, url + ": invalid JSON");
  // Only a boolean false is refused. An object without "ok", or with "ok" of another type, passes
  // as it is.
  if (const json::Json* ok = obj->find("ok"); ok && ok->is_bool() && !ok->as_bool())
    return platform::fail(platform::ErrorCode::Unavailable, url + ": ok=false");
  return obj;
}

std::string httpPostJSON(const std::string& url, const json::Json& body, std::string_view peerID,
                         const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
  platform::http::Client client;
  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = compactJSON(body);
  req.timeout = kClientLimit;
  req.headers.set("Content-Type", "application/json");
  if (!trimSpace(peerID).empty()) req.headers.set("X-Orvek-Peer-Id", std::string(peerID));
  for (const auto& [k, v] : extraHeaders) req.headers.set(k, v);
  auto resp = client.do_request(req);
  if (!resp) fatal("POST " + url + ": " + resp.error().message());
  if (resp->status < 200 || resp->status > 299)
    fatal(fmt::format("POST {}: HTTP {}: {}", url, resp->status, trimSpace(resp->body)));
  return std::move(resp->body);
}

json::Json decodeJSONObject(std::string_view body) {
  auto obj = parseJSONObject(body);
  if (!obj) fatal("decode JSON: " + obj.error().message());
  return std::move(*obj);
}

void printBody(const std::string& body) {
  // A JSON answer is written in the chosen style like every other result;
  // anything else as it came.
  if (auto doc = json::parse(body)) {
    printJSON(*doc);
    return;
  }
  // Written by length, so a body holding zero bytes comes out whole.
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int runRelayGet(const std::string& label, const Args& args, std::string_view path) {
  // The default is read before the flag is registered, so a -url on the command line replaces it.
  std::string url = defaultRelayURL();
  meshd::tools::FlagSet flags(label, &std::cerr);
  flags.Text("url", &url, "relay base URL");
  parseFlagsOrExit(flags, args);
  printBody(httpGet(trimTrailingSlashes(url) + std::string(path)));
  return 0;
}

std::string randomNonce() {
  auto bytes = platform::crypto::randomBytes(24);
  if (!bytes) fatal("random nonce: " + bytes.error().message());
  // 24 bytes are eight groups of three, so the text is 32 characters long and needs no padding.
  return meshd::frame::encodeBase64URLRaw(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
}

std::string listenAddrToURL(std::string_view addr) {
  if (addr.starts_with("http://") || addr.starts_with("https://")) return trimTrailingSlashes(addr);
  if (addr.starts_with(":")) return "http://127.0.0.1" + std::string(addr);
  // host:port, the host possibly in square brackets.
  std::string host, port;
  bool valid = false;
  if (addr.starts_with("[")) {
    auto close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      host = std::string(addr.substr(1, close - 1));
      port = std::string(addr.substr(close + 2));
      valid = host.find('[') == std::string::npos && port.find(':') == std::string::npos &&
              port.find(']') == std::string::npos;
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
    // An unbracketed host with a colon of its own is no host:port pair.
    valid = host.find(':') == std::string::npos && host.find('[') == std::string::npos &&
            host.find(']') == std::string::npos && port.find(']') == std::string::npos;
  }
  if (!valid) return "http://" + std::string(addr);
  // An empty host or a wildcard address means every interface when listening but names no
  // destination, so loopback takes its place.
  if (host.empty() || host == "::" || host == "0.0.0.0") return "http://127.0.0.1:" + port;
  // The split removed the brackets; an IPv6 host needs them back, or its own colons would run into
  // the port's.
  if (host.find(':') != std::string::npos) return "http://[" + host + "]:" + port;
  return "http://" + host + ":" + port;
}

std::string localRelayURL() {
  std::string local = trimTrailingSlashes(trimSpace(meshd::frame::lookupEnv("RELAY_LOCAL_URL").value_or("")));
  if (!local.empty()) return local;
  std::string listen(trimSpace(meshd::frame::lookupEnv("MESHD_LISTEN").value_or("")));
  if (!listen.empty()) return listenAddrToURL(listen);
  return "http://127.0.0.1:9081";
}

std::string defaultPQCLI() {
  std::string p = envDefault("LATTIX_PATH", "");
  if (!p.empty()) return p;
  // The last path is returned unchecked, so the result may name a file that does not exist.
  if (pathExistsCLI("/usr/lib/orvek-relay/lattix")) return "/usr/lib/orvek-relay/lattix";
  return "/usr/share/orvek/relay/bin/lattix";
}

std::string defaultOwnerKeysFile() {
  return envDefault("ORVEK_RELAY_OWNER_PUBKEYS_FILE", "/usr/share/orvek/relay/owner-public-keys.json");
}

std::string firstExistingPath(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    std::string p(trimSpace(c));
    if (pathExistsCLI(p)) return p;
  }
  return "";
}

std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned because isalnum is undefined for negative values, and the shift
  // below needs 0 to 255. "/" is 0x2F, so its halves 2 and 15 give "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace meshctl
