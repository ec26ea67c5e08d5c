/*
 * Creates a file that must not exist yet, writes all the content and flushes it to disk before
 * closing. A failure after creation unlinks the file, so the path is free for another attempt.
 * Reading returns the bytes unconverted, and an empty file gives an empty text.
 */
#include "meshd/frame/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace meshd::frame {

platform::Status writePrivateFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return platform::fail(err == EEXIST ? platform::ErrorCode::AlreadyExists : platform::ErrorCode::Io,
                          "create " + path + ": " + std::strerror(err));
  }
  bool ok = true;
  while (ok && !content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    // A signal that arrives before any byte is written is no failure: the same bytes are offered
    // again.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) content.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  // Copied now because close and unlink can overwrite errno.
  const int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return platform::fail(platform::ErrorCode::Io, "write " + path + ": " + std::strerror(err));
  }
  return {};
}

platform::Result<std::string> readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::fail(platform::ErrorCode::NotFound, "open " + path + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return platform::fail(platform::ErrorCode::Io, "read " + path + " failed");
  return text;
}

}  // namespace meshd::frame
