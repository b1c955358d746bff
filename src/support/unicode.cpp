#include "support/unicode.hpp"

#include <cstdint>
#include <limits>

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "support/utf8.hpp"

namespace support {
namespace {

// Visits each code point of well-formed UTF-8; false at the first ill-formed
// sequence.
template <class Visit>
bool each_code_point(std::string_view text, Visit&& visit) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Step step = utf8::next(text, i);
    if (!step.ok) return false;
    visit(step.code_point);
    i += step.length;
  }
  return true;
}

// ICU counts in int32_t. Inputs are kept small enough that even a threefold
// expansion by a transform, written back as UTF-8, still fits; the largest
// document the engine reads is far below this.
constexpr std::size_t kIcuLimit =
    static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 16);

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
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3))
    return std::nullopt;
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

// Most paths of an update are plain ASCII, which is its own normal form and
// lower-cases letter by letter; ICU is asked only about the rest.
bool plain_ascii(std::string_view text) {
  if (text.size() > kIcuLimit) return false;
  unsigned char any = 0;
  for (unsigned char c : text) any |= c;
  return any < 0x80;
}

}  // namespace

bool valid_utf8(std::string_view text) { return utf8::valid(text); }

bool is_nfc(std::string_view text) {
  if (plain_ascii(text)) return true;
  const auto input = to_utf16(text);
  if (!input) return false;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return false;
  const auto normalized = transform(*input, [&](UChar* dest, int32_t capacity, UErrorCode* err) {
    return unorm2_normalize(nfc, input->data(), static_cast<int32_t>(input->size()), dest, capacity,
                            err);
  });
  // UTF-8 and UTF-16 map one to one on valid text, so equal code units mean
  // equal bytes.
  return normalized && *normalized == *input;
}

std::optional<std::string> to_lower(std::string_view text) {
  if (plain_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const auto input = to_utf16(text);
  if (!input) return std::nullopt;
  const auto lowered = transform(*input, [&](UChar* dest, int32_t capacity, UErrorCode* err) {
    return u_strToLower(dest, capacity, input->data(), static_cast<int32_t>(input->size()), "",
                        err);
  });
  if (!lowered) return std::nullopt;
  return to_utf8(*lowered);
}

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  if (!each_code_point(text, [&](char32_t cp) { units += cp >= 0x10000 ? 2 : 1; }))
    return std::nullopt;
  return units;
}

}  // namespace support
