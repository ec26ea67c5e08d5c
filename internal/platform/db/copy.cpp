/*
 * Streams the rows of a SELECT out of PostgreSQL with COPY in binary format and hands them to a
 * sink one at a time. copy_out_send starts the command and copy_out_read consumes it, in that
 * order on the same connection; copy_out_rows does both. BinaryCopyParser turns the bytes into
 * rows and keeps an incomplete tail between calls. When reading is interrupted, the server is
 * asked to cancel and the remaining data is drained, so the connection can be used again unless
 * that takes too long.
 */
#include "platform/db/copy.h"

#include <poll.h>

#include <cstdint>
#include <cstring>

#include "platform/db/connection.h"

namespace platform::db {
namespace {

using namespace std::chrono_literals;

// How long the server gets to confirm a cancel before the connection is given up.
constexpr auto kCancelGrace = 5s;

// The length is given explicitly because the signature ends in a null byte, which a plain literal
// conversion would drop.
constexpr std::string_view kSignature("PGCOPY\n\377\r\n\0", 11);
// Signature, 4 bytes of flags and 4 bytes giving the length of the header extension: 19 in all.
constexpr size_t kHeaderSize = 11 + 4 + 4;

// Going through unsigned char avoids sign extension of bytes from 0x80 up. The bytes 00 00 01 02
// give 258.
uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

int16_t be16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int16_t>((u[0] << 8) | u[1]);
}

Status malformed(std::string_view what) {
  return fail(ErrorCode::Internal, "COPY stream: " + std::string(what));
}

}  // namespace

// Returns how many bytes were consumed as whole units. An incomplete header or row consumes
// nothing, so it is parsed again from its start once more data is there.
Result<size_t> BinaryCopyParser::parse(std::string_view data) {
  size_t at = 0;
  for (;;) {
    const std::string_view rest = data.substr(at);
    if (state_ == State::Done) {
      if (!rest.empty()) return std::unexpected(malformed("data after the trailer").error());
      return at;
    }
    if (state_ == State::Header) {
      if (rest.size() < kHeaderSize) return at;
      if (rest.substr(0, kSignature.size()) != kSignature)
        return std::unexpected(malformed("bad signature").error());
      // The extension length follows the signature and the flags, at 11 + 4. The extension itself
      // is skipped.
      const uint32_t extension = be32(rest.data() + 15);
      if (rest.size() < kHeaderSize + extension) return at;
      at += kHeaderSize + extension;
      state_ = State::Rows;
      continue;
    }
    if (rest.size() < 2) return at;
    const int16_t count = be16(rest.data());
    // A field count of -1 (bytes FF FF) is the trailer that ends the stream.
    if (count == -1) {
      at += 2;
      state_ = State::Done;
      continue;
    }
    if (count < 0) return std::unexpected(malformed("bad field count").error());
    fields_.clear();
    size_t pos = 2;
    for (int16_t i = 0; i < count; ++i) {
      if (rest.size() < pos + 4) return at;
      const auto len = static_cast<int32_t>(be32(rest.data() + pos));
      pos += 4;
      // Length -1 marks NULL and has no bytes after it; length 0 is an empty value. A row with a
      // NULL and "abc" takes 2 + 4 + 4 + 3 = 13 bytes.
      if (len == -1) {
        fields_.emplace_back(std::nullopt);
        continue;
      }
      if (len < 0) return std::unexpected(malformed("bad field length").error());
      if (rest.size() < pos + static_cast<size_t>(len)) return at;
      fields_.emplace_back(rest.substr(pos, static_cast<size_t>(len)));
      pos += static_cast<size_t>(len);
    }
    // The sink runs only once the whole row is present, so it does not see a partial one.
    if (auto st = sink_(fields_); !st) return std::unexpected(std::move(st.error()));
    at += pos;
  }
}

Status BinaryCopyParser::feed(std::string_view data) {
  // The server sends one row per message, so the copy below is the rare case.
  if (pending_.empty()) {
    auto used = parse(data);
    if (!used) return std::unexpected(std::move(used.error()));
    pending_.assign(data.substr(*used));
    return {};
  }
  pending_.append(data);
  auto used = parse(pending_);
  // After an error, pending_ can still hold rows the sink has already received, so the parser must
  // not be fed again; copy_out_read stops feeding it.
  if (!used) return std::unexpected(std::move(used.error()));
  pending_.erase(0, *used);
  return {};
}

// The select is pasted into the command as text, so it must be a single query without parameters
// or a closing semicolon.
Status copy_out_send(const Context& ctx, Conn& conn, std::string_view select) {
  if (!conn.valid()) return fail(ErrorCode::InvalidArgument, "no connection: the lease has ended");
  detail::Connection& c = conn.impl();
  if (ctx.done()) return std::unexpected(detail::context_error(ctx, "copy out"));
  if (c.broken()) return fail(ErrorCode::Unavailable, "copy out: connection is broken");
  const std::string sql = "COPY (" + std::string(select) + ") TO STDOUT (FORMAT binary)";
  if (!PQsendQuery(c.pg(), sql.c_str())) return std::unexpected(c.connection_error("send copy"));
  c.last_used = std::chrono::steady_clock::now();
  // Out to the server now, so that it works while other streams are read.
  for (;;) {
    // PQflush gives 0 when all is sent, 1 when the socket would block and -1 on failure.
    const int f = PQflush(c.pg());
    if (f == 0) return {};
    if (f < 0) return std::unexpected(c.connection_error("send copy"));
    const detail::Wait w = detail::wait_socket(PQsocket(c.pg()), POLLOUT, ctx);
    if (w == detail::Wait::Failed) return std::unexpected(c.connection_error("send copy"));
    if (w != detail::Wait::Ready) {
      // Part of the command may already be on the wire, so the connection cannot be used for
      // another one.
      c.mark_broken();
      return std::unexpected(detail::context_error(ctx, "send copy"));
    }
  }
}

// Leaves the stream unread, which is why the connection is marked broken whether or not the cancel
// got through.
void copy_out_abandon(Conn& conn) {
  if (!conn.valid()) return;
  (void)conn.impl().send_cancel();
  conn.impl().mark_broken();
}

Status copy_out_rows(const Context& ctx, Conn& conn, std::string_view select, const CopyRowSink& sink) {
  if (auto st = copy_out_send(ctx, conn, select); !st) return st;
  return copy_out_read(ctx, conn, sink);
}

Status copy_out_read(const Context& ctx, Conn& conn, const CopyRowSink& sink) {
  if (!conn.valid()) return fail(ErrorCode::InvalidArgument, "no connection: the lease has ended");
  detail::Connection& c = conn.impl();
  // Once interrupted (deadline, stop, a sink's error, a bad stream) the rest
  // of the stream is read and dropped while the server cancels.
  std::optional<Error> stopped;
  Context grace;
  const Context* cur = &ctx;
  // Keeps the first reason only. From here the waits use a fresh context, because the caller's may
  // already be done and would end each of them at once.
  auto interrupt = [&](Error why) {
    if (stopped) return;
    stopped = std::move(why);
    if (!c.send_cancel()) c.mark_broken();
    grace = Context().with_timeout(kCancelGrace);
    cur = &grace;
  };
  // Reached when the grace time runs out as well: unread data may remain, so the connection is
  // given up.
  auto lostAfterInterrupt = [&]() -> Status {
    c.mark_broken();
    return std::unexpected(stopped ? std::move(*stopped)
                                   : detail::context_error(ctx, "copy interrupted; connection dropped"));
  };

  for (;;) {
    const detail::Wait w = c.await_result(*cur);
    if (w == detail::Wait::Ready) break;
    if (w == detail::Wait::Failed) return std::unexpected(c.connection_error("read copy"));
    if (stopped || c.broken()) return lostAfterInterrupt();
    interrupt(detail::context_error(ctx, "statement canceled on the server"));
  }
  detail::PgResult first(PQgetResult(c.pg()));
  // A statement the server refuses answers with an error result instead of PGRES_COPY_OUT.
  if (!first || PQresultStatus(first.get()) != PGRES_COPY_OUT) {
    std::optional<Error> err;
    if (!first) {
      err = c.connection_error("copy out: no result");
    } else if (PQresultStatus(first.get()) != PGRES_COPY_OUT) {
      err = c.result_error(first.get());
    }
    (void)c.collect(*cur);  // the rest of the command's results
    // An earlier interruption takes precedence, since the server's error is then likely just the
    // answer to the cancel.
    return std::unexpected(stopped ? std::move(*stopped) : std::move(*err));
  }
  first.reset();

  BinaryCopyParser parser(sink);
  for (;;) {
    char* buf = nullptr;
    // In asynchronous mode a positive value is the length of one message, 0 means nothing has
    // arrived yet, -1 the end of the stream and -2 an error.
    const int n = PQgetCopyData(c.pg(), &buf, 1);
    if (n > 0) {
      // After an interruption messages are still read and freed but no longer parsed.
      if (!stopped) {
        if (auto st = parser.feed(std::string_view(buf, static_cast<size_t>(n))); !st)
          interrupt(std::move(st.error()));
      }
      PQfreemem(buf);
      continue;
    }
    if (n == -1) break;
    if (n < -1) return std::unexpected(c.connection_error("read copy"));
    const detail::Wait w = detail::wait_socket(PQsocket(c.pg()), POLLIN, *cur);
    if (w == detail::Wait::Ready) {
      // Moves the arrived bytes into libpq's buffer; without it PQgetCopyData would keep returning
      // 0.
      if (!PQconsumeInput(c.pg())) return std::unexpected(c.connection_error("read copy"));
      continue;
    }
    if (w == detail::Wait::Failed) return std::unexpected(c.connection_error("read copy"));
    if (stopped) return lostAfterInterrupt();
    interrupt(detail::context_error(ctx, "statement canceled on the server"));
  }
  // The end of the data does not mean success: an error raised midway through the query shows up
  // only in the results read here.
  auto done = c.collect(*cur);
  if (stopped) return std::unexpected(std::move(*stopped));
  if (!done) return std::unexpected(std::move(done.error()));
  if (!parser.finished()) return malformed("ended without its trailer");
  return {};
}

}  // namespace platform::db
