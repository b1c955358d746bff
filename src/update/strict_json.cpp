#include "update/strict_json.hpp"

namespace update {

namespace {

constexpr int kMaxDepth = 64;

// Elements of a container at `depth` sit at depth + 1, so only a non-empty
// container at the limit holds a value past it. Recursion enters containers
// only and stops at the first fault: a few dozen frames at most, however deep
// a value built in code nests.
bool within_depth(const json::Value& value, int depth) {
  auto nested_ok = [depth](const json::Value& child) {
    if (!child.is_array() && !child.is_object()) return true;
    return within_depth(child, depth + 1);
  };
  if (const json::Array* array = value.as_array()) {
    if (array->empty()) return true;
    if (depth == kMaxDepth) return false;
    for (const json::Value& element : *array) {
      if (!nested_ok(element)) return false;
    }
  } else if (const json::Object* object = value.as_object()) {
    if (object->empty()) return true;
    if (depth == kMaxDepth) return false;
    for (const auto& [key, member] : *object) {
      if (!nested_ok(member)) return false;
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
  // The same reader as Unique::read, with the depth rule counted as it goes;
  // a syntax fault anywhere still wins over depth, as with a walk afterwards.
  json::DepthCheck depth{kMaxDepth};
  Result<json::Value> value = json::read_unique(bytes, depth);
  if (!value) return value;
  if (depth.exceeded) return fail("JSON depth limit");
  return value;
}

}  // namespace update
