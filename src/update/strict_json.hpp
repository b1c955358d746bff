#pragma once

// The strict JSON reader of every document the engine takes in.

#include <cstdint>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace update {

// The value reader behind strict_json: builds the value and refuses a key
// repeated within one object ("Duplicate JSON key" at the repeated key).
struct Unique {
  static Result<json::Value> read(std::string_view bytes);
};

// Reads a document that must fit `limit` bytes, be one JSON text with only
// white space after it, repeat no key in any object and nest no value deeper
// than 64 containers. Failures: "JSON size limit", "JSON depth limit", or the
// reader's message (e.g. "Duplicate JSON key") with " at line L column C".
Result<json::Value> strict_json(std::string_view bytes, std::uint64_t limit);

// The depth rule on a finished value: the top value has depth 0, each element
// or member value one more than its container; fails with "JSON depth limit"
// when any value is deeper than 64.
Status strict_json_depth(const json::Value& value);

}  // namespace update
