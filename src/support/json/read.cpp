// The reader: JSON text to a tree of values.

#include "support/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "support/json/internal.hpp"
#include "support/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

namespace detail {

// What the reader fills its values with: it writes into null values and
// hands over buffers it allocated itself.
struct Build {
  static void set_bool(Value& v, bool b) {
    v.raw_.head = head(Kind::boolean);
    v.raw_.payload.b = b;
  }
  static void set_unsigned(Value& v, std::uint64_t u) {
    v.raw_.head = head(Kind::unsigned_int);
    v.raw_.payload.u = u;
  }
  static void set_signed(Value& v, std::int64_t i) {
    v.raw_.head = head(Kind::signed_int);
    v.raw_.payload.i = i;
  }
  static void set_double(Value& v, double d) {
    v.raw_.head = head(Kind::floating);
    v.raw_.payload.d = d;
  }
  static void set_string(Value& v, std::string_view text, Carver& carver) {
    new (&v.string_) String(make_string(text, carver));
  }
  static String make_string(std::string_view text, Carver& carver) {
    const std::size_t n = text.size();
    if (n <= kInlineMax) return String(text);
    std::size_t offset = 0;
    char* piece = carver.take(n + 4, 4, offset);
    if (piece == nullptr) return String(text);
    const auto at = static_cast<std::uint32_t>(offset);
    std::memcpy(piece, &at, 4);
    std::memcpy(piece + 4, text.data(), n);
    String s;
    s.head_ = head(Kind::string, n) | kCarvedBit;
    s.ptr_ = piece + 4;
    return s;
  }
  // An element or member buffer of exactly `n` elements.
  static void* carve_elements(std::size_t n, std::size_t element_size, Carver& carver) {
    if (n == 0) return nullptr;
    std::size_t offset = 0;
    char* piece = carver.take(sizeof(std::size_t) + n * element_size, 8, offset);
    if (piece == nullptr) return allocate_elements(n, element_size);
    const std::size_t word = kCarvedWord | (static_cast<std::size_t>(offset) << 32) | n;
    std::memcpy(piece, &word, sizeof word);
    return piece + sizeof(std::size_t);
  }
  static void set_array(Value& v, Value* elements, std::size_t n) {
    new (&v.array_) Array();
    v.array_.data_ = elements;
    v.array_.set_size(n);
  }
  static void set_object(Value& v, Member* members, std::size_t n) {
    new (&v.object_) Object();
    v.object_.data_ = members;
    v.object_.set_size(n);
  }
  // Forgets what `v` held without freeing it: its bytes were moved away.
  static void forget(Value& v) { v.set_scalar(Kind::null); }
  static void forget(String& s) { s.reset(); }
  // Held in the value itself, with the bytes after its text all zero.
  static bool is_inline(const String& s) { return (s.head_ & kInlineBit) != 0; }
};

}  // namespace detail

namespace {

using detail::Build;

// Containers the reader keeps open at most; opening one more fails. The bound
// keeps recursion (and the stack) fixed whatever the input.
constexpr int kMaxOpen = 127;

// Byte classes inside a string: plain bytes are copied in runs, everything
// else stops the run.
enum : unsigned char { kPlain = 0, kQuote = 1, kEscape = 2, kControl = 3, kHigh = 4 };

constexpr std::array<unsigned char, 256> make_string_classes() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}
constexpr std::array<unsigned char, 256> kStringClass = make_string_classes();

inline bool is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// In a document known to be well-formed UTF-8 the bytes of multi-byte
// sequences need no look and stay in the run (High = false); otherwise they
// end it so that each sequence can be checked where it stands.

// Eight bytes at once: true when none of them ends a plain run (quote,
// reverse solidus, control character, or a byte of a multi-byte sequence).
template <bool High>
inline bool all_plain8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t stop =
      has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs);
  if constexpr (High) stop |= w & highs;
  return stop == 0;
}

template <bool High>
inline bool plain_byte(unsigned char c) {
  return kStringClass[c] == kPlain || (!High && c >= 0x80);
}

#if defined(__SSE2__)
// The bytes of `v` that end a plain run, as a mask of sign bits. As signed
// bytes, control characters and the bytes of multi-byte sequences are both
// below 0x20, so one comparison finds either; alone, control characters are
// the bytes that 0x1F does not exceed.
template <bool High>
inline __m128i stops(__m128i v) {
  const __m128i quote_or_escape =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (High) return _mm_or_si128(quote_or_escape, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return _mm_or_si128(quote_or_escape, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
}
#endif

// The first byte at or after `p` that ends a plain run: sixteen bytes at a
// time where SSE2 is there (every x86-64).
template <bool High>
inline const unsigned char* scan_plain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops<High>(v))); mask != 0) {
      return p + __builtin_ctz(mask);
    }
    p += 16;
  }
#endif
  while (end - p >= 8 && all_plain8<High>(p)) p += 8;
  while (p != end && plain_byte<High>(*p)) ++p;
  return p;
}

// The unescaped text of the string being read. It keeps its buffer from
// string to string; writers ask for room first and then say how much of it
// they kept.
class Scratch {
 public:
  void start(const unsigned char* text, std::size_t n) {
    size_ = 0;
    append(text, n);
  }
  char* room(std::size_t n) {
    if (buffer_.size() - size_ < n) buffer_.resize(std::max(buffer_.size() * 2, size_ + n + 64));
    return buffer_.data() + size_;
  }
  void keep(std::size_t n) { size_ += n; }
  void append(const unsigned char* text, std::size_t n) {
    if (n == 0) return;
    std::memcpy(room(n), text, n);
    size_ += n;
  }
  // A code point below U+110000, as UTF-8.
  void append_code_point(char32_t cp) { size_ += support::utf8::encode(cp, room(4)); }
  std::string_view view() const { return std::string_view(buffer_.data(), size_); }

 private:
  std::vector<char> buffer_;
  std::size_t size_ = 0;
};

// Values and members of the containers being read, all nesting levels on one
// stack each. Values are moved by their bytes (none points into itself), so
// the stacks grow like a plain buffer, and each container is then allocated
// once at its final size.
template <class T>
class RawStack {
 public:
  RawStack() = default;
  RawStack(const RawStack&) = delete;
  RawStack& operator=(const RawStack&) = delete;
  ~RawStack() {
    for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
    std::free(data_);
  }

  T* data() { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }

  // Takes the bytes of `value`, which is left to be forgotten, not destroyed.
  void push_bytes(const T& value) {
    if (size_ == capacity_) grow();
    std::memcpy(static_cast<void*>(data_ + size_), static_cast<const void*>(&value), sizeof(T));
    ++size_;
  }
  // Hands the top down to `first` over by their bytes.
  void drop_moved(std::size_t first) { size_ = first; }

 private:
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 256 : capacity_ * 2;
    void* more = std::realloc(static_cast<void*>(data_), capacity * sizeof(T));
    if (more == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(more);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Keys of one large object being read, for finding a repeat without a
// search through all the members before it.
class KeyIndex {
 public:
  void clear() {
    if (count_ != 0) std::fill(slots_.begin(), slots_.end(), 0u);
    count_ = 0;
  }
  bool active() const { return !slots_.empty() && count_ != 0; }

  // The member (counted from the object's first) under `key`, or -1 after
  // noting `index` as the member that will hold it.
  template <class KeyAt>
  std::int64_t find_or_add(std::string_view key, std::uint32_t index, const KeyAt& key_at) {
    if ((count_ + 1) * 2 > slots_.size()) rehash(key_at);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = index + 1;
        ++count_;
        return -1;
      }
      if (key_at(slot - 1) == key) return slot - 1;
    }
  }

 private:
  static std::uint64_t hash(std::string_view key) {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ key.size();
    const char* p = key.data();
    std::size_t n = key.size();
    for (; n >= 8; n -= 8, p += 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 31;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94D049BB133111EBULL;
    return h ^ (h >> 29);
  }

  template <class KeyAt>
  void rehash(const KeyAt& key_at) {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), 0u);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t slot : old) {
      if (slot == 0) continue;
      std::size_t i = hash(key_at(slot - 1)) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

class Reader {
 public:
  Reader(std::string_view text, bool unique, int depth_limit = std::numeric_limits<int>::max())
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        unique_(unique),
        depth_limit_(depth_limit),
        // Most documents are well-formed UTF-8 and are checked whole, many
        // bytes at a time, before the read; a document that is not is read
        // with each sequence checked in place, which finds the first fault
        // and says where it is.
        checked_utf8_(support::utf8::valid(text)),
        carver_(text.size()) {}

  // Whether the document just read holds a value nested deeper than the
  // limit it was read with.
  bool too_deep() const { return too_deep_; }

  Result<Value> run() {
    Value value;
    // A document can describe more values than memory holds; that is the
    // reader's failure like any other, not an exception for the caller.
    try {
      if (!parse_value(value)) return fail(describe());
    } catch (const std::bad_alloc&) {
      fail_before(p_, "out of memory");
      return fail(describe());
    }
    skip_space();
    if (p_ != end_) {
      fail_at(p_, "trailing characters");
      return fail(describe());
    }
    return value;
  }

 private:
  // A fault found while looking at the byte at `at`: the reader stops on it.
  bool fail_at(const unsigned char* at, const char* message) {
    message_ = message;
    stop_ = static_cast<std::size_t>(at - begin_) + 1;
    return false;
  }
  // A fault found once the bytes before `next` were consumed.
  bool fail_before(const unsigned char* next, const char* message) {
    message_ = message;
    stop_ = static_cast<std::size_t>(next - begin_);
    return false;
  }
  bool fail_eof(const char* message) { return fail_before(end_, message); }

  std::string describe() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < stop_; ++i) {
      if (begin_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::string out = message_;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(stop_ - line_start);
    return out;
  }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // Fills `out`, a null value.
  bool parse_value(Value& out) {
    skip_space();
    if (p_ == end_) return fail_eof("EOF while parsing a value");
    switch (*p_) {
      case '{': return parse_object(out);
      case '[': return parse_array(out);
      case '"': {
        ++p_;
        std::string_view text;
        if (!parse_string_view(text)) return false;
        Build::set_string(out, text, carver_);
        return true;
      }
      case 't':
        if (!parse_literal("true")) return false;
        Build::set_bool(out, true);
        return true;
      case 'f':
        if (!parse_literal("false")) return false;
        Build::set_bool(out, false);
        return true;
      case 'n':
        if (!parse_literal("null")) return false;
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return parse_number(out);
      default: return fail_at(p_, "expected value");
    }
  }

  bool parse_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    for (char c : word) {
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (*p_ != static_cast<unsigned char>(c)) return fail_at(p_, "expected ident");
      ++p_;
    }
    return true;
  }

  // A non-empty container opened inside `depth_limit_` others holds values
  // past the limit. Only noted here: a syntax fault later in the document
  // still decides the message.
  void note_depth() {
    if (open_ >= depth_limit_) too_deep_ = true;
  }

  bool parse_array(Value& out) {
    if (open_ == kMaxOpen) return fail_at(p_, "recursion limit exceeded");
    ++p_;
    skip_space();
    if (p_ == end_) return fail_eof("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      Build::set_array(out, nullptr, 0);
      return true;
    }
    note_depth();
    const std::size_t first = items_.size();
    ++open_;
    for (;;) {
      Value element;
      if (!parse_value(element)) return false;
      items_.push_bytes(element);
      Build::forget(element);
      skip_space();
      if (p_ == end_) return fail_eof("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == ']') return fail_at(p_, "trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        --open_;
        break;
      }
      return fail_at(p_, "expected `,` or `]`");
    }
    const std::size_t n = items_.size() - first;
    auto* elements = static_cast<Value*>(Build::carve_elements(n, sizeof(Value), carver_));
    std::memcpy(static_cast<void*>(elements), static_cast<const void*>(items_.data() + first),
                n * sizeof(Value));
    items_.drop_moved(first);
    Build::set_array(out, elements, n);
    return true;
  }

  // Whether the members from `first` on already hold a key equal to `name`;
  // its place is left in `at`.
  bool find_key(std::size_t first, const String& name, std::size_t& at) {
    const std::size_t n = members_.size() - first;
    const std::string_view key = name.view();
    if (n < kIndexFrom) {
      const Member* m = members_.data() + first;
      if (Build::is_inline(name)) {
        // Short keys are equal exactly when their sixteen bytes are.
        for (std::size_t i = 0; i < n; ++i) {
          if (std::memcmp(static_cast<const void*>(&m[i].first), static_cast<const void*>(&name),
                          sizeof(String)) == 0) {
            at = first + i;
            return true;
          }
        }
        return false;
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (m[i].first.size() == key.size() && m[i].first.view() == key) {
          at = first + i;
          return true;
        }
      }
      return false;
    }
    KeyIndex& index = indexes_[static_cast<std::size_t>(open_)];
    auto key_at = [this, first](std::uint32_t i) { return members_[first + i].first.view(); };
    if (!index.active()) {
      for (std::size_t i = 0; i < n; ++i)
        index.find_or_add(key_at(static_cast<std::uint32_t>(i)), static_cast<std::uint32_t>(i),
                          key_at);
    }
    const std::int64_t found = index.find_or_add(key, static_cast<std::uint32_t>(n), key_at);
    if (found < 0) return false;
    at = first + static_cast<std::size_t>(found);
    return true;
  }

  bool parse_object(Value& out) {
    if (open_ == kMaxOpen) return fail_at(p_, "recursion limit exceeded");
    ++p_;
    skip_space();
    if (p_ == end_) return fail_eof("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      Build::set_object(out, nullptr, 0);
      return true;
    }
    note_depth();
    ++open_;
    const std::size_t first = members_.size();
    if (indexes_.size() <= static_cast<std::size_t>(open_))
      indexes_.resize(static_cast<std::size_t>(open_) + 1);
    // An index left over by an object at this level that failed to read.
    indexes_[static_cast<std::size_t>(open_)].clear();
    for (;;) {
      if (*p_ != '"') return fail_at(p_, "key must be a string");
      ++p_;
      std::string_view key;
      if (!parse_string_view(key)) return false;
      // The repeat is judged once the white space after the key is behind
      // us, so that is where a duplicate is reported.
      skip_space();
      String name = Build::make_string(key, carver_);
      std::size_t repeated = 0;
      const bool repeat = find_key(first, name, repeated);
      if (repeat && unique_) return fail_before(p_, "Duplicate JSON key");
      if (p_ == end_) return fail_eof("EOF while parsing an object");
      if (*p_ != ':') return fail_at(p_, "expected `:`");
      ++p_;
      Value member;
      if (!parse_value(member)) return false;
      if (repeat) {
        members_[repeated].second = std::move(member);
      } else {
        alignas(Member) unsigned char bytes[sizeof(Member)];
        new (bytes) Member(std::move(name), std::move(member));
        members_.push_bytes(*reinterpret_cast<Member*>(bytes));
      }
      skip_space();
      if (p_ == end_) return fail_eof("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_space();
        if (p_ == end_) return fail_eof("EOF while parsing an object");
        if (*p_ == '}') return fail_at(p_, "trailing comma");
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return fail_at(p_, "expected `,` or `}`");
    }
    indexes_[static_cast<std::size_t>(open_)].clear();
    --open_;
    close_object(first, out);
    return true;
  }

  // Moves the members from `first` up into one buffer, in byte order of
  // their keys. Keys are compared by their first eight bytes as one number
  // and only on a tie by the rest: the keys of one object seldom share
  // eight bytes.
  void close_object(std::size_t first, Value& out) {
    const std::size_t n = members_.size() - first;
    auto* members = static_cast<Member*>(Build::carve_elements(n, sizeof(Member), carver_));
    Member* from = members_.data() + first;
    order_.resize(n);
    bool sorted = true;
    for (std::size_t i = 0; i < n; ++i) {
      order_[i] = SortKey{key_prefix(from[i].first.view()), static_cast<std::uint32_t>(i)};
      if (i != 0 && sorted) sorted = key_less(from, order_[i - 1], order_[i]);
    }
    if (sorted) {
      std::memcpy(static_cast<void*>(members), static_cast<const void*>(from), n * sizeof(Member));
    } else {
      std::sort(order_.begin(), order_.end(),
                [from](const SortKey& a, const SortKey& b) { return key_less(from, a, b); });
      for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(static_cast<void*>(members + i),
                    static_cast<const void*>(from + order_[i].index), sizeof(Member));
      }
    }
    members_.drop_moved(first);
    Build::set_object(out, members, n);
  }

  struct SortKey {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  // The key's first eight bytes (zeros past its end) read as a big-endian
  // number, which orders as the bytes do.
  static std::uint64_t key_prefix(std::string_view key) {
    std::uint64_t prefix = 0;
    std::memcpy(&prefix, key.data(), std::min<std::size_t>(key.size(), 8));
    if constexpr (std::endian::native == std::endian::little) prefix = std::byteswap(prefix);
    return prefix;
  }
  static bool key_less(const Member* from, const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return from[a.index].first.view() < from[b.index].first.view();
  }

  // The string's text, either in place in the input (no escapes) or in
  // scratch_, valid until the next string is read.
  bool parse_string_view(std::string_view& out) {
    return checked_utf8_ ? parse_string_view<false>(out) : parse_string_view<true>(out);
  }

  template <bool High>
  bool parse_string_view(std::string_view& out) {
    const unsigned char* run = p_;
    for (;;) {
      p_ = scan_plain<High>(p_, end_);
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      const unsigned char c = *p_;
      if (c == '"') {
        out = std::string_view(reinterpret_cast<const char*>(run),
                               static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c == '\\') {
        scratch_.start(run, static_cast<std::size_t>(p_ - run));
        if (!parse_escaped_rest<High>()) return false;
        out = scratch_.view();
        return true;
      }
      if (c < 0x20) return control_in_string();
      if constexpr (High) {
        // Text outside ASCII comes in words: its sequences are taken one
        // after another before the next scan.
        do {
          if (!skip_utf8()) return false;
        } while (p_ != end_ && *p_ >= 0x80);
      }
    }
  }

  // From a reverse solidus at p_ to the closing quote, the unescaped text
  // going to scratch_. Plain bytes are copied sixteen at a time, stop or
  // not, and only the ones before the stop are kept: the text between two
  // escapes is often shorter than a call to copy it.
  template <bool High>
  bool parse_escaped_rest() {
    for (;;) {
      ++p_;
      if (!parse_escape()) return false;
      for (;;) {
#if defined(__SSE2__)
        while (end_ - p_ >= 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch_.room(16)), v);
          if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops<High>(v)));
              mask != 0) {
            const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
            scratch_.keep(plain);
            p_ += plain;
            break;
          }
          scratch_.keep(16);
          p_ += 16;
        }
#endif
        const unsigned char* run = p_;
        p_ = scan_plain<High>(p_, end_);
        scratch_.append(run, static_cast<std::size_t>(p_ - run));
        if (p_ == end_) return fail_eof("EOF while parsing a string");
        const unsigned char c = *p_;
        if (c == '"') {
          ++p_;
          return true;
        }
        if (c == '\\') break;
        if (c < 0x20) return control_in_string();
        if constexpr (High) {
          const unsigned char* sequence = p_;
          do {
            if (!skip_utf8()) return false;
          } while (p_ != end_ && *p_ >= 0x80);
          scratch_.append(sequence, static_cast<std::size_t>(p_ - sequence));
        }
      }
    }
  }

  bool control_in_string() {
    return fail_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
  }

  // One multi-byte UTF-8 sequence starting at p_: shortest form only, no
  // surrogates, nothing above U+10FFFF.
  bool skip_utf8() {
    // Two- and three-byte sequences that need no narrower range for their
    // second byte (most text outside ASCII) are taken here; the rest, faults
    // included, by the full decoder.
    if (end_ - p_ >= 3) [[likely]] {
      const unsigned char lead = p_[0];
      const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
      if (lead >= 0xC2 && lead <= 0xDF && cont(p_[1])) {
        p_ += 2;
        return true;
      }
      if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && cont(p_[1]) && cont(p_[2])) {
        p_ += 3;
        return true;
      }
    }
    return skip_utf8_slow();
  }

  [[gnu::noinline]] bool skip_utf8_slow() {
    const std::string_view rest(reinterpret_cast<const char*>(p_),
                                static_cast<std::size_t>(end_ - p_));
    const support::utf8::Step step = support::utf8::next(rest, 0);
    if (!step.ok) {
      if (step.length == rest.size()) return fail_eof("EOF while parsing a string");
      return fail_at(p_ + step.length, "invalid UTF-8 in string");
    }
    p_ += step.length;
    return true;
  }

  // Four hexadecimal digits of a \u escape.
  bool parse_hex4(std::uint32_t& out) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_eof("EOF while parsing a string");
      int d = hex_value(*p_);
      if (d < 0) return fail_at(p_, "invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(d);
      ++p_;
    }
    out = v;
    return true;
  }

  // Called just after the reverse solidus; the character goes to scratch_.
  bool parse_escape() {
    if (p_ == end_) return fail_eof("EOF while parsing a string");
    char c;
    switch (*p_) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': {
        ++p_;
        std::uint32_t cp;
        if (!parse_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_before(p_, "invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate counts only as the first half of a pair.
          if (p_ == end_) return fail_eof("EOF while parsing a string");
          if (*p_ != '\\') return fail_at(p_, "invalid unicode code point");
          ++p_;
          if (p_ == end_) return fail_eof("EOF while parsing a string");
          if (*p_ != 'u') return fail_at(p_, "invalid unicode code point");
          ++p_;
          std::uint32_t low;
          if (!parse_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_before(p_, "invalid unicode code point");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        scratch_.append_code_point(cp);
        return true;
      }
      default: return fail_at(p_, "invalid escape");
    }
    *scratch_.room(1) = c;
    scratch_.keep(1);
    ++p_;
    return true;
  }

  bool parse_number(Value& out) {
    const unsigned char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a value");
    }
    if (!is_digit(*p_)) return fail_at(p_, "invalid number");
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fail_at(p_, "invalid number");
    } else {
      // Nineteen digits always fit; the overflow test waits until the end.
      const unsigned char* digits = p_;
      while (p_ != end_ && is_digit(*p_)) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++p_;
      }
      const auto count = static_cast<std::size_t>(p_ - digits);
      if (count > 20) {
        overflow = true;
      } else if (count == 20) {
        // Same length, no leading zero: byte order is numeric order.
        overflow = std::memcmp(digits, "18446744073709551615", 20) > 0;
      }
    }
    bool whole = true;
    // Digits of integer and fraction part together, for the exact path below.
    std::size_t significant = static_cast<std::size_t>(p_ - start) - (negative ? 1 : 0);
    std::int64_t scale = 0;
    if (p_ != end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      if (!is_digit(*p_)) return fail_at(p_, "invalid number");
      const unsigned char* fraction = p_;
      while (p_ != end_ && is_digit(*p_)) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++p_;
      }
      significant += static_cast<std::size_t>(p_ - fraction);
      scale = -(p_ - fraction);
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ == end_) return fail_eof("EOF while parsing a value");
      bool minus = false;
      if (*p_ == '+' || *p_ == '-') {
        minus = *p_ == '-';
        ++p_;
        if (p_ == end_) return fail_eof("EOF while parsing a value");
      }
      if (!is_digit(*p_)) return fail_at(p_, "invalid number");
      std::int64_t exponent = 0;
      while (p_ != end_ && is_digit(*p_)) {
        if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      scale += minus ? -exponent : exponent;
    }
    // Clinger's exact case: a significand of at most 2^53 times or divided by
    // a power of ten up to 10^22, both exact doubles, rounds once and so
    // equals the correctly rounded value. The rest goes to from_chars.
    if (!whole && significant <= 19 && magnitude <= (std::uint64_t{1} << 53) && scale >= -22 &&
        scale <= 22) {
      static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      double d = static_cast<double>(magnitude);
      d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
      Build::set_double(out, negative ? -d : d);
      return true;
    }
    if (whole && !overflow) {
      if (!negative) {
        Build::set_unsigned(out, magnitude);
        return true;
      }
      constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        Build::set_signed(out, static_cast<std::int64_t>(0 - magnitude));
        return true;
      }
      if (magnitude == 0) {
        Build::set_double(out, -0.0);
        return true;
      }
    }
    return parse_double(start, out);
  }

  bool parse_double(const unsigned char* start, Value& out) {
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(first, last)) return fail_before(p_, "number out of range");
      d = *first == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != last) {
      return fail_before(p_, "invalid number");
    }
    if (!std::isfinite(d)) return fail_before(p_, "number out of range");
    Build::set_double(out, d);
    return true;
  }

  // For a token that does not fit a double: whether it is too large rather
  // than too small, judged by the decimal power of its leading digit.
  static bool overflows(const char* p, const char* end) {
    if (*p == '-') ++p;
    std::int64_t power = -1;
    bool seen = false;
    for (; p != end && is_digit(static_cast<unsigned char>(*p)); ++p) {
      if (seen || *p != '0') {
        seen = true;
        ++power;
      }
    }
    if (p != end && *p == '.') {
      ++p;
      if (!seen) power = 0;
      for (; p != end && is_digit(static_cast<unsigned char>(*p)); ++p) {
        if (seen) break;
        --power;
        if (*p != '0') seen = true;
      }
      while (p != end && is_digit(static_cast<unsigned char>(*p))) ++p;
    }
    std::int64_t exponent = 0;
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      for (; p != end; ++p) {
        if (exponent < 100000000) exponent = exponent * 10 + (*p - '0');
      }
      if (neg) exponent = -exponent;
    }
    return power + exponent > 0;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  bool unique_;
  int depth_limit_;
  bool checked_utf8_;
  // Before the stacks: values they still hold at a failure give their
  // pieces back to a block the carver has not let go of yet.
  detail::Carver carver_;
  bool too_deep_ = false;
  int open_ = 0;
  // Objects with this many members so far look up repeats in an index.
  static constexpr std::size_t kIndexFrom = 12;
  RawStack<Value> items_;
  RawStack<Member> members_;
  std::vector<KeyIndex> indexes_;
  std::vector<SortKey> order_;
  Scratch scratch_;
  const char* message_ = "";
  std::size_t stop_ = 0;
};

}  // namespace

Result<Value> read(std::string_view text) { return Reader(text, false).run(); }

Result<Value> read_unique(std::string_view text) { return Reader(text, true).run(); }

Result<Value> read_unique(std::string_view text, DepthCheck& depth) {
  Reader reader(text, true, depth.max_depth);
  Result<Value> value = reader.run();
  depth.exceeded = value.has_value() && reader.too_deep();
  return value;
}

}  // namespace json
