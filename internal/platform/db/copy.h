// Rows of a query streamed out of the server with COPY ... TO STDOUT in the
// binary format, for results too large to hold at once (the whole result of a
// query would otherwise sit in one PGresult).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/db/conn.h"
#include "platform/error.h"

namespace platform::db {

// One column value as the server sent it in the binary format (for text, the
// bytes of the text in the client encoding); nothing for null.
using CopyField = std::optional<std::string_view>;
// Called once per row, in the order the server sends them; the views last
// only for the call. An error ends the stream: the statement is cancelled and
// the error returned.
using CopyRowSink = std::function<Status(std::span<const CopyField> row)>;

// Runs COPY (select) TO STDOUT (FORMAT binary) on the connection and hands
// every row to the sink. The select takes no parameters; its text must come
// from the code. The context's deadline and stop token cancel it on the server.
Status copy_out_rows(const Context& ctx, Conn& conn, std::string_view select, const CopyRowSink& sink);

// The same in two steps, so that several connections' statements run on the
// server at once while the caller reads one stream after the other: send, then
// read (exactly once). A stream that will not be read is abandoned: cancelled,
// and the connection dropped rather than returned to its pool.
Status copy_out_send(const Context& ctx, Conn& conn, std::string_view select);
Status copy_out_read(const Context& ctx, Conn& conn, const CopyRowSink& sink);
void copy_out_abandon(Conn& conn);

// The parser of the binary COPY stream, fed the CopyData messages in order.
// Public for tests.
class BinaryCopyParser {
 public:
  explicit BinaryCopyParser(const CopyRowSink& sink) : sink_(sink) {}
  Status feed(std::string_view data);
  // Whether the stream ended with its trailer.
  bool finished() const { return state_ == State::Done; }

 private:
  enum class State { Header, Rows, Done };
  // Parses what is complete at the front of data; the number of bytes used.
  Result<size_t> parse(std::string_view data);

  const CopyRowSink& sink_;
  State state_ = State::Header;
  std::string pending_;
  std::vector<CopyField> fields_;
};

}  // namespace platform::db
