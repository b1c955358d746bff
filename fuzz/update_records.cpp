// The update bridge's readers of outside input: the backend's update control
// record (launcher::parse_apply_record) and the health script's one-line
// record (launcher::health_record::validate), judged against a fixed
// expectation.

#include "fuzz/fuzz.hpp"
#include "main/update_bridge.hpp"
#include "update/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);

  auto request = launcher::parse_apply_record(input);
  if (request) {
    fuzz::check(request->tx_id.size() == 36 && request->digest.size() == 64,
                "an accepted control record names no transaction and digest", input);
  } else {
    fuzz::check(!request.error().empty(), "empty failure message");
  }

  static const json::Value expected = *update::strict_json(
      R"({"appReleaseId":"1111111111111111111111111111111111111111111111111111111111111111",)"
      R"("skillSetId":"2222222222222222222222222222222222222222222222222222222222222222"})",
      4096);
  if (auto record = update::strict_json(input, 65536)) {
    auto verdict = launcher::health_record::validate(*record, expected);
    if (!verdict) fuzz::check(!verdict.error().empty(), "empty failure message");
  }
  return 0;
}
