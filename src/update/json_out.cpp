/*
 * Writes a json::Value as compact JSON into a JsonOut sink piece by piece. Strings are scanned
 * eight bytes at a time and copied in runs, broken only at a byte that needs escaping. The
 * spelling of those escapes, and of floating-point numbers, is taken from json::write itself.
 */
#include "update/json_out.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace update {

namespace {

// The writer's own spelling of one character that needs escaping, taken
// from the writer itself so both always agree.
const std::array<std::string, 256>& escapes() {
  // Filled once, on first use. Only bytes below 0x20, the quotation mark and the reverse solidus
  // get entries. The other slots stay empty and are never looked up, because emit_string escapes
  // only those bytes.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    for (int c = 0; c < 0x20; ++c) {
      std::string quoted = json::write(json::Value(std::string(1, static_cast<char>(c))));
      t[static_cast<std::size_t>(c)] = quoted.substr(1, quoted.size() - 2);
    }
    for (char c : {'"', '\\'}) {
      std::string quoted = json::write(json::Value(std::string(1, c)));
      t[static_cast<unsigned char>(c)] = quoted.substr(1, quoted.size() - 2);
    }
    return t;
  }();
  return table;
}

// Whether any of the eight bytes of `w` is a control character, a quotation
// mark or a reverse solidus: a word at a time, since state documents hold
// long Base64 texts in which nothing needs escaping.
constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;
// Subtracting 1 from every byte sets a byte's high bit where that byte was zero, and `& ~w` drops
// bytes whose own high bit was set. needs_escape runs the same test with 0x20 to find bytes below
// 0x20, and XORs with a repeated '"' or '\\' so that a matching byte becomes zero.
inline bool has_zero_byte(std::uint64_t w) { return ((w - ones) & ~w & highs) != 0; }
inline bool needs_escape(std::uint64_t w) {
  bool control = ((w - ones * 0x20) & ~w & highs) != 0;
  return control || has_zero_byte(w ^ (ones * '"')) || has_zero_byte(w ^ (ones * '\\'));
}

template <class I>
void emit_integer(I n, JsonOut& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

void emit_string(std::string_view text, JsonOut& out) {
  const auto& table = escapes();
  out.raw("\"");
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A word that needs escaping stops the skip, and the byte at `i` is then checked alone. A
    // clean byte only advances one step before the next skip.
    while (i + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (needs_escape(w)) break;
      i += 8;
    }
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the clean run since the last escape in one piece. For `ab"c`, `ab` goes out first,
    // then the quote's escape, and `c` is flushed after the loop.
    if (i > run) out.raw(text.substr(run, i - run));
    out.raw(table[c]);
    run = i + 1;
  }
  if (text.size() > run) out.raw(text.substr(run));
  out.raw("\"");
}

void emit(const json::Value& value, JsonOut& out) {
  switch (value.kind()) {
    case json::Kind::null: out.raw("null"); return;
    case json::Kind::boolean: out.raw(*value.as_bool() ? "true" : "false"); return;
    case json::Kind::unsigned_int: emit_integer(*value.as_unsigned(), out); return;
    case json::Kind::signed_int: emit_integer(*value.as_signed(), out); return;
    case json::Kind::floating: out.raw(json::write(value)); return;
    case json::Kind::string: emit_string(*value.as_string(), out); return;
    case json::Kind::array: {
      out.raw("[");
      bool first = true;
      for (const json::Value& element : *value.as_array()) {
        if (!first) out.raw(",");
        first = false;
        emit(element, out);
      }
      out.raw("]");
      return;
    }
    case json::Kind::object: {
      out.raw("{");
      bool first = true;
      for (const auto& [key, member] : *value.as_object()) {
        if (!first) out.raw(",");
        first = false;
        emit_string(key, out);
        out.raw(":");
        emit(member, out);
      }
      out.raw("}");
      return;
    }
  }
}

}  // namespace update
