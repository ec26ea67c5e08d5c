#include "platform/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  Headers headers;
  std::uint64_t limit = 0;
  bool too_large = false;
  bool failed = false;  // a callback could not store what came
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  if (t->limit > 0 && t->body.size() + len > t->limit) {
    t->too_large = true;
    return 0;  // makes curl abort the transfer
  }
  try {
    t->body.append(data, len);
  } catch (...) {
    t->failed = true;
    return 0;
  }
  return len;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  std::string_view line = trim(std::string_view(data, len));
  try {
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after a redirect or a 100 Continue): keep only the last one's fields.
      t->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      t->headers.add(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
  } catch (...) {
    t->failed = true;
    return 0;
  }
  return len;
}

bool token(std::string_view s) {
  return valid_header_name(s);
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n", 0) != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct Client::Impl {
  ClientOptions opts;
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < opts.max_idle_handles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->opts = std::move(options);
}

Client::~Client() = default;

Result<ClientResponse> Client::do_request(const ClientRequest& req) {
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  if (!token(method))
    return fail(ErrorCode::InvalidArgument, fmt::format("invalid HTTP method \"{}\"", method));
  if (req.url.empty()) return fail(ErrorCode::InvalidArgument, "empty URL");

  // Header lines go out as given; a line break inside one would forge more of the request.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&list](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& f : req.headers) {
    if (!token(f.name) || has_line_break(f.value)) {
      return fail(ErrorCode::InvalidArgument, fmt::format("invalid request header \"{}\"", f.name));
    }
    // "Name;" is curl's way to send a header with an empty value.
    if (!append(f.value.empty() ? f.name + ";" : f.name + ": " + f.value)) {
      return fail(ErrorCode::Internal, "out of memory building request headers");
    }
  }
  // curl would otherwise add these on its own: wait for "100 Continue" and label
  // every body a form.
  if (!req.headers.has("Expect")) append("Expect:");
  if (!req.headers.has("Content-Type")) append("Content-Type:");

  CURL* h = impl_->acquire();
  if (!h) return fail(ErrorCode::Internal, "curl_easy_init failed");
  struct Release {
    Client::Impl* impl;
    CURL* h;
    ~Release() { impl->release(h); }
  } release{impl_.get(), h};

  Transfer t;
  t.limit = req.max_response_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (req.timeout > std::chrono::nanoseconds::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }
  if (req.max_response_bytes > 0) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_response_bytes));
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);

  const ClientOptions& o = impl_->opts;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, o.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.verify_tls ? 2L : 0L);
  if (!o.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file.c_str());
  if (!o.ca_path.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, o.ca_path.c_str());
  const std::string& socket_path = req.unix_socket_path.empty() ? o.unix_socket_path : req.unix_socket_path;
  if (!socket_path.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());

  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  auto elapsed = std::chrono::steady_clock::now() - start;

  auto describe = [&](CURLcode code) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return fmt::format("{} {}: {}", method, req.url, detail);
  };
  if (rc != CURLE_OK) {
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return fail(ErrorCode::TooLarge, fmt::format("{} {}: response body exceeds {} bytes", method, req.url,
                                                   req.max_response_bytes));
    }
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        return fail(ErrorCode::Timeout, describe(rc));
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return fail(ErrorCode::InvalidArgument, describe(rc));
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_TOO_MANY_REDIRECTS:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        return fail(ErrorCode::Unavailable, describe(rc));
      default:
        return fail(ErrorCode::Io, describe(rc));
    }
  }
  if (t.failed) return fail(ErrorCode::Internal, fmt::format("{} {}: out of memory", method, req.url));

  ClientResponse resp;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  resp.headers = std::move(t.headers);
  resp.body = std::move(t.body);
  resp.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  return resp;
}

}  // namespace platform::http
