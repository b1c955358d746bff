// The launcher's readers of the backend's output: the start-up record
// (launcher::parse_startup_record), the backend URL in it
// (launcher::validate_backend_url) and the install record
// (launcher::parse_install_record).

#include "fuzz/fuzz.hpp"
#include "main/backend_url.hpp"
#include "main/handshake.hpp"
#include "main/install_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);

  auto url = launcher::validate_backend_url(input);
  if (url) {
    // An accepted URL comes out as loopback http with a trailing slash, and validating that result
    // again must return it unchanged, so normalising is idempotent.
    fuzz::check(url->starts_with("http://127.0.0.1:") && url->ends_with("/"),
                "an accepted backend URL is not loopback http", *url);
    auto again = launcher::validate_backend_url(*url);
    fuzz::check(again && *again == *url, "a normalised backend URL is not accepted as itself",
                *url);
  } else {
    fuzz::check(!url.error().empty(), "empty failure message");
  }

  // The same input is also tried as a start-up record; a URL taken from an accepted record must
  // already be in the form validate_backend_url produces.
  auto record = launcher::parse_startup_record(input);
  if (record) {
    auto again = launcher::validate_backend_url(*record);
    fuzz::check(again && *again == *record,
                "a ready record gave a URL that is not a normalised backend URL", *record);
  } else {
    fuzz::check(!record.error().empty(), "empty failure message");
  }

  // Only success is checked here: an accepted install record must name an absolute path, and a
  // refusal is not inspected.
  if (auto path = launcher::parse_install_record(input)) {
    fuzz::check(path->starts_with('/'), "an install record named a relative installer", *path);
  }
  return 0;
}
