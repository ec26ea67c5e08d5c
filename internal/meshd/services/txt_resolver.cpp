/*
 * Turns a name into the list of its TXT texts, either by asking the DNS or by scanning a file, and
 * offers both through factory functions as one interface. Each record becomes one string: the DNS
 * path joins length-prefixed pieces, the file path drops the tabs between them. Nothing found by
 * one call is kept for the next, since the resolver state is set up per look-up and the file is
 * opened again each time.
 */
#include "meshd/services/txt_resolver.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

namespace meshd::services {

namespace {

using platform::ErrorCode;

class systemTXTResolver final : public serviceRegistryTXTResolver {
 public:
  platform::Result<std::vector<std::string>> lookupTXT(const platform::Context& ctx,
                                                       std::string_view name) override {
    struct __res_state rs;
    std::memset(&rs, 0, sizeof(rs));
    if (res_ninit(&rs) != 0) return platform::fail(ErrorCode::Unavailable, "resolver unavailable");
    // One try per server within the time left (whole seconds, at least one).
    auto left = ctx.remaining().value_or(std::chrono::seconds(5));
    // Rounded up, as retrans takes whole seconds: 1.2 s left gives 2, and an expired context still
    // gives 1, not a zero timeout.
    rs.retrans =
        static_cast<int>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(left).count()));
    rs.retry = 1;
    std::vector<unsigned char> answer(8192);
    std::string query(name);
    int n = res_nquery(&rs, query.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
    res_nclose(&rs);
    // Checked before n, so that a query which ran out of time reports Timeout and not NotFound; an
    // answer that came too late is dropped as well.
    if (ctx.done()) return platform::fail(ErrorCode::Timeout, "dns lookup timed out");
    if (n < 0) return platform::fail(ErrorCode::NotFound, "no TXT record for " + query);
    ns_msg msg;
    if (ns_initparse(answer.data(), n, &msg) != 0)
      return platform::fail(ErrorCode::Parse, "unreadable dns answer");
    std::vector<std::string> out;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) continue;
      if (ns_rr_type(rr) != ns_t_txt) continue;
      const unsigned char* p = ns_rr_rdata(rr);
      const unsigned char* end = p + ns_rr_rdlen(rr);
      std::string text;
      while (p < end) {
        size_t len = *p++;
        // Each piece is a length byte and its characters: 3 abc 2 de gives abcde. A length beyond
        // the record's end is cut to the bytes left, so p never passes end.
        len = std::min<size_t>(len, static_cast<size_t>(end - p));
        text.append(reinterpret_cast<const char*>(p), len);
        p += len;
      }
      out.push_back(std::move(text));
    }
    return out;
  }
};

class fileTXTResolver final : public serviceRegistryTXTResolver {
 public:
  explicit fileTXTResolver(std::string path) : path_(std::move(path)) {}
  platform::Result<std::vector<std::string>> lookupTXT(const platform::Context&,
                                                       std::string_view name) override {
    std::ifstream in(path_);
    if (!in) return platform::fail(ErrorCode::NotFound, "no TXT record for " + std::string(name));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      auto space = line.find(' ');
      // The name must match exactly, case included, up to the first space; later spaces belong to
      // the text.
      if (space == std::string::npos || line.substr(0, space) != name) continue;
      std::string text;
      for (char c : line.substr(space + 1)) {
        if (c != '\t') text.push_back(c);
      }
      out.push_back(std::move(text));
    }
    if (out.empty()) return platform::fail(ErrorCode::NotFound, "no TXT record for " + std::string(name));
    return out;
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<serviceRegistryTXTResolver> newSystemTXTResolver() {
  return std::make_unique<systemTXTResolver>();
}

std::unique_ptr<serviceRegistryTXTResolver> newFileTXTResolver(std::string path) {
  return std::make_unique<fileTXTResolver>(std::move(path));
}

}  // namespace meshd::services
