#pragma once

// Printable text for messages built from child output, file contents and paths.

#include <filesystem>
#include <string>
#include <string_view>

namespace launcher {

// Text from bytes that may not be UTF-8: every ill-formed sequence (its
// longest valid prefix) becomes one U+FFFD, so messages built from child
// output and file names are always printable.
std::string utf8_lossy(std::string_view bytes);

// `text` without the Unicode White_Space characters at either end. `text`
// must be UTF-8.
std::string_view trim_white_space(std::string_view text);

// A path as it appears in messages.
std::string path_text(const std::filesystem::path& path);

}  // namespace launcher
