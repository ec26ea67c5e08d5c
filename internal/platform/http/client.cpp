/*
 * Runs blocking HTTP exchanges on pooled libcurl easy handles. do_request validates the request,
 * takes a handle from the pool, sets its options and performs the transfer; meanwhile the header
 * and body callbacks fill a Transfer on its stack and the progress callback watches the stop
 * token. Afterwards the curl result and the Transfer together decide between an Error and a
 * ClientResponse. The pool's mutex is held only while a handle is taken or returned, so transfers
 * run in parallel. request_target only parses a URL and sends nothing.
 */
#include "platform/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace platform::http {
namespace {

// Called from the Client constructor and from request_target, since the latter may run before a
// Client exists. call_once makes concurrent first callers wait until the initialisation is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one exchange, shared by do_request and its callbacks. curl_easy_perform calls them on
// the calling thread, so it needs no lock.
struct Transfer {
  std::string body;
  Headers headers;
  std::uint64_t limit = 0;
  bool too_large = false;
  bool failed = false;  // a callback could not store what came
  bool keep_partial = false;
  bool follow_redirects = false;
  // The head now being read: its status, whether it names a Location, and
  // whether a head that curl hands on as the answer (not a 1xx, not a redirect
  // it follows) has ended.
  int head_status = 0;
  bool head_location = false;
  bool final_head = false;
  std::chrono::steady_clock::time_point head_at{};
};

bool followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Stores a chunk of the body. Any return value other than len makes curl end the transfer, and the
// flags tell do_request why. Exceptions are caught here because they must not travel through
// libcurl's C frames.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  if (t->limit > 0 && t->body.size() + len > t->limit) {
    t->too_large = true;
    if (t->keep_partial) {
      // The caller wants the first bytes up to the limit.
      try {
        // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 10,
        // 8 bytes stored and a chunk of 5, the first 2 are kept.
        t->body.append(data, static_cast<std::size_t>(t->limit - t->body.size()));
      } catch (...) {
        t->failed = true;
      }
    }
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

// Also strips the line ending that curl leaves on header lines, so the blank line closing a head
// comes out empty, which on_header relies on.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Receives one header line per call, across all the answers of an exchange, including interim ones
// and redirects.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * count;
  std::string_view line = trim(std::string_view(data, len));
  try {
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after a redirect or a 100 Continue): keep only the last one's fields.
      t->headers.clear();
      t->head_status = 0;
      t->head_location = false;
      if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
        int code = 0;
        // For "HTTP/1.1 200 OK" sp is 8 and the digits at 9 to 11 give 200. A non-digit sets
        // -1000, which later digits cannot bring back above zero, so the status ends as 0.
        for (char c : line.substr(sp + 1, 3)) code = (c >= '0' && c <= '9') ? code * 10 + (c - '0') : -1000;
        t->head_status = code > 0 ? code : 0;
      }
    } else if (line.empty()) {
      const bool followed = t->follow_redirects && t->head_location && followed_redirect(t->head_status);
      // With redirects followed, a 302 naming a Location is passed over and the 200 after it sets
      // the time; without following, the 302 itself is final. Testing final_head keeps the first
      // time if another blank line comes, as after trailers.
      if (!t->final_head && t->head_status >= 200 && !followed) {
        t->final_head = true;
        t->head_at = std::chrono::steady_clock::now();
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      t->headers.add(line.substr(0, colon), trim(line.substr(colon + 1)));
      if (iequals(line.substr(0, colon), "Location")) t->head_location = true;
    }
  } catch (...) {
    t->failed = true;
    return 0;
  }
  return len;
}

// HTTP defines methods and field names alike as tokens, so the header name check serves both.
bool token(std::string_view s) {
  return valid_header_name(s);
}

// NUL counts too, because header lines reach curl as C strings and would be cut off there.
bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n", 0) != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// Frees the whole chain, so the owner must hold the head of the list.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which do_request reports as
// Canceled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings returned by curl_url_get belong to libcurl's allocator and need curl_free.
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

}  // namespace

// The handle pool behind Client. A handle is in idle only while no call uses it. mu guards idle
// alone; opts is set in the constructor and only read afterwards.
struct Client::Impl {
  ClientOptions opts;
  std::mutex mu;
  std::vector<CURL*> idle;

  // Frees just the idle handles, so calls in progress must have returned before the Client is
  // destroyed.
  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  // Takes the most recently returned handle, or creates one when none is idle; null if curl cannot
  // create it. The reset drops the previous call's options, with their pointers into that call's
  // stack, but keeps open connections.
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

  // Keeps the handle if there is room, else frees it and closes its connections. At the default of
  // 8, a ninth idle handle is freed; at 0 nothing is pooled.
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
  // curl_slist_append returns the head of the extended list, or null with the old list intact. The
  // old pointer is released before the reset, which would otherwise free the nodes next still
  // refers to.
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
  // A name with a colon and no value tells curl to leave out its own header, unlike the semicolon
  // form above.
  if (!req.headers.has("Content-Type")) append("Content-Type:");

  CURL* h = impl_->acquire();
  if (!h) return fail(ErrorCode::Internal, "curl_easy_init failed");
  // A handle that carried pins keeps them in its name cache, so it is not reused.
  struct Release {
    Client::Impl* impl;
    CURL* h;
    bool discard;
    // Runs on every return below, so a failed exchange also gives its handle back.
    ~Release() {
      if (discard) {
        curl_easy_cleanup(h);
      } else {
        impl->release(h);
      }
    }
  } release{impl_.get(), h, !req.resolve.empty()};

  if (req.stop.stop_requested()) {
    return fail(ErrorCode::Canceled, fmt::format("{} {}: request canceled", method, req.url));
  }

  Transfer t;
  t.limit = req.max_response_bytes;
  t.keep_partial = req.keep_partial_answer;
  t.follow_redirects = req.follow_redirects;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  // NOBODY, unlike a custom method name, tells curl not to wait for the body that a HEAD answer's
  // Content-Length may announce.
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Setting POSTFIELDS turns the request into a POST, which CUSTOMREQUEST then renames, so a GET
    // with a body works too. An empty POST, PUT or PATCH still sets a size of 0, while an empty
    // DELETE only gets its method name.
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // curl does not copy these bytes, so req.body must stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (req.timeout > std::chrono::nanoseconds::zero()) {
    // Rounds up because curl takes 0 as no timeout: 200 microseconds become 1 ms.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }
  // A declared length past the limit fails before any body byte, which would
  // lose the answer a partial-answer caller asked to keep.
  if (req.max_response_bytes > 0 && !req.keep_partial_answer) {
    // Covers declared lengths only; on_body enforces the limit when the length is not known
    // beforehand.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_response_bytes));
  }
  // curl calls the progress function only with NOPROGRESS at 0. A token that can never be stopped
  // skips the setup.
  if (req.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &req.stop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);

  const ClientOptions& o = impl_->opts;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, o.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.verify_tls ? 2L : 0L);
  if (!o.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file.c_str());
  if (!o.ca_path.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, o.ca_path.c_str());
  curl_easy_setopt(h, CURLOPT_SSLVERSION, o.min_tls13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_DEFAULT);
  const std::string& socket_path = req.unix_socket_path.empty() ? o.unix_socket_path : req.unix_socket_path;
  if (!socket_path.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  // curl keeps a pointer to this list, as it does to the header list, so both must outlive
  // curl_easy_perform.
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  for (const auto& entry : req.resolve) {
    curl_slist* next = curl_slist_append(resolve.get(), entry.c_str());
    if (!next) return fail(ErrorCode::Internal, "out of memory building the resolve list");
    (void)resolve.release();
    resolve.reset(next);
  }
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());

  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  auto elapsed = std::chrono::steady_clock::now() - start;

  auto describe = [&](CURLcode code) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return fmt::format("{} {}: {}", method, req.url, detail);
  };
  auto transfer_error = [&](CURLcode code) -> Error {
    // Tested before the code, since an abort by on_body arrives as a plain write error and would
    // otherwise become Io.
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return Error(ErrorCode::TooLarge, fmt::format("{} {}: response body exceeds {} bytes", method, req.url,
                                                    req.max_response_bytes));
    }
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return Error(ErrorCode::Timeout, describe(code));
      case CURLE_ABORTED_BY_CALLBACK:
        return Error(ErrorCode::Canceled, fmt::format("{} {}: request canceled", method, req.url));
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return Error(ErrorCode::InvalidArgument, describe(code));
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
        return Error(ErrorCode::Unavailable, describe(code));
      default:
        return Error(ErrorCode::Io, describe(code));
    }
  };
  std::optional<Error> body_error;
  if (rc != CURLE_OK) {
    Error err = transfer_error(rc);
    // A timeout halfway through the body of a 200 gives a response with body_error set to Timeout;
    // the same timeout before the final head is a failure.
    if (!(req.keep_partial_answer && t.final_head)) return fail(std::move(err));
    body_error = std::move(err);
  }
  // A partial answer is not handed out if a callback could not store its data.
  if (t.failed) return fail(ErrorCode::Internal, fmt::format("{} {}: out of memory", method, req.url));

  ClientResponse resp;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  if (body_error && resp.status == 0) resp.status = t.head_status;
  resp.headers = std::move(t.headers);
  resp.body = std::move(t.body);
  resp.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  // Counted from the start of the whole exchange, so time spent on followed redirects is included.
  resp.head_elapsed =
      t.final_head ? std::chrono::duration_cast<std::chrono::nanoseconds>(t.head_at - start) : resp.elapsed;
  resp.body_error = std::move(body_error);
  return resp;
}

Result<std::string> request_target(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail(ErrorCode::Internal, "curl_url failed");
  const std::string text(url);
  // The flags libcurl itself parses CURLOPT_URL with.
  if (CURLUcode rc =
          curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(ErrorCode::InvalidArgument, fmt::format("{}: {}", text, curl_url_strerror(rc)));
  }
  char* raw = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_PATH, &raw, 0); rc != CURLUE_OK) {
    return fail(ErrorCode::InvalidArgument, fmt::format("{}: {}", text, curl_url_strerror(rc)));
  }
  std::unique_ptr<char, CurlStringDeleter> path(raw);
  std::string target = path && *path ? std::string(path.get()) : std::string("/");
  raw = nullptr;
  // A URL without a query makes this call return an error code, which just leaves the target as
  // the path.
  if (curl_url_get(u.get(), CURLUPART_QUERY, &raw, 0) == CURLUE_OK && raw) {
    std::unique_ptr<char, CurlStringDeleter> query(raw);
    target += "?";
    target += query.get();
  }
  return target;
}

}  // namespace platform::http
