// The update engine's strict reader: size, depth and repeated-key rules on
// top of the JSON reader.

#include "fuzz/fuzz.hpp"
#include "support/json.hpp"
#include "update/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  // A limit taken from the input exercises the size rule at every length.
  const std::uint64_t limit = size == 0 ? 0 : (data[0] * 37u) % (size + 16);
  auto bounded = update::strict_json(input, limit);
  if (size > limit) {
    fuzz::check(!bounded && bounded.error() == "JSON size limit",
                "oversized document not refused first");
  }
  auto value = update::strict_json(input, 1u << 20);
  auto plain = json::read_unique(input);
  if (value) {
    fuzz::check(plain && *plain == *value, "strict reader accepted what read_unique refused");
    fuzz::check(update::strict_json_depth(*value).has_value(),
                "accepted value breaks the depth rule");
    const std::string written = json::write(*value);
    auto again = update::strict_json(written, written.size());
    fuzz::check(again && *again == *value, "written text does not read back strictly", written);
  } else if (plain && size <= (1u << 20)) {
    fuzz::check(value.error() == "JSON depth limit", "strict reader refused a plain document for",
                value.error());
  }
  return 0;
}
