#include "support/unicode.hpp"

#include <cstdint>
#include <limits>

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace support {
namespace {

// Visits each code point of well-formed UTF-8; false at the first ill-formed
// sequence.
template <class Visit>
bool each_code_point(std::string_view text, Visit&& visit) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      visit(static_cast<char32_t>(b));
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      length = 2;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      length = 3;
      cp = b & 0x0f;
      if (b == 0xe0) low = 0xa0;   // overlong
      if (b == 0xed) high = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      length = 4;
      cp = b & 0x07;
      if (b == 0xf0) low = 0x90;   // overlong
      if (b == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char c = p[i + k];
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xbf;
      if (c < lo || c > hi) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    visit(cp);
    i += length;
  }
  return true;
}

// ICU counts in int32_t. Inputs are kept small enough that even a threefold
// expansion by a transform, written back as UTF-8, still fits; the largest
// document the engine reads is far below this.
constexpr std::size_t kIcuLimit = static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 16);

std::optional<std::u16string> to_utf16(std::string_view text) {
  if (text.size() > kIcuLimit || !valid_utf8(text)) return std::nullopt;
  std::u16string out(text.size(), u'\0');  // never more units than bytes
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::optional<std::string> to_utf8(const std::u16string& text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) return std::nullopt;
  std::string out(text.size() * 3, '\0');  // at most three bytes per unit
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
              static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Runs an ICU string transform that reports the length it needs when the
// buffer is too small, growing the buffer once to that length.
template <class Transform>
std::optional<std::u16string> transform(const std::u16string& input, Transform&& run) {
  std::u16string out(input.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = run(out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
      out.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    if (U_FAILURE(status) || length < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  return each_code_point(text, [](char32_t) {});
}

bool is_nfc(std::string_view text) {
  const auto input = to_utf16(text);
  if (!input) return false;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return false;
  const auto normalized = transform(*input, [&](UChar* dest, int32_t capacity, UErrorCode* err) {
    return unorm2_normalize(nfc, input->data(), static_cast<int32_t>(input->size()), dest, capacity, err);
  });
  // UTF-8 and UTF-16 map one to one on valid text, so equal code units mean
  // equal bytes.
  return normalized && *normalized == *input;
}

std::optional<std::string> to_lower(std::string_view text) {
  const auto input = to_utf16(text);
  if (!input) return std::nullopt;
  const auto lowered = transform(*input, [&](UChar* dest, int32_t capacity, UErrorCode* err) {
    return u_strToLower(dest, capacity, input->data(), static_cast<int32_t>(input->size()), "", err);
  });
  if (!lowered) return std::nullopt;
  return to_utf8(*lowered);
}

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  if (!each_code_point(text, [&](char32_t cp) { units += cp >= 0x10000 ? 2 : 1; })) return std::nullopt;
  return units;
}

}  // namespace support
