#pragma once

// Base64 of the standard alphabet, decoded strictly.

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace support {

// Standard alphabet with "=" padding to a multiple of four symbols.
std::string base64_encode(std::string_view bytes);

// Strict decoding of the padded standard alphabet: pads only at the very end
// and exactly as many as the last group needs, no white space, and zero
// left-over bits in the last symbol. Failures:
//   "Invalid symbol B, offset N."       a byte outside the alphabet, or the
//                                       first pad of a misplaced run
//   "Invalid input length: N"           N symbols, the last one alone in its group
//   "Invalid padding"                   pads missing, or more than the group needs
//   "Invalid last symbol B, offset N."  the last symbol carries non-zero spare bits
Result<std::string> base64_decode(std::string_view text);

}  // namespace support
