#pragma once

// Code-point helpers shared by the URL parser and the URL pattern compiler.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace url::text {

// Stands for "past the end of input" in the state machines.
inline constexpr char32_t kEof = 0xFFFFFFFF;

inline bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_alnum(char32_t c) { return is_digit(c) || is_alpha(c); }
inline bool is_hex_digit(char32_t c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline unsigned hex_value(char32_t c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
inline char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// UTF-8 to code points; every ill-formed sequence (maximal subpart) becomes
// one U+FFFD, as the browsers' decoder does.
std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);

// The percent-encode sets, each a superset of the one before it (except that
// fragment and query are siblings built on the C0 control set).
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };

bool in_encode_set(char32_t c, EncodeSet set);
// Appends the code point, percent-encoding its UTF-8 bytes if it is in `set`.
void percent_encode(std::string& out, char32_t c, EncodeSet set);
// Appends one byte, percent-encoded if it (as a code point) is in `set`;
// bytes above 0x7F are always encoded.
void percent_encode_byte(std::string& out, unsigned char byte, EncodeSet set);
// "%XX" sequences to bytes; malformed ones are kept as they are.
std::string percent_decode(std::string_view input);

}  // namespace url::text
