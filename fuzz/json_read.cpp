// The ordinary JSON reader (json::read, json::read_unique) and the writer
// behind it: whatever reads must write to a text that reads back to an equal
// value and writes again to the same bytes.

#include "fuzz/fuzz.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto value = json::read(input);
  auto unique = json::read_unique(input);
  // Refusing repeated keys can only turn a success into a failure.
  fuzz::check(value.has_value() || !unique.has_value(), "read_unique accepted what read refused");
  if (unique)
    fuzz::check(value && *value == *unique,
                "read and read_unique disagree on a document without repeats");
  if (!value) {
    fuzz::check(!value.error().empty(), "empty failure message");
    return 0;
  }
  const std::string written = json::write(*value);
  auto again = json::read_unique(written);
  fuzz::check(again.has_value(), "written text does not read back", again ? "" : again.error());
  fuzz::check(*again == *value, "written text reads back to another value", written);
  fuzz::check(json::write(*again) == written, "writing is not stable", written);
  return 0;
}
