// The writer: a tree of values to compact JSON text, whole or in pieces.

#include "support/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Where written text goes: a string the whole document is built in, or a
// sink that takes it in pieces. One writer serves both, so streamed
// documents are byte for byte what write() gives.
struct ToString {
  std::string& out;
  void text(std::string_view t) { out.append(t); }
  void ch(char c) { out.push_back(c); }
};
struct ToSink {
  Sink& out;
  void text(std::string_view t) { out.append(t); }
  void ch(char c) { out.append(std::string_view(&c, 1)); }
};

// Whether any of the eight bytes of `w` is a control character, a quotation
// mark or a reverse solidus: long texts (Base64 in state documents) are
// scanned a word at a time.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
inline bool has_zero_byte(std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }
inline bool needs_escape(std::uint64_t w) {
  const bool control = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
  return control || has_zero_byte(w ^ (kOnes * '"')) || has_zero_byte(w ^ (kOnes * '\\'));
}

template <class Out>
void write_string_to(std::string_view s, Out& out) {
  out.ch('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (needs_escape(w)) break;
      i += 8;
    }
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.text(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.text("\\\""); break;
      case '\\': out.text("\\\\"); break;
      case '\n': out.text("\\n"); break;
      case '\t': out.text("\\t"); break;
      case '\r': out.text("\\r"); break;
      case '\b': out.text("\\b"); break;
      case '\f': out.text("\\f"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.text(std::string_view(esc, 6));
      }
    }
  }
  out.text(s.substr(run));
  out.ch('"');
}

template <class Out>
void write_double(double d, Out& out) {
  // JSON has no spelling for infinities and NaN.
  if (!std::isfinite(d)) {
    out.text("null");
    return;
  }
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(ptr - buf));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out.text(text);
    if (text.find('.') == std::string_view::npos) out.text(".0");
    return;
  }
  // The exponent comes printf-style ("1e+20", "1e-07"); its plus sign and
  // leading zeros only make the text longer.
  out.text(text.substr(0, e + 1));
  std::size_t i = e + 1;
  if (text[i] == '-') out.ch('-');
  if (text[i] == '-' || text[i] == '+') ++i;
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out.text(text.substr(i));
}

template <class Int, class Out>
void write_integer(Int n, Out& out) {
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.text(std::string_view(buf, static_cast<std::size_t>(ptr - buf)));
}

template <class Out>
void write_value(const Value& value, Out& out) {
  switch (value.kind()) {
    case Kind::null: out.text("null"); break;
    case Kind::boolean: out.text(*value.as_bool() ? "true" : "false"); break;
    case Kind::unsigned_int: write_integer(*value.as_unsigned(), out); break;
    case Kind::signed_int: write_integer(*value.as_signed(), out); break;
    case Kind::floating: write_double(*value.as_double(), out); break;
    case Kind::string: write_string_to(*value.as_string(), out); break;
    case Kind::array: {
      out.ch('[');
      bool first = true;
      for (const Value& element : *value.as_array()) {
        if (!first) out.ch(',');
        first = false;
        write_value(element, out);
      }
      out.ch(']');
      break;
    }
    case Kind::object: {
      out.ch('{');
      bool first = true;
      for (const auto& [key, member] : *value.as_object()) {
        if (!first) out.ch(',');
        first = false;
        write_string_to(key, out);
        out.ch(':');
        write_value(member, out);
      }
      out.ch('}');
      break;
    }
  }
}

}  // namespace

void write(const Value& value, std::string& out) {
  ToString to{out};
  write_value(value, to);
}

void write(const Value& value, Sink& out) {
  ToSink to{out};
  write_value(value, to);
}

void write_string(std::string_view text, Sink& out) {
  ToSink to{out};
  write_string_to(text, to);
}

std::string write(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace json
