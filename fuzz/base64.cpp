// Strict Base64: only the canonical text of some bytes decodes, and it
// decodes to exactly those bytes.

#include "fuzz/fuzz.hpp"
#include "support/base64.hpp"
#include "update/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto decoded = support::base64_decode(input);
  if (decoded) {
    // A successful decode must come only from canonical text: re-encoding the bytes gives back the
    // input exactly, so any second spelling of the same bytes is caught.
    fuzz::check(support::base64_encode(*decoded) == input, "a non-canonical text decoded", input);
  } else {
    fuzz::check(!decoded.error().empty(), "empty failure message");
  }
  // update::decode must accept and refuse exactly the texts support::base64_decode does, and give
  // equal bytes when both succeed.
  auto engine = update::decode(input);
  fuzz::check(engine.has_value() == decoded.has_value(),
              "the engine's decoder disagrees with the codec's");
  if (engine) fuzz::check(*engine == *decoded, "the two decoders give different bytes");

  // Any input, taken as raw bytes, must encode to a multiple of four characters that decodes back
  // to it.
  const std::string encoded = support::base64_encode(input);
  fuzz::check(encoded.size() % 4 == 0, "encoded length not a multiple of four");
  auto back = support::base64_decode(encoded);
  fuzz::check(back && *back == input, "encoding does not decode back");
  return 0;
}
