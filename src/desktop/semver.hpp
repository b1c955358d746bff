#pragma once

// Version texts read and written by Semantic Versioning 2.0.0.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace desktop {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the hyphen
  std::string build;        // without the plus sign

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

}  // namespace desktop
