// The engine's persisted records read from JSON values: the committed state,
// the transaction journal, the installer's intent and a legacy provenance
// proof, in keyed or positional form. What reads must write back to a value
// and a text that read to the same record.

#include <type_traits>

#include "fuzz/fuzz.hpp"
#include "support/json.hpp"
#include "update/records.hpp"
#include "update/strict_json.hpp"

namespace {

template <class R>
void round_trip(const json::Value& value, const update::record::Options& options) {
  auto record = update::from_value<R>(value, options);
  if (!record) {
    fuzz::check(!record.error().empty(), "empty failure message");
    return;
  }
  auto from_value = update::from_value<R>(update::to_value(*record));
  fuzz::check(from_value && *from_value == *record, "a record's value reads to another record");
  const std::string written = update::to_json(*record);
  auto document = update::strict_json(written, written.size());
  fuzz::check(document.has_value(), "a record's text is not strict JSON", written);
  auto from_text = update::from_value<R>(*document);
  fuzz::check(from_text && *from_text == *record, "a record's text reads to another record",
              written);
  fuzz::check(*document == update::to_value(*record), "a record's text and value differ", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = update::strict_json(fuzz::text(data, size), 1u << 20);
  if (!value) return 0;
  for (bool buffered : {false, true}) {
    const update::record::Options options{buffered};
    round_trip<update::Committed>(*value, options);
    round_trip<update::Journal>(*value, options);
    round_trip<update::installer::Intent>(*value, options);
    round_trip<update::LegacyProvenance>(*value, options);
    round_trip<update::Trust>(*value, options);
  }
  return 0;
}
