#pragma once

// UTF-8 one sequence at a time. Inline because the JSON reader and the URL
// parser call it for every non-ASCII character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support::utf8 {

// What starts at one position of the text.
struct Step {
  bool ok = false;
  // ok: the decoded code point and the bytes it took.
  // Not ok: `length` is the offset of the first byte that breaks the sequence
  // (0 when the first byte cannot start one; the text's end when it is cut
  // short), so the ill-formed prefix that one U+FFFD stands for spans
  // max(length, 1) bytes.
  char32_t code_point = 0;
  std::size_t length = 0;
};

// Well-formed means shortest form, no surrogates, nothing above U+10FFFF.
inline Step next(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  const unsigned char lead = p[0];
  if (lead < 0x80) return {true, lead, 1};
  std::size_t length;
  char32_t cp;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {false, 0, 0};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (k >= left) return {false, 0, k};
    const unsigned char c = p[k];
    if (c < low || c > high) return {false, 0, k};
    low = 0x80;
    high = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
  }
  return {true, cp, length};
}

// Whether the whole text is well-formed, one sequence at a time.
inline bool valid_by_steps(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Step step = next(text, i);
    if (!step.ok) return false;
    i += step.length;
  }
  return true;
}

// The same verdict as valid_by_steps(), many bytes at a time.
bool valid(std::string_view text);

// Writes the encoding of a code point below U+110000 to `out`, which has
// room for four bytes; returns how many it wrote.
inline std::size_t encode(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends the encoding of a code point below U+110000.
inline void append(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, encode(cp, buf));
}

}  // namespace support::utf8
