#pragma once

// Unicode services on UTF-8 text: validity, NFC, lower case, UTF-16 length.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// Whether the text is already in Normalization Form C. Text that is not
// valid UTF-8 is not in any normal form.
bool is_nfc(std::string_view text);

// The full default lower-case mapping of the whole text (root locale, so
// context rules such as final sigma apply); nothing for invalid UTF-8.
std::optional<std::string> to_lower(std::string_view text);

// Length in UTF-16 code units; nothing for invalid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

}  // namespace support
