// The one JSON value type of meshd.
//
// Numbers read from outside arrive as NumberText (their exact decimal text), so a
// payload written back or hashed gives the bytes it came with. Code that builds
// values may use Int, Uint and Double. Objects keep keys in ascending byte order;
// Record keeps fields in the order they were added, for answers with a declared order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::json {

class Json;

using Array = std::vector<Json>;
// std::string compares as unsigned bytes, which is the order the writers need.
using Object = std::map<std::string, Json, std::less<>>;
using RecordFields = std::vector<std::pair<std::string, Json>>;

struct NumberText {
  std::string text;
  bool operator==(const NumberText&) const = default;
};

struct Record {
  RecordFields fields;
  // Defined below, where Json is complete: clang looks into the members at once.
  bool operator==(const Record&) const;
};

enum class Kind { Null, Bool, NumberText, Int, Uint, Double, String, Array, Object, Record };

class Json {
 public:
  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  Json(int i) : v_(static_cast<int64_t>(i)) {}
  Json(long i) : v_(static_cast<int64_t>(i)) {}
  Json(long long i) : v_(static_cast<int64_t>(i)) {}
  Json(unsigned u) : v_(static_cast<uint64_t>(u)) {}
  Json(unsigned long u) : v_(static_cast<uint64_t>(u)) {}
  Json(unsigned long long u) : v_(static_cast<uint64_t>(u)) {}
  Json(double d) : v_(d) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(NumberText n) : v_(std::move(n)) {}
  Json(Array a) : v_(std::move(a)) {}
  Json(Object o) : v_(std::move(o)) {}
  Json(Record r) : v_(std::move(r)) {}

  static Json number_text(std::string text) { return Json(NumberText{std::move(text)}); }
  static Json array() { return Json(Array{}); }
  static Json object() { return Json(Object{}); }
  static Json record() { return Json(Record{}); }
  // Builds an object from key/value pairs: Json::obj({{"a", 1}, {"b", "x"}}).
  static Json obj(std::initializer_list<std::pair<const std::string, Json>> items) {
    return Json(Object(items));
  }
  // Builds a record whose fields keep the given order.
  static Json rec(std::initializer_list<std::pair<std::string, Json>> items) {
    return Json(Record{RecordFields(items)});
  }
  static Json arr(std::initializer_list<Json> items) { return Json(Array(items)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number_text() const { return kind() == Kind::NumberText; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_uint() const { return kind() == Kind::Uint; }
  bool is_double() const { return kind() == Kind::Double; }
  // Any of the four number forms.
  bool is_number() const {
    auto k = kind();
    return k == Kind::NumberText || k == Kind::Int || k == Kind::Uint || k == Kind::Double;
  }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_record() const { return kind() == Kind::Record; }

  // Accessors of the exact kind; calling one on another kind is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& as_number_text() const { return std::get<NumberText>(v_).text; }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  const Record& as_record() const { return std::get<Record>(v_); }
  Record& as_record() { return std::get<Record>(v_); }

  // Object member lookup; nullptr when this is not an object or has no such key.
  const Json* find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const auto& o = as_object();
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Object member access that creates the member; turns a null into an object first.
  Json& operator[](std::string_view key) {
    if (is_null()) v_ = Object{};
    auto& o = as_object();
    auto it = o.find(key);
    if (it == o.end()) it = o.emplace(std::string(key), Json()).first;
    return it->second;
  }
  // Appends a field to a record (or a member to an object); turns a null into a record.
  Json& set(std::string key, Json value) {
    if (is_null()) v_ = Record{};
    if (is_object()) {
      auto& slot = as_object()[key];
      slot = std::move(value);
      return slot;
    }
    auto& f = as_record().fields;
    for (auto& kv : f) {
      if (kv.first == key) {
        kv.second = std::move(value);
        return kv.second;
      }
    }
    f.emplace_back(std::move(key), std::move(value));
    return f.back().second;
  }
  // Appends to an array; turns a null into an array.
  void push_back(Json value) {
    if (is_null()) v_ = Array{};
    as_array().push_back(std::move(value));
  }
  size_t size() const {
    switch (kind()) {
      case Kind::Array: return as_array().size();
      case Kind::Object: return as_object().size();
      case Kind::Record: return as_record().fields.size();
      default: return 0;
    }
  }

  bool operator==(const Json&) const = default;

 private:
  std::variant<std::monostate, bool, NumberText, int64_t, uint64_t, double, std::string, Array, Object,
               Record>
      v_;
};

inline bool Record::operator==(const Record& o) const {
  return fields == o.fields;
}

}  // namespace platform::json
