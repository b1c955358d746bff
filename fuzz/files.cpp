// Update paths and file lists: update::safe_path on the raw text, and
// update::validate_files and update::admit on the input read as a JSON file
// list (or an object whose "files" member is one).

#include "fuzz/fuzz.hpp"
#include "support/json.hpp"
#include "update/strict_json.hpp"
#include "update/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto path = update::safe_path(input)) {
    // A safe path is relative, stays below its root and joins its components
    // back to the very text it came from.
    fuzz::check(path->is_relative(), "a safe path is absolute", input);
    fuzz::check(path->generic_string() == input, "a safe path does not spell its text", input);
    for (const auto& part : *path) {
      fuzz::check(part != ".." && part != "." && !part.empty(), "a safe path leaves its root",
                  input);
    }
  }

  auto value = update::strict_json(input, 1u << 20);
  if (!value) return 0;
  const json::Value* files = value->is_object() ? value->find("files") : &*value;
  if (files == nullptr) return 0;
  for (std::size_t maximum : {std::size_t{2}, std::size_t{20000}}) {
    auto entries = update::validate_files(*files, maximum);
    if (!entries) continue;
    fuzz::check(entries->size() <= maximum, "a file list over its maximum passed");
    for (const json::Value* entry : *entries) {
      fuzz::check(entry != nullptr && entry->is_object(), "a passed entry is not an object");
      const json::Value* p = entry->find("path");
      fuzz::check(p != nullptr && p->is_string(), "a passed entry has no path");
      fuzz::check(update::safe_path(*p->as_string()).has_value(), "a passed entry's path is unsafe",
                  *p->as_string());
    }
    (void)update::admit("/opt/qor-agent", *files);
    (void)update::admit("C:\\Program Files\\qor-agent", *files);
  }
  return 0;
}
