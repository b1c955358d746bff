/*
 * Converts the installer's recovery journal records to and from JSON and to json::Value trees.
 * Each record type has a static Shape that lists its fields in order with their keys. field<>
 * builds each field's reader, writer and value function, and these dispatch on the member's type
 * through read_field, write_field and field_value, which recurse into optionals, vectors and
 * nested records. Previous is an adjacently tagged variant handled by hand: it is written as
 * {"kind":…,"value":…} and read from that keyed form or from a two-element array. Explicit
 * instantiations at the end provide decode_record, encode_record and record_value for the eight
 * record types.
 */
#include "update/recovery/intent.hpp"

#include <array>
#include <limits>
#include <string_view>

namespace update::recovery {

namespace {

using record::Absent;
using record::Field;
using record::Options;
using record::Unknown;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The tag's position is the variant index: write_previous indexes this array with content.index(),
// and content() maps 0 to the empty alternative, 1 to Committed and any other index to Baseline,
// so this order must match the alternatives of Previous.
constexpr std::array<std::string_view, 3> tags{"empty", "committed", "legacy"};
constexpr std::string_view previous_name = "adjacently tagged enum Previous";

template <class R>
Result<R> read_struct(const json::Value& value, const Options& options);
Result<Previous> read_previous(const json::Value& value, const Options& options);
void write_previous(const Previous& previous, JsonOut& out);
json::Value previous_value(const Previous& previous);

template <class T>
Result<T> read_field(const json::Value& v, const Options& options) {
  if constexpr (is_optional<T>::value) {
    if (v.kind() == json::Kind::null) return T{};
    auto x = read_field<typename T::value_type>(v, options);
    if (!x) return fail(std::move(x.error()));
    return T(std::move(*x));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (const std::uint64_t* n = v.as_unsigned()) return *n;
    if (v.is_signed()) return fail(record::invalid_value(v, "u64"));
    return fail(record::invalid_type(v, "u64"));
  } else if constexpr (record::is_vector<T>::value) {
    const json::Array* a = v.as_array();
    if (a == nullptr) return fail(record::invalid_type(v, "a sequence"));
    T out;
    out.reserve(a->size());
    for (const json::Value& element : *a) {
      auto item = read_field<typename T::value_type>(element, options);
      if (!item) return fail(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (std::is_same_v<T, Previous>) {
    return read_previous(v, options);
  } else if constexpr (std::is_same_v<T, Committed>) {
    return record::read<Committed>(v, options);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, bool> || std::is_same_v<T, json::Value>) {
    return record::read_as<T>(v, options);
  } else {
    return read_struct<T>(v, options);
  }
}

template <class T>
void write_field(const T& x, JsonOut& out) {
  if constexpr (is_optional<T>::value) {
    if (x)
      write_field(*x, out);
    else
      out.append("null");
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    out.append(std::to_string(x));
  } else if constexpr (record::is_vector<T>::value) {
    out.append("[");
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (i > 0) out.append(",");
      write_field(x[i], out);
    }
    out.append("]");
  } else if constexpr (std::is_same_v<T, Previous>) {
    write_previous(x, out);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, bool> || std::is_same_v<T, json::Value>) {
    record::write_as(x, out);
  } else {
    record::write(x, out);
  }
}

template <class T>
json::Value field_value(const T& x) {
  if constexpr (is_optional<T>::value) {
    return x ? field_value(*x) : json::Value();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return json::Value(x);
  } else if constexpr (record::is_vector<T>::value) {
    json::Array a;
    a.reserve(x.size());
    for (const auto& element : x) a.push_back(field_value(element));
    return json::Value(std::move(a));
  } else if constexpr (std::is_same_v<T, Previous>) {
    return previous_value(x);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, bool> || std::is_same_v<T, json::Value>) {
    return record::value_of(x);
  } else {
    return record::to_value(x);
  }
}

// A field of a recovery record: an optional member may be missing from the
// keyed form (and is then without value), never from the positional form.
template <auto Member>
Field<typename record::member_of<decltype(Member)>::record> field(std::string_view key) {
  using R = typename record::member_of<decltype(Member)>::record;
  using T = typename record::member_of<decltype(Member)>::type;
  // Omit::never writes every field, even an empty optional, which becomes null. The positional
  // form therefore always has as many elements as the shape has fields.
  return Field<R>{
      key,
      is_optional<T>::value ? Absent::use_default : Absent::refuse,
      record::Omit::never,
      [](const json::Value& v, R& r, const Options& options) -> Status {
        auto x = read_field<T>(v, options);
        if (!x) return fail(std::move(x.error()));
        r.*Member = std::move(*x);
        return {};
      },
      [](const R& r, JsonOut& out) { write_field(r.*Member, out); },
      [](const R& r) { return field_value(r.*Member); },
      [](const R&) { return false; },
  };
}

// The shared reader takes a missing trailing optional element of the
// positional form as absent; the journal's positional form holds every
// field, so a short array is refused here, naming how many elements it has,
// after the elements it does have were read in order.
template <class R>
Result<R> read_struct(const json::Value& value, const Options& options) {
  // Example: Baseline has four fields, so a three-element array has its three elements read into a
  // scratch value first, and an error in any of them is reported. Otherwise it fails with length
  // 3, "struct Baseline with 4 elements". Objects and full-length arrays go to the shared reader.
  const auto& shape = shape_of(std::type_identity<R>{});
  if (const json::Array* array = value.as_array();
      array != nullptr && array->size() < shape.fields.size()) {
    R scratch{};
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (auto st = shape.fields[i].read((*array)[i], scratch, options); !st)
        return fail(std::move(st.error()));
    }
    return fail(record::invalid_length(array->size(),
                                       "struct " + std::string(shape.name) + " with " +
                                           std::to_string(shape.fields.size()) + " elements"));
  }
  return record::read<R>(value, options);
}

std::string unknown_variant(std::string_view tag) {
  // The message lists all three accepted tags in backquotes, separated by commas, after the tag
  // that was given.
  std::string out = "unknown variant `" + std::string(tag) + "`, expected one of ";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(tags[i]) + "`";
  }
  return out;
}

Result<std::size_t> tag_index(std::string_view tag) {
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == tag) return i;
  }
  return fail(unknown_variant(tag));
}

// The tag of the keyed form: a string, or a map of the tag to null.
Result<std::size_t> keyed_tag(const json::Value& v) {
  // Examples: "committed" gives 1, and {"committed":null} also gives 1. {"committed":1} fails
  // because the value is not a unit, and an object with zero or two keys fails as not a single-key
  // map.
  if (const json::String* s = v.as_string()) return tag_index(*s);
  if (const json::Object* o = v.as_object()) {
    if (o->size() != 1) return fail(record::invalid_value(v, "map with a single key"));
    auto index = tag_index(o->begin()->first);
    if (!index) return index;
    if (o->begin()->second.kind() != json::Kind::null)
      return fail(record::invalid_type(o->begin()->second, "unit"));
    return index;
  }
  return fail(record::invalid_type(v, "string or map"));
}

Result<Previous> content(std::size_t tag, const json::Value& v, const Options& options) {
  // Tag 0 accepts only null as its value. Tag 1 reads Committed through the shared reader, and
  // every other tag reads Baseline through read_struct, so a short Baseline array is refused.
  if (tag == 0) {
    if (v.kind() != json::Kind::null)
      return fail(record::invalid_type(v, "unit variant Previous::Empty"));
    return Previous{};
  }
  if (tag == 1) {
    auto committed = record::read<Committed>(v, options);
    if (!committed) return fail(std::move(committed.error()));
    return Previous{std::move(*committed)};
  }
  auto baseline = read_struct<Baseline>(v, options);
  if (!baseline) return fail(std::move(baseline.error()));
  return Previous{std::move(*baseline)};
}

Result<Previous> read_previous(const json::Value& value, const Options& options) {
  // In the keyed form, a second "kind" or "value" is refused, and any other key is refused. A
  // "value" met before "kind" is held and decoded once the tag is known, so either order yields
  // the same result.
  if (const json::Object* object = value.as_object()) {
    std::optional<std::size_t> tag;
    const json::Value* held = nullptr;
    std::optional<Previous> result;
    // Members are met in key order; `value` met before `kind` is held until
    // the tag is known.
    for (const auto& [key, member] : *object) {
      if (key == "kind") {
        if (tag) return fail(record::duplicate_field("kind"));
        auto index = keyed_tag(member);
        if (!index) return fail(std::move(index.error()));
        tag = *index;
        if (held != nullptr) {
          auto read = content(*tag, *held, options);
          if (!read) return read;
          result = std::move(*read);
        }
      } else if (key == "value") {
        if (held != nullptr || result) return fail(record::duplicate_field("value"));
        held = &member;
        if (tag) {
          auto read = content(*tag, member, options);
          if (!read) return read;
          result = std::move(*read);
        }
      } else {
        return fail(record::invalid_value(json::Value(key), "`kind` or `value`"));
      }
    }
    // {"kind":"empty"} reads as the empty alternative without a value, while {"kind":"committed"}
    // with no value fails as missing "value".
    if (!tag) return fail(record::missing_field("kind"));
    if (result) return std::move(*result);
    if (*tag != 0) return fail(record::missing_field("value"));
    return Previous{};
  }
  if (const json::Array* array = value.as_array()) {
    // The array form is [tag, value], and its length is checked in steps. [] fails with length 0,
    // and ["empty"] fails with length 1 even though the empty alternative needs no value. A third
    // element fails only after the content has been read.
    if (array->empty()) return fail(record::invalid_length(0, previous_name));
    const json::String* tag = (*array)[0].as_string();
    if (tag == nullptr) return fail(record::invalid_type((*array)[0], "variant identifier"));
    auto index = tag_index(*tag);
    if (!index) return fail(std::move(index.error()));
    if (array->size() < 2) return fail(record::invalid_length(1, previous_name));
    auto read = content(*index, (*array)[1], options);
    if (!read) return read;
    if (array->size() > 2)
      return fail(record::invalid_length(array->size(), "fewer elements in array"));
    return read;
  }
  return fail(record::invalid_type(value, previous_name));
}

void write_previous(const Previous& previous, JsonOut& out) {
  // "kind" is always written, and "value" only for Committed or Baseline. The empty alternative is
  // therefore {"kind":"empty"}, which read_previous accepts because tag 0 needs no value.
  out.append("{\"kind\":");
  emit_string(tags[previous.content.index()], out);
  if (const Committed* c = std::get_if<Committed>(&previous.content)) {
    out.append(",\"value\":");
    record::write(*c, out);
  } else if (const Baseline* b = std::get_if<Baseline>(&previous.content)) {
    out.append(",\"value\":");
    record::write(*b, out);
  }
  out.append("}");
}

json::Value previous_value(const Previous& previous) {
  // Gives the same kind/value shape as write_previous, but as an object value.
  json::Object object;
  object.emplace("kind", json::Value(std::string(tags[previous.content.index()])));
  if (const Committed* c = std::get_if<Committed>(&previous.content))
    object.emplace("value", record::to_value(*c));
  if (const Baseline* b = std::get_if<Baseline>(&previous.content))
    object.emplace("value", record::to_value(*b));
  return json::Value(std::move(object));
}

}  // namespace

const record::Shape<Baseline>& shape_of(std::type_identity<Baseline>) {
  // In each shape, the list order is the element order of the positional form and the order in
  // which members are written. Unknown::refuse rejects any keyed member that is not listed.
  static const record::Shape<Baseline> shape{"Baseline",
                                             Unknown::refuse,
                                             {
                                                 field<&Baseline::descriptor>("descriptor"),
                                                 field<&Baseline::reference>("reference"),
                                                 field<&Baseline::skills_path>("skills_path"),
                                                 field<&Baseline::raw_base64>("raw_base64"),
                                             }};
  return shape;
}

const record::Shape<MetadataSnapshot>& shape_of(std::type_identity<MetadataSnapshot>) {
  static const record::Shape<MetadataSnapshot> shape{
      "MetadataSnapshot",
      Unknown::refuse,
      {
          field<&MetadataSnapshot::scope>("scope"),
          field<&MetadataSnapshot::path>("path"),
          field<&MetadataSnapshot::bytes>("bytes"),
          field<&MetadataSnapshot::parent_identity>("parentIdentity"),
      }};
  return shape;
}

const record::Shape<Publication>& shape_of(std::type_identity<Publication>) {
  static const record::Shape<Publication> shape{
      "Publication",
      Unknown::refuse,
      {
          field<&Publication::path>("path"),
          field<&Publication::identity>("identity"),
          field<&Publication::parent_identity>("parentIdentity"),
          field<&Publication::files>("files"),
          field<&Publication::directory>("directory"),
      }};
  return shape;
}

const record::Shape<RecoveryRoot>& shape_of(std::type_identity<RecoveryRoot>) {
  static const record::Shape<RecoveryRoot> shape{"RecoveryRoot",
                                                 Unknown::refuse,
                                                 {
                                                     field<&RecoveryRoot::name>("name"),
                                                     field<&RecoveryRoot::original>("original"),
                                                     field<&RecoveryRoot::candidate>("candidate"),
                                                     field<&RecoveryRoot::backup>("backup"),
                                                 }};
  return shape;
}

const record::Shape<ProfilePlan>& shape_of(std::type_identity<ProfilePlan>) {
  static const record::Shape<ProfilePlan> shape{
      "ProfilePlan",
      Unknown::refuse,
      {
          field<&ProfilePlan::index_sha>("indexSha"),
          field<&ProfilePlan::receipt>("receipt"),
          field<&ProfilePlan::required_sets>("requiredSets"),
      }};
  return shape;
}

const record::Shape<InstallerWriter>& shape_of(std::type_identity<InstallerWriter>) {
  static const record::Shape<InstallerWriter> shape{"InstallerWriter",
                                                    Unknown::refuse,
                                                    {
                                                        field<&InstallerWriter::pid>("pid"),
                                                        field<&InstallerWriter::created>("created"),
                                                    }};
  return shape;
}

const record::Shape<RecoveryIntent>& shape_of(std::type_identity<RecoveryIntent>) {
  // Nineteen fields, so a positional RecoveryIntent must have nineteen elements, while the keyed
  // form may leave out only its optional members.
  static const record::Shape<RecoveryIntent> shape{
      "RecoveryIntent",
      Unknown::refuse,
      {
          field<&RecoveryIntent::schema>("schema"),
          field<&RecoveryIntent::phase>("phase"),
          field<&RecoveryIntent::work_id>("workId"),
          field<&RecoveryIntent::work_identity>("workIdentity"),
          field<&RecoveryIntent::install_identity>("installIdentity"),
          field<&RecoveryIntent::data_before>("dataBefore"),
          field<&RecoveryIntent::data_identity>("dataIdentity"),
          field<&RecoveryIntent::legacy_identity>("legacyIdentity"),
          field<&RecoveryIntent::data_stage_identity>("dataStageIdentity"),
          field<&RecoveryIntent::target>("target"),
          field<&RecoveryIntent::previous>("previous"),
          field<&RecoveryIntent::old_seed>("oldSeed"),
          field<&RecoveryIntent::profile>("profile"),
          field<&RecoveryIntent::at>("at"),
          field<&RecoveryIntent::metadata>("metadata"),
          field<&RecoveryIntent::publications>("publications"),
          field<&RecoveryIntent::roots>("roots"),
          field<&RecoveryIntent::receipt_identity>("receiptIdentity"),
          field<&RecoveryIntent::writer>("writer"),
      }};
  return shape;
}

template <class R>
Result<R> decode_record(const json::Value& value) {
  // Goes through read_field with default options, so a struct still gets read_struct's length rule
  // and Previous its own reader.
  return read_field<R>(value, Options{});
}

template <class R>
std::string encode_record(const R& record) {
  // The text is built by appending through StringOut, so fields come out in shape order with no
  // added whitespace.
  std::string text;
  StringOut out(text);
  write_field(record, out);
  return text;
}

template <class R>
json::Value record_value(const R& record) {
  return field_value(record);
}

// Instantiates the three functions for each listed type, so only these eight types can be encoded,
// decoded or converted to values.
#define QOR_RECOVERY_RECORD(R)                             \
  template Result<R> decode_record<R>(const json::Value&); \
  template std::string encode_record<R>(const R&);         \
  template json::Value record_value<R>(const R&);
QOR_RECOVERY_RECORD(Baseline)
QOR_RECOVERY_RECORD(MetadataSnapshot)
QOR_RECOVERY_RECORD(Publication)
QOR_RECOVERY_RECORD(RecoveryRoot)
QOR_RECOVERY_RECORD(ProfilePlan)
QOR_RECOVERY_RECORD(InstallerWriter)
QOR_RECOVERY_RECORD(Previous)
QOR_RECOVERY_RECORD(RecoveryIntent)
#undef QOR_RECOVERY_RECORD

}  // namespace update::recovery
