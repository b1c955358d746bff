#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace json {

class Value;

using Array = std::vector<Value>;
// std::string orders by unsigned bytes, which is exactly the key order that
// objects are held and written in.
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind { null, boolean, unsigned_int, signed_int, floating, string, array, object };

// A JSON value. Numbers keep the kind they were read as: a whole number
// without fraction or exponent that fits is unsigned (>= 0) or signed (< 0);
// everything else, minus zero included, is a double.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;

  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  // Whole numbers are stored the way the reader would store them, so a value
  // built in code compares equal to the same number read from a document.
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I n) {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        data_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value() {
    if (data_.index() >= static_cast<std::size_t>(Kind::array)) release();
  }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_unsigned() const { return kind() == Kind::unsigned_int; }
  bool is_signed() const { return kind() == Kind::signed_int; }
  bool is_double() const { return kind() == Kind::floating; }
  bool is_number() const { return is_unsigned() || is_signed() || is_double(); }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Typed access; nullptr when the value holds another kind.
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&data_); }
  const std::int64_t* as_signed() const { return std::get_if<std::int64_t>(&data_); }
  const double* as_double() const { return std::get_if<double>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  std::string* as_string() { return std::get_if<std::string>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }

  // The member of an object under `key`; nullptr when this is not an object
  // or has no such member.
  const Value* find(std::string_view key) const {
    const Object* o = as_object();
    if (o == nullptr) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
  }
  Value* find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
  }

  const Storage& storage() const { return data_; }
  Storage& storage() { return data_; }

  // Numbers compare by kind and value (1 is not 1.0); objects member by
  // member, whatever order their documents had.
  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  // Takes a container apart outermost first (see json.cpp).
  void release() noexcept;

  Storage data_;
};

// Compact text: no white space, object members in ascending byte order of
// keys, strings escaping only the quotation mark, the reverse solidus and
// control characters, doubles in their shortest round-trip form (always with
// a decimal point or an exponent so they read back as doubles).
std::string write(const Value& value);
void write(const Value& value, std::string& out);

// A receiver of written text in pieces, for documents that are streamed to
// their destination rather than held whole.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void append(std::string_view text) = 0;
};

// The same bytes as write(value), handed to `out` in pieces.
void write(const Value& value, Sink& out);
// One text as a JSON string, escaped as write() escapes it.
void write_string(std::string_view text, Sink& out);

// Reads one JSON text (RFC 8259) followed only by white space. A key repeated
// within one object keeps its last value. Failures read
// "<message> at line L column C".
Result<Value> read(std::string_view text);

// Like read(), but a key repeated within one object fails the read with
// "Duplicate JSON key" at the repeated key. Both modes stop with
// "recursion limit exceeded" when a 128th container would be opened.
Result<Value> read_unique(std::string_view text);

// Asked of read_unique() alongside the read: whether a document that read
// whole holds a value nested more than `max_depth` containers deep (the top
// value has depth 0). Counting while reading spares a second walk over the
// tree.
struct DepthCheck {
  int max_depth;
  bool exceeded = false;
};
Result<Value> read_unique(std::string_view text, DepthCheck& depth);

}  // namespace json
