/*
 * Turns arbitrary bytes into UTF-8 text by replacing ill-formed sequences. Trims Unicode white
 * space from both ends by decoding code points, and renders paths through the same lossy
 * conversion.
 */
#include "main/text.hpp"

#include <algorithm>
#include <cstdint>

#include "support/utf8.hpp"

namespace launcher {

namespace {

bool white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const support::utf8::Step step = support::utf8::next(bytes, i);
    if (step.ok) {
      out.append(bytes.substr(i, step.length));
      i += step.length;
    } else {
      out += "\xEF\xBF\xBD";
      // Advancing at least one byte keeps the loop moving even when the decoder reports a zero
      // length.
      i += std::max<std::size_t>(step.length, 1);
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const support::utf8::Step step = support::utf8::next(text, begin);
    if (!step.ok || !white_space(step.code_point)) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to a lead byte. A decode that does not end exactly at
    // `end` is a stray tail and stops the trim. Example: for "x\xC2\xA0", U+00A0 decodes from
    // index 1 with length 2, so end becomes 1.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const support::utf8::Step step = support::utf8::next(text, start);
    if (!step.ok || step.length != end - start || !white_space(step.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace launcher
