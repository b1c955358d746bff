// The whole-text UTF-8 check against a walk over the text one sequence at a
// time. The input is also tried behind prefixes of every length up to two
// blocks, so that each of its sequences meets a block boundary at every
// offset, and as the end of a longer text.

#include <string>

#include "fuzz/fuzz.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const bool expected = support::utf8::valid_by_steps(input);
  fuzz::check(support::utf8::valid(input) == expected, "verdict differs from the walk");
  std::string text;
  for (std::size_t shift = 0; shift < 64; ++shift) {
    text.assign(shift, shift % 2 ? 'a' : '\x7f');
    text.append(input);
    fuzz::check(support::utf8::valid(text) == expected, "verdict differs behind a prefix");
    text.append(64, 'b');
    fuzz::check(support::utf8::valid(text) == expected, "verdict differs inside a text");
  }
  return 0;
}
