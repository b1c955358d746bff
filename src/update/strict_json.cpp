#include "update/strict_json.hpp"

namespace update {

namespace {

constexpr int kMaxDepth = 64;

// Recursion stops at the first value past the limit, so a value built in
// code with any nesting costs at most kMaxDepth + 1 frames.
bool within_depth(const json::Value& value, int depth) {
  if (depth > kMaxDepth) return false;
  if (const json::Array* array = value.as_array()) {
    for (const json::Value& element : *array) {
      if (!within_depth(element, depth + 1)) return false;
    }
  } else if (const json::Object* object = value.as_object()) {
    for (const auto& [key, member] : *object) {
      if (!within_depth(member, depth + 1)) return false;
    }
  }
  return true;
}

}  // namespace

Result<json::Value> Unique::read(std::string_view bytes) { return json::read_unique(bytes); }

Status strict_json_depth(const json::Value& value) {
  if (!within_depth(value, 0)) return fail("JSON depth limit");
  return {};
}

Result<json::Value> strict_json(std::string_view bytes, std::uint64_t limit) {
  // Checked before a byte is looked at, so an oversized document costs
  // nothing to refuse.
  if (bytes.size() > limit) return fail("JSON size limit");
  Result<json::Value> value = Unique::read(bytes);
  if (!value) return value;
  if (Status depth = strict_json_depth(*value); !depth) return fail(std::move(depth.error()));
  return value;
}

}  // namespace update
