/*
 * Implements the code-point helpers: UTF-8 decoding and encoding through support::utf8, membership
 * in the percent-encode sets, percent-encoding of code points and bytes with upper-case hex, and
 * tolerant percent-decoding.
 */
#include "support/url/text.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace url::text {

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const support::utf8::Step step = support::utf8::next(bytes, i);
    // An ill-formed prefix is one U+FFFD; the byte that broke it starts the
    // next sequence.
    out.push_back(step.ok ? step.code_point : char32_t{0xFFFD});
    // On failure at least one byte is skipped, so the loop advances even when the step reports a
    // length of zero.
    i += step.ok ? step.length : std::max<std::size_t>(step.length, 1);
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) support::utf8::append(out, c);
  return out;
}

bool in_encode_set(char32_t c, EncodeSet set) {
  // Controls, DEL and every non-ASCII code point are in all sets. Each set then adds its own
  // printable ASCII characters and reuses a smaller set by calling it.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_encode_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_encode_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::component:
      return in_encode_set(c, EncodeSet::userinfo) || (c >= '$' && c <= '&') || c == '+' ||
             c == ',';
  }
  // Reached only for an EncodeSet value outside the enumerators; such a value encodes.
  return true;
}

namespace {
constexpr char kHexUpper[] = "0123456789ABCDEF";
}

void percent_encode_byte(std::string& out, unsigned char byte, EncodeSet set) {
  // An encoded byte becomes '%' plus two upper-case hex digits, so 0xE9 becomes "%E9".
  if (byte >= 0x80 || in_encode_set(byte, set)) {
    out += '%';
    out += kHexUpper[byte >> 4];
    out += kHexUpper[byte & 0xF];
  } else {
    out += static_cast<char>(byte);
  }
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  // A code point outside every set is printable ASCII, so the single cast byte is exact.
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  // An encoded code point becomes one %XX per UTF-8 byte: U+00E9 yields "%C3%A9".
  support::utf8::append(bytes, c);
  for (char b : bytes) {
    auto u = static_cast<unsigned char>(b);
    out += '%';
    out += kHexUpper[u >> 4];
    out += kHexUpper[u & 0xF];
  }
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    auto c = static_cast<unsigned char>(input[i]);
    // Two hex digits must follow '%', so "%4" or "%zz" stays as written. The byte is high digit
    // times 16 plus low digit, so "%2f" gives 0x2F.
    if (c == '%' && i + 2 < input.size() &&
        is_hex_digit(static_cast<unsigned char>(input[i + 1])) &&
        is_hex_digit(static_cast<unsigned char>(input[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace url::text
