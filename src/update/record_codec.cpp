/*
 * Produces the reader-style error texts that the codec templates in the record codec header return
 * when reading fails. unexpected names a found JSON value, writing floats in positional form and
 * strings with debug escapes. Each message builder splices that description, a length or a key
 * into its fixed wording. Nothing is kept between calls.
 */
#include "update/record_codec.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace update::record {

namespace {

// Floats as the reader prints them: the shortest digits that read back to the
// same double, never in exponent form, with ".0" added to a whole value.
std::string float_text(double d) {
  // NaN fails both comparisons and so is named by the last branch.
  if (!std::isfinite(d)) return d > 0 ? "inf" : (d < 0 ? "-inf" : "NaN");
  // Shortest round-trip digits first, then written out in positional form
  // with zeros, never with the extra digits of the exact binary value.
  char buf[64];
  // Scientific form yields the shortest round-trip digits with an explicit exponent, e.g. 1500.0
  // gives "1.5e+03"; 64 bytes cover any such text.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // The mantissa before 'e' loses its point, so "1.5e+03" leaves digits "15" and exponent 3.
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  // value = 0.digits * 10^(exponent + 1)
  int point = exponent + 1;
  // The value of point selects the layout. 0.025 ("2.5e-02", point -1) gives "0." plus one zero
  // plus "25". 1500.0 (point 4, two digits) is padded to "1500.0". 12.5 ("1.25e+01", point 2) is
  // split into "12" and "5".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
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
  // Only a kind value outside the enumerators reaches this.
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

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  // Zero, one and two known keys get their own phrasing; three or more become a comma-separated
  // list after "expected one of".
  if (expected.empty()) return out + "there are no fields";
  if (expected.size() == 1) return out + "expected `" + std::string(expected[0]) + "`";
  if (expected.size() == 2) {
    return out + "expected `" + std::string(expected[0]) + "` or `" + std::string(expected[1]) +
           "`";
  }
  out += "expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(expected[i]) + "`";
  }
  return out;
}

}  // namespace update::record
