#pragma once

// The JSON codec that every persisted record is read and written with.
//
// Reading and writing of persisted records: one table of fields per record
// drives the compact writer (members in declaration order), the conversion to
// a JSON value, and the reader of both the keyed form (an object) and the
// positional form (an array). Messages are the JSON reader's own texts
// ("invalid type: {}, expected {}", "missing field `{}`", ...), without line
// or column, so every record of the engine and of installer recovery fails
// in the same words.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"
#include "update/json_out.hpp"

namespace update::record {

struct Options {
  // Content that was first buffered from a member of a larger record:
  // a positional form that is too long names "{n} elements in sequence"
  // instead of "fewer elements in array".
  bool buffered = false;
};

// The found value in the reader's words: "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string unexpected(const json::Value& value);

std::string invalid_type(const json::Value& value, std::string_view expected);
std::string invalid_value(const json::Value& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown field `k`, expected one of `a`, `b`, `c`" (or "there are no
// fields" for a record without any).
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);

enum class Unknown { skip, refuse };
enum class Absent { refuse, use_default };
enum class Omit { never, when_empty };

template <class R>
struct Field {
  std::string_view key;
  Absent absent;
  Omit omit;
  Status (*read)(const json::Value&, R&, const Options&);
  void (*write)(const R&, JsonOut&);
  json::Value (*to_value)(const R&);
  bool (*empty)(const R&);
};

template <class R>
struct Shape {
  std::string_view name;  // as in "struct Committed"
  Unknown unknown;
  std::vector<Field<R>> fields;
};

// Each record type R provides, in its own namespace,
//   const update::record::Shape<R>& shape_of(std::type_identity<R>);
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class R>
Result<R> read(const json::Value& value, const Options& options = {});
template <class R>
void write(const R& record, JsonOut& out);
template <class R>
json::Value to_value(const R& record);

// What a value of type T is called when it is expected.
template <class T>
std::string expected_name() {
  if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (is_vector<T>::value)
    return "a sequence";
  else
    return std::string("struct ") + std::string(shape_of(std::type_identity<T>{}).name);
}

template <class T>
Result<T> read_as(const json::Value& v, const Options& options) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const json::String* s = v.as_string()) return *s;
    return fail(invalid_type(v, expected_name<T>()));
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    if (const std::uint64_t* n = v.as_unsigned()) {
      if (*n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*n);
      return fail(invalid_value(v, expected_name<T>()));
    }
    if (v.is_signed()) return fail(invalid_value(v, expected_name<T>()));
    return fail(invalid_type(v, expected_name<T>()));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const bool* b = v.as_bool()) return *b;
    return fail(invalid_type(v, expected_name<T>()));
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    const json::Array* a = v.as_array();
    if (a == nullptr) return fail(invalid_type(v, expected_name<T>()));
    T out;
    out.reserve(a->size());
    for (const json::Value& element : *a) {
      auto item = read_as<E>(element, options);
      if (!item) return fail(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else {
    return record::read<T>(v, options);
  }
}

template <class T>
void write_as(const T& x, JsonOut& out) {
  if constexpr (std::is_same_v<T, json::Value>) {
    emit(x, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    emit_string(x, out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    out.append(std::to_string(x));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(x ? "true" : "false");
  } else if constexpr (is_vector<T>::value) {
    out.append("[");
    bool first = true;
    for (const auto& element : x) {
      if (!first) out.append(",");
      first = false;
      write_as(element, out);
    }
    out.append("]");
  } else {
    record::write(x, out);
  }
}

template <class T>
json::Value value_of(const T& x) {
  if constexpr (std::is_same_v<T, json::Value> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, std::uint32_t> || std::is_same_v<T, bool>) {
    return json::Value(x);
  } else if constexpr (is_vector<T>::value) {
    json::Array a;
    a.reserve(x.size());
    for (const auto& element : x) a.push_back(value_of(element));
    return json::Value(std::move(a));
  } else {
    return record::to_value(x);
  }
}

template <class>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
  using record = R;
  using type = T;
};

// The field stored in `Member` under `key`.
template <auto Member>
Field<typename member_of<decltype(Member)>::record> field(std::string_view key,
                                                          Absent absent = Absent::refuse,
                                                          Omit omit = Omit::never) {
  using R = typename member_of<decltype(Member)>::record;
  using T = typename member_of<decltype(Member)>::type;
  return Field<R>{
      key,
      absent,
      omit,
      [](const json::Value& v, R& r, const Options& options) -> Status {
        auto x = read_as<T>(v, options);
        if (!x) return fail(std::move(x.error()));
        r.*Member = std::move(*x);
        return {};
      },
      [](const R& r, JsonOut& out) { write_as(r.*Member, out); },
      [](const R& r) { return value_of(r.*Member); },
      [](const R& r) {
        if constexpr (is_vector<T>::value || std::is_same_v<T, std::string>)
          return (r.*Member).empty();
        else
          return false;
      },
  };
}

template <class R>
Result<R> read(const json::Value& value, const Options& options) {
  const Shape<R>& shape = shape_of(std::type_identity<R>{});
  const auto& fields = shape.fields;
  R record{};
  if (const json::Object* object = value.as_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : *object) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      if (i == fields.size()) {
        if (shape.unknown == Unknown::refuse) {
          std::vector<std::string_view> keys;
          for (const auto& f : fields) keys.push_back(f.key);
          return fail(unknown_field(key, keys));
        }
        continue;
      }
      if (seen[i]) return fail(duplicate_field(fields[i].key));
      seen[i] = true;
      if (auto st = fields[i].read(member, record, options); !st)
        return fail(std::move(st.error()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].absent == Absent::refuse) return fail(missing_field(fields[i].key));
    }
    return record;
  }
  if (const json::Array* array = value.as_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= array->size()) {
        if (fields[i].absent == Absent::refuse) {
          return fail(invalid_length(i, "struct " + std::string(shape.name) + " with " +
                                            std::to_string(fields.size()) + " elements"));
        }
        continue;
      }
      if (auto st = fields[i].read((*array)[i], record, options); !st)
        return fail(std::move(st.error()));
    }
    if (array->size() > fields.size()) {
      if (options.buffered) {
        std::string n = std::to_string(fields.size());
        return fail(invalid_length(array->size(), fields.size() == 1
                                                      ? n + " element in sequence"
                                                      : n + " elements in sequence"));
      }
      return fail(invalid_length(array->size(), "fewer elements in array"));
    }
    return record;
  }
  return fail(invalid_type(value, "struct " + std::string(shape.name)));
}

template <class R>
void write(const R& record, JsonOut& out) {
  out.append("{");
  bool first = true;
  for (const auto& f : shape_of(std::type_identity<R>{}).fields) {
    if (f.omit == Omit::when_empty && f.empty(record)) continue;
    if (!first) out.append(",");
    first = false;
    emit_string(f.key, out);
    out.append(":");
    f.write(record, out);
  }
  out.append("}");
}

template <class R>
std::string write(const R& record) {
  std::string text;
  StringOut out(text);
  write(record, out);
  return text;
}

template <class R>
json::Value to_value(const R& record) {
  json::Object object;
  for (const auto& f : shape_of(std::type_identity<R>{}).fields) {
    if (f.omit == Omit::when_empty && f.empty(record)) continue;
    object.emplace(std::string(f.key), f.to_value(record));
  }
  return json::Value(std::move(object));
}

}  // namespace update::record
