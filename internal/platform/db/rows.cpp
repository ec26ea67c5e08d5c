#include "platform/db/rows.h"

#include <libpq-fe.h>

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "platform/db/param.h"

namespace platform::db {
namespace {

bool is_integer_type(unsigned t) {
  return t == oid::kInt2 || t == oid::kInt4 || t == oid::kInt8 || t == oid::kOid || t == oid::kNumeric;
}

template <class T>
bool parse_number(std::string_view s, T& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;  // from_chars takes no plus sign
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

}  // namespace

int Rows::size() const {
  return res_ ? PQntuples(res_.get()) : 0;
}
int Rows::columns() const {
  return res_ ? PQnfields(res_.get()) : 0;
}

std::string_view Rows::column_name(int col) const {
  if (!res_ || col < 0 || col >= columns()) return {};
  return PQfname(res_.get(), col);
}

std::optional<int> Rows::column_index(std::string_view name) const {
  for (int i = 0; i < columns(); ++i) {
    if (column_name(i) == name) return i;
  }
  return std::nullopt;
}

unsigned Rows::column_type(int col) const {
  if (!res_ || col < 0 || col >= columns()) return 0;
  return PQftype(res_.get(), col);
}

int64_t Rows::affected() const {
  if (!res_) return 0;
  std::string_view s = PQcmdTuples(res_.get());
  int64_t n = 0;
  if (s.empty() || !parse_number(s, n)) return 0;
  return n;
}

std::string Rows::command_tag() const {
  return res_ ? PQcmdStatus(res_.get()) : "";
}

Row Rows::operator[](int row) const {
  return Row(res_.get(), row);
}
Row Rows::iterator::operator*() const {
  return (*rows_)[i_];
}

int Row::columns() const {
  return res_ ? PQnfields(res_) : 0;
}

std::string_view Row::column_name(int col) const {
  if (col < 0 || col >= columns()) return {};
  return PQfname(res_, col);
}

std::optional<int> Row::column_index(std::string_view name) const {
  for (int i = 0; i < columns(); ++i) {
    if (column_name(i) == name) return i;
  }
  return std::nullopt;
}

unsigned Row::column_type(int col) const {
  if (col < 0 || col >= columns()) return 0;
  return PQftype(res_, col);
}

bool Row::is_null(int col) const {
  if (col < 0 || col >= columns()) return true;
  return PQgetisnull(res_, row_, col) != 0;
}

std::string_view Row::text(int col) const {
  if (is_null(col)) return {};
  return std::string_view(PQgetvalue(res_, row_, col), static_cast<size_t>(PQgetlength(res_, row_, col)));
}

Status Row::check_index(int col) const {
  if (!res_ || row_ < 0 || row_ >= PQntuples(res_)) {
    return fail(ErrorCode::InvalidArgument, fmt::format("row {} out of range", row_));
  }
  if (col < 0 || col >= columns()) {
    return fail(ErrorCode::InvalidArgument,
                fmt::format("column {} out of range ({} columns)", col, columns()));
  }
  return {};
}

Error Row::missing_column(std::string_view name) const {
  return Error(ErrorCode::NotFound, fmt::format("no column named \"{}\"", name));
}

Error Row::null_value(int col) const {
  return Error(ErrorCode::InvalidArgument, fmt::format("column {} ({}) is NULL", col, column_name(col)));
}

Error Row::wrong_type(int col, std::string_view wanted) const {
  return Error(ErrorCode::InvalidArgument, fmt::format("column {} ({}) of type oid {} cannot be read as {}",
                                                       col, column_name(col), column_type(col), wanted));
}

Result<std::string> ValueReader<std::string>::read(const Row& r, int col) {
  if (r.is_null(col)) return std::unexpected(r.null_value(col));
  return std::string(r.text(col));
}

Result<int64_t> ValueReader<int64_t>::read(const Row& r, int col) {
  if (r.is_null(col)) return std::unexpected(r.null_value(col));
  int64_t v = 0;
  if (!is_integer_type(r.column_type(col)) || !parse_number(r.text(col), v)) {
    return std::unexpected(r.wrong_type(col, "int64"));
  }
  return v;
}

Result<int32_t> ValueReader<int32_t>::read(const Row& r, int col) {
  if (r.is_null(col)) return std::unexpected(r.null_value(col));
  int32_t v = 0;
  if (!is_integer_type(r.column_type(col)) || !parse_number(r.text(col), v)) {
    return std::unexpected(r.wrong_type(col, "int32"));
  }
  return v;
}

Result<bool> ValueReader<bool>::read(const Row& r, int col) {
  if (r.is_null(col)) return std::unexpected(r.null_value(col));
  auto t = r.text(col);
  if (r.column_type(col) != oid::kBool || (t != "t" && t != "f"))
    return std::unexpected(r.wrong_type(col, "bool"));
  return t == "t";
}

Result<double> ValueReader<double>::read(const Row& r, int col) {
  if (r.is_null(col)) return std::unexpected(r.null_value(col));
  unsigned t = r.column_type(col);
  double v = 0;
  if (!(t == oid::kFloat4 || t == oid::kFloat8 || is_integer_type(t)) || !parse_number(r.text(col), v)) {
    return std::unexpected(r.wrong_type(col, "double"));
  }
  return v;
}

}  // namespace platform::db
