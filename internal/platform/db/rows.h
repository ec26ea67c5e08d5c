// Results of a statement: rows with typed getters that return errors instead of guessing.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

struct pg_result;

namespace platform::db {

class Row;

template <class T>
struct ValueReader;  // specialised for each supported type

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<pg_result> res) : res_(std::move(res)) {}

  int size() const;
  bool empty() const { return size() == 0; }
  int columns() const;
  std::string_view column_name(int col) const;
  // Index of the first column with that name, or nullopt.
  std::optional<int> column_index(std::string_view name) const;
  unsigned column_type(int col) const;
  // Rows inserted, updated, deleted, selected... as the command tag reports; 0 when it has none.
  int64_t affected() const;
  std::string command_tag() const;

  Row operator[](int row) const;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Rows* rows, int i) : rows_(rows), i_(i) {}
    Row operator*() const;
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_ = nullptr;
    int i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

  pg_result* native() const { return res_.get(); }

 private:
  std::shared_ptr<pg_result> res_;
};

// One row; valid while the Rows it came from (or a copy of them) lives.
class Row {
 public:
  Row(const pg_result* res, int row) : res_(res), row_(row) {}

  int columns() const;
  std::string_view column_name(int col) const;
  std::optional<int> column_index(std::string_view name) const;
  unsigned column_type(int col) const;

  bool is_null(int col) const;
  // The value as the server sent it in text form (empty for NULL).
  std::string_view text(int col) const;

  // Fails on a bad index, on NULL (unless T is std::optional) and on a value of another type.
  template <class T>
  Result<T> get(int col) const {
    if (auto st = check_index(col); !st) return std::unexpected(st.error());
    return ValueReader<T>::read(*this, col);
  }
  template <class T>
  Result<T> get(std::string_view name) const {
    auto col = column_index(name);
    if (!col) return std::unexpected(missing_column(name));
    return get<T>(*col);
  }

  // Shared pieces of the readers.
  Status check_index(int col) const;
  Error missing_column(std::string_view name) const;
  Error null_value(int col) const;
  Error wrong_type(int col, std::string_view wanted) const;

 private:
  const pg_result* res_;
  int row_;
};

template <>
struct ValueReader<std::string> {
  static Result<std::string> read(const Row& r, int col);
};
template <>
struct ValueReader<int64_t> {
  static Result<int64_t> read(const Row& r, int col);
};
template <>
struct ValueReader<int32_t> {
  static Result<int32_t> read(const Row& r, int col);
};
template <>
struct ValueReader<bool> {
  static Result<bool> read(const Row& r, int col);
};
template <>
struct ValueReader<double> {
  static Result<double> read(const Row& r, int col);
};
template <class T>
struct ValueReader<std::optional<T>> {
  static Result<std::optional<T>> read(const Row& r, int col) {
    if (r.is_null(col)) return std::optional<T>();
    auto v = ValueReader<T>::read(r, col);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

}  // namespace platform::db
