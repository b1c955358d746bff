/*
 * Builds the fixed-wording error texts for persisted records. A found JSON value is described by
 * unexpected, which relies on the two local renderers for floats and strings. Each message builder
 * splices that description, a length or a key into its template. All of it is plain string
 * building with no shared state.
 */
#include "update/record.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace update::record {

namespace {

// Floats as the reader prints them: the shortest digits that read back to the
// same double, never in exponent form, with ".0" added to a whole value.
std::string float_text(double d) {
  // NaN fails both comparisons, so it is the value that reaches the last branch.
  if (!std::isfinite(d)) return d > 0 ? "inf" : (d < 0 ? "-inf" : "NaN");
  char buf[400];
  // Without a precision, to_chars gives the shortest round-trip digits in fixed form; 400 bytes
  // hold the longest such text, whether a large magnitude or a subnormal's leading zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // A whole value such as 3.0 comes back as "3", so ".0" is added to give "3.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A string between double quotes with the escapes a debug rendering uses.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string unexpected(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return *value.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::unsigned_int: return "integer `" + std::to_string(*value.as_unsigned()) + "`";
    case json::Kind::signed_int: return "integer `" + std::to_string(*value.as_signed()) + "`";
    case json::Kind::floating: return "floating point `" + float_text(*value.as_double()) + "`";
    case json::Kind::string: return "string " + quoted(*value.as_string());
    case json::Kind::array: return "sequence";
    case json::Kind::object: return "map";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "null";
}

std::string invalid_type(const json::Value& value, std::string_view expected) {
  return "invalid type: " + unexpected(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json::Value& value, std::string_view expected) {
  return "invalid value: " + unexpected(value) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  // The tail reads "there are no fields", "expected `a`", "expected `a` or `b`", or for three keys
  // "expected one of `a`, `b`, `c`".
  if (expected.empty()) return out + "there are no fields";
  if (expected.size() == 1) return out + "expected `" + std::string(expected[0]) + "`";
  if (expected.size() == 2) {
    return out + "expected `" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  }
  out += "expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(expected[i]) + "`";
  }
  return out;
}

}  // namespace update::record
