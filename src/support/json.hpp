#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/result.hpp"

namespace json {

enum class Kind : unsigned char {
  null,
  boolean,
  unsigned_int,
  signed_int,
  floating,
  string,
  array,
  object
};

class Value;
struct Member;

namespace detail {

// Every value is sixteen bytes: a head word whose low byte says what it
// holds, and one word of payload. Bits 0-2 of the low byte are the Kind; a
// string of at most 15 bytes sits in the value itself (bit 3 set, its length
// in bits 4-7, its bytes in bytes 1-15). Longer strings, arrays and objects
// keep their size in the upper 56 bits of the head and point to their bytes,
// elements or members.
constexpr std::uint64_t kKindBits = 7;
constexpr std::uint64_t kInlineBit = 8;
constexpr std::size_t kInlineMax = 15;

constexpr std::uint64_t head(Kind kind, std::uint64_t size = 0) {
  return (size << 8) | static_cast<std::uint64_t>(kind);
}

// A long string read from a document lives in a block the reader carved for
// the whole tree (bit 4 of its head set), with the block's offset in four
// bytes before its text; freeing it gives the piece back to that block.
constexpr std::uint64_t kCarvedBit = 16;

// Element and member buffers carry their capacity in a word before the
// first element; a buffer that holds nothing is no allocation at all. A
// buffer carved from a reader's block has the top bit of that word set, its
// offset in the block in bits 32-62 and its capacity in the low 32 bits.
constexpr std::size_t kCarvedWord = std::size_t{1} << 63;
void* allocate_elements(std::size_t capacity, std::size_t element_size);
void* grow_elements(void* elements, std::size_t capacity, std::size_t element_size);
void free_elements(void* elements) noexcept;
inline std::size_t capacity_of(const void* elements) {
  if (elements == nullptr) return 0;
  const std::size_t word = static_cast<const std::size_t*>(elements)[-1];
  return (word & kCarvedWord) ? (word & 0xFFFFFFFFu) : word;
}

// Friend of the containers: lets the reader hand over buffers it filled.
struct Build;

}  // namespace detail

// A JSON string: UTF-8 bytes held in the value when they are few, in one
// exact allocation otherwise. Reads like a std::string_view.
class String {
 public:
  String() noexcept : head_(detail::head(Kind::string) | detail::kInlineBit), ptr_(nullptr) {}
  explicit String(std::string_view text) { init(text); }
  String(const String& other) { init(other.view()); }
  String(String&& other) noexcept : head_(other.head_), ptr_(other.ptr_) { other.reset(); }
  String& operator=(const String& other) {
    if (this != &other) {
      String copy(other);
      swap(copy);
    }
    return *this;
  }
  String& operator=(String&& other) noexcept {
    String moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~String() { release(); }

  void swap(String& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(ptr_, other.ptr_);
  }

  const char* data() const {
    return (head_ & detail::kInlineBit) ? reinterpret_cast<const char*>(this) + 1 : ptr_;
  }
  std::size_t size() const {
    return (head_ & detail::kInlineBit) ? static_cast<std::size_t>((head_ & 0xF0) >> 4)
                                        : static_cast<std::size_t>(head_ >> 8);
  }
  std::size_t length() const { return size(); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return std::string_view(data(), size()); }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }
  operator std::string() const { return str(); }

  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }
  char operator[](std::size_t i) const { return data()[i]; }
  char front() const { return data()[0]; }
  char back() const { return data()[size() - 1]; }

  bool starts_with(std::string_view s) const { return view().starts_with(s); }
  bool starts_with(char c) const { return view().starts_with(c); }
  bool ends_with(std::string_view s) const { return view().ends_with(s); }
  bool ends_with(char c) const { return view().ends_with(c); }
  std::size_t find(std::string_view s, std::size_t pos = 0) const { return view().find(s, pos); }
  std::size_t find(char c, std::size_t pos = 0) const { return view().find(c, pos); }
  std::size_t rfind(std::string_view s, std::size_t pos = std::string_view::npos) const {
    return view().rfind(s, pos);
  }
  std::size_t rfind(char c, std::size_t pos = std::string_view::npos) const {
    return view().rfind(c, pos);
  }
  std::string_view substr(std::size_t pos, std::size_t n = std::string_view::npos) const {
    return view().substr(pos, n);
  }
  int compare(std::string_view s) const { return view().compare(s); }

  // Byte order (std::string_view compares as unsigned bytes).
  friend bool operator==(const String& a, const String& b) { return a.view() == b.view(); }
  friend bool operator==(const String& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const String& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const String& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const String& a, const String& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const String& a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const String& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const String& a, const char* b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(const String& a, std::string_view b) {
    std::string out(a.view());
    out += b;
    return out;
  }
  friend std::string operator+(std::string_view a, const String& b) {
    std::string out(a);
    out += b.view();
    return out;
  }
  friend std::string operator+(const std::string& a, const String& b) {
    return a + std::string(b.view());
  }
  friend std::string operator+(const String& a, const std::string& b) {
    return std::string(a.view()) + b;
  }
  friend std::string operator+(const char* a, const String& b) { return a + std::string(b.view()); }
  friend std::string operator+(const String& a, const char* b) { return std::string(a.view()) + b; }
  friend std::ostream& operator<<(std::ostream& out, const String& s);

 private:
  friend class Value;
  friend struct detail::Build;

  void init(std::string_view text);
  void release() noexcept {
    if (!(head_ & detail::kInlineBit)) free_heap();
  }
  void free_heap() noexcept;
  void reset() noexcept {
    head_ = detail::head(Kind::string) | detail::kInlineBit;
    ptr_ = nullptr;
  }

  std::uint64_t head_;
  const char* ptr_;
};

// The elements of an array, in one buffer; a std::vector<Value> in use.
class Array {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Value&;
  using const_reference = const Value&;
  using pointer = Value*;
  using const_pointer = const Value*;
  using iterator = Value*;
  using const_iterator = const Value*;

  Array() noexcept : head_(detail::head(Kind::array)), data_(nullptr) {}
  Array(std::initializer_list<Value> values);
  Array(std::size_t n, const Value& value);
  template <class It>
  requires(!std::integral<It>) Array(It first, It last) : Array() {
    for (; first != last; ++first) emplace_back(*first);
  }
  Array(const Array& other);
  Array(Array&& other) noexcept : head_(other.head_), data_(other.data_) { other.reset(); }
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;
  ~Array();

  std::size_t size() const { return static_cast<std::size_t>(head_ >> 8); }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return detail::capacity_of(data_); }
  void reserve(std::size_t n);
  void clear() noexcept;

  Value* data() { return data_; }
  const Value* data() const { return data_; }
  Value* begin() { return data_; }
  Value* end();
  const Value* begin() const { return data_; }
  const Value* end() const;
  const Value* cbegin() const { return begin(); }
  const Value* cend() const { return end(); }
  Value& operator[](std::size_t i);
  const Value& operator[](std::size_t i) const;
  Value& at(std::size_t i);
  const Value& at(std::size_t i) const;
  Value& front() { return *data_; }
  const Value& front() const { return *data_; }
  Value& back();
  const Value& back() const;

  void push_back(const Value& v);
  void push_back(Value&& v);
  template <class... Args>
  Value& emplace_back(Args&&... args);
  void pop_back();
  void resize(std::size_t n);
  Value* insert(const Value* pos, Value v);
  template <class It>
  requires(!std::integral<It>) Value* insert(const Value* pos, It first, It last);
  Value* erase(const Value* pos);
  Value* erase(const Value* first, const Value* last);
  void swap(Array& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(data_, other.data_);
  }

  friend bool operator==(const Array& a, const Array& b);

 private:
  friend class Value;
  friend struct detail::Build;

  void set_size(std::size_t n) { head_ = detail::head(Kind::array, n); }
  void reset() noexcept {
    head_ = detail::head(Kind::array);
    data_ = nullptr;
  }
  // Room for one more element at the end.
  Value* make_room();

  std::uint64_t head_;
  Value* data_;
};

// The members of an object in one buffer, sorted by the bytes of their keys,
// with the look-ups of a std::map<std::string, Value>. Iteration is in byte
// order of keys, the order objects are written in.
class Object {
 public:
  using value_type = Member;
  using key_type = String;
  using mapped_type = Value;
  using size_type = std::size_t;
  using iterator = Member*;
  using const_iterator = const Member*;

  Object() noexcept : head_(detail::head(Kind::object)), data_(nullptr) {}
  // A key given twice keeps its first value, as std::map would.
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept : head_(other.head_), data_(other.data_) { other.reset(); }
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  std::size_t size() const { return static_cast<std::size_t>(head_ >> 8); }
  bool empty() const { return size() == 0; }
  void clear() noexcept;
  void reserve(std::size_t n);

  Member* begin() { return data_; }
  Member* end();
  const Member* begin() const { return data_; }
  const Member* end() const;
  const Member* cbegin() const { return begin(); }
  const Member* cend() const { return end(); }
  std::reverse_iterator<Member*> rbegin() { return std::reverse_iterator<Member*>(end()); }
  std::reverse_iterator<Member*> rend() { return std::reverse_iterator<Member*>(begin()); }
  std::reverse_iterator<const Member*> rbegin() const {
    return std::reverse_iterator<const Member*>(end());
  }
  std::reverse_iterator<const Member*> rend() const {
    return std::reverse_iterator<const Member*>(begin());
  }

  Member* lower_bound(std::string_view key);
  const Member* lower_bound(std::string_view key) const;
  Member* find(std::string_view key);
  const Member* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;

  // The value under `key`, a null one inserted when there is none.
  Value& operator[](std::string_view key);
  // Inserts unless the key is there already; the member under the key and
  // whether it was inserted.
  std::pair<Member*, bool> emplace(std::string_view key, Value value);
  std::pair<Member*, bool> insert(Member member);
  std::pair<Member*, bool> try_emplace(std::string_view key);
  std::pair<Member*, bool> insert_or_assign(std::string_view key, Value value);
  std::size_t erase(std::string_view key);
  Member* erase(const Member* pos);
  void swap(Object& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(data_, other.data_);
  }

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class Value;
  friend struct detail::Build;

  void set_size(std::size_t n) { head_ = detail::head(Kind::object, n); }
  void reset() noexcept {
    head_ = detail::head(Kind::object);
    data_ = nullptr;
  }
  Member* insert_at(std::size_t at, std::string_view key, Value&& value);

  std::uint64_t head_;
  Member* data_;
};

// A JSON value. Numbers keep the kind they were read as: a whole number
// without fraction or exponent that fits is unsigned (>= 0) or signed (< 0);
// everything else, minus zero included, is a double.
class Value {
 public:
  Value() noexcept { set_scalar(Kind::null); }
  Value(std::nullptr_t) noexcept { set_scalar(Kind::null); }
  Value(bool b) noexcept {
    set_scalar(Kind::boolean);
    raw_.payload.b = b;
  }
  // Whole numbers are stored the way the reader would store them, so a value
  // built in code compares equal to the same number read from a document.
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I n)
  noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        set_scalar(Kind::signed_int);
        raw_.payload.i = static_cast<std::int64_t>(n);
        return;
      }
    }
    set_scalar(Kind::unsigned_int);
    raw_.payload.u = static_cast<std::uint64_t>(n);
  }
  Value(double d) noexcept {
    set_scalar(Kind::floating);
    raw_.payload.d = d;
  }
  Value(const char* s) : string_(std::string_view(s)) {}
  Value(const std::string& s) : string_(std::string_view(s)) {}
  Value(std::string_view s) : string_(s) {}
  Value(String s) noexcept : string_(std::move(s)) {}
  Value(Array a) noexcept : array_(std::move(a)) {}
  Value(Object o) noexcept : object_(std::move(o)) {}

  Value(const Value& other);
  Value(Value&& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
    other.set_scalar(Kind::null);
  }
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value copy(other);
      swap(copy);
    }
    return *this;
  }
  // The old content goes only once `other` is safe, which may be a part of it.
  Value& operator=(Value&& other) noexcept {
    Value moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Value() {
    if (kind_bits() >= static_cast<std::uint64_t>(Kind::string)) destroy();
  }

  void swap(Value& other) noexcept {
    Raw t = raw_;
    raw_ = other.raw_;
    other.raw_ = t;
  }

  Kind kind() const { return static_cast<Kind>(kind_bits()); }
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
  const bool* as_bool() const { return is_bool() ? &raw_.payload.b : nullptr; }
  const std::uint64_t* as_unsigned() const { return is_unsigned() ? &raw_.payload.u : nullptr; }
  const std::int64_t* as_signed() const { return is_signed() ? &raw_.payload.i : nullptr; }
  const double* as_double() const { return is_double() ? &raw_.payload.d : nullptr; }
  const String* as_string() const { return is_string() ? &string_ : nullptr; }
  const Array* as_array() const { return is_array() ? &array_ : nullptr; }
  const Object* as_object() const { return is_object() ? &object_ : nullptr; }
  String* as_string() { return is_string() ? &string_ : nullptr; }
  Array* as_array() { return is_array() ? &array_ : nullptr; }
  Object* as_object() { return is_object() ? &object_ : nullptr; }

  // The member of an object under `key`; nullptr when this is not an object
  // or has no such member.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
  }

  // Numbers compare by kind and value (1 is not 1.0); objects member by
  // member, whatever order their documents had.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::Build;
  friend class Array;
  friend class Object;

  union Payload {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
  };
  struct Raw {
    std::uint64_t head;
    Payload payload;
  };

  std::uint64_t kind_bits() const { return raw_.head & detail::kKindBits; }
  void set_scalar(Kind kind) noexcept {
    raw_.head = static_cast<std::uint64_t>(kind);
    raw_.payload.u = 0;
  }
  // Frees what a string or container holds (see json/value.cpp).
  void destroy() noexcept;

  // All four share the head word as their first member.
  union {
    Raw raw_;
    String string_;
    Array array_;
    Object object_;
  };
};

static_assert(sizeof(Value) == 16);

// One member of an object. The key must not be changed in place: members
// are kept in the byte order of their keys.
struct Member {
  String first;
  Value second;

  Member(std::string_view key, Value value) : first(key), second(std::move(value)) {}
  Member(String key, Value value) noexcept : first(std::move(key)), second(std::move(value)) {}

  friend bool operator==(const Member& a, const Member& b) {
    return a.first == b.first && a.second == b.second;
  }
};

static_assert(sizeof(Member) == 32);

// ---------------------------------------------------------------------------

template <class... Args>
Value& Array::emplace_back(Args&&... args) {
  Value v(std::forward<Args>(args)...);
  Value* slot = make_room();
  std::memcpy(static_cast<void*>(slot), static_cast<const void*>(&v), sizeof(Value));
  v.set_scalar(Kind::null);
  set_size(size() + 1);
  return *slot;
}

inline Value* Array::end() { return data_ + size(); }
inline const Value* Array::end() const { return data_ + size(); }
inline Value& Array::operator[](std::size_t i) { return data_[i]; }
inline const Value& Array::operator[](std::size_t i) const { return data_[i]; }
inline Value& Array::back() { return data_[size() - 1]; }
inline const Value& Array::back() const { return data_[size() - 1]; }
inline Member* Object::end() { return data_ + size(); }
inline std::pair<Member*, bool> Object::try_emplace(std::string_view key) {
  return emplace(key, Value());
}
inline const Member* Object::end() const { return data_ + size(); }

template <class It>
requires(!std::integral<It>) Value* Array::insert(const Value* pos, It first, It last) {
  const auto at = static_cast<std::size_t>(pos - data_);
  for (std::size_t i = at; first != last; ++first, ++i) insert(data_ + i, Value(*first));
  return data_ + at;
}

inline void Array::push_back(const Value& v) { emplace_back(v); }
inline void Array::push_back(Value&& v) { emplace_back(std::move(v)); }

inline Array::~Array() {
  if (data_ != nullptr) clear(), detail::free_elements(data_);
}

inline Object::~Object() {
  if (data_ != nullptr) clear(), detail::free_elements(data_);
}

inline const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Member* m = object_.find(key);
  return m == object_.end() ? nullptr : &m->second;
}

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

// Bytes that the trees read so far and still alive hold in mappings of their
// own, outside the allocator's books (large documents only): what a
// measurement of a tree's memory adds to the allocator's figure.
std::size_t mapped_tree_bytes() noexcept;

}  // namespace json
