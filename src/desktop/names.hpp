#pragma once

// The one rule for window labels and event names.

#include <string_view>

namespace desktop {

// Letters, digits and "-", "/", ":", "_"; never empty.
inline bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace desktop
