/*
 * Reads typed arguments from a call's args object and turns a missing or mistyped key into a
 * failure whose message names both the command and the key. Integers may arrive as signed or
 * unsigned JSON numbers.
 */
#include "desktop/call_args.hpp"

#include <cstdint>

namespace desktop {

Result<json::Value> bad_args(const Call& call, const std::string& what) {
  return fail("invalid arguments for command " + call.command + ": " + what);
}

Result<std::string> string_arg(const Call& call, std::string_view key) {
  const json::Value* v = call.args.find(key);
  if (v == nullptr || !v->is_string())
    return fail(bad_args(call, "`" + std::string(key) + "` must be a string").error());
  return *v->as_string();
}

std::optional<std::int64_t> integer(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  // An unsigned value above INT64_MAX is not narrowed here; the signed read below then decides.
  if (auto* u = v->as_unsigned(); u && *u <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(*u);
  if (auto* s = v->as_signed()) return *s;
  return std::nullopt;
}

Result<std::int64_t> integer_arg(const Call& call, std::string_view key) {
  auto n = integer(call.args.find(key));
  if (!n) return fail(bad_args(call, "`" + std::string(key) + "` must be an integer").error());
  return *n;
}

}  // namespace desktop
