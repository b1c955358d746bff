/*
 * Checks the values an update reads from its manifests and descriptors before file work uses them:
 * Base64 that must re-encode to the same text, SHA-256 text, members of required kinds and ranges,
 * transaction ids, and relative paths that Windows can create. validate_files walks a file list
 * once, checking each entry's path, sizes and digest texts while collecting case-folded paths in
 * one set, then scans that set for a path that would be both a file and a directory. admit runs
 * validate_files once and then measures every listed path under each root against a UTF-16 length
 * limit. descriptor checks a document's size, then its hash, and only then parses it.
 */
#include "update/validate.hpp"

#include <unordered_set>
#include <string>

#include <fmt/format.h>

#include "support/base64.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"
#include "update/strict_json.hpp"

namespace update {
namespace {

// Per-file cap used for both size and objectSize; kMaxTotalSize caps the sum of the sizes over a
// whole list.
constexpr std::uint64_t kMaxFileSize = 536870912;
constexpr std::uint64_t kMaxTotalSize = 4294967296;
constexpr std::size_t kMaxAdmittedFiles = 20000;
// Compared in admit with the UTF-16 length of a root joined with a listed path, not with its byte
// count.
constexpr std::size_t kMaxPathUnits = 259;
constexpr std::uint64_t kMaxDescriptorSize = 8388608;

// Uppercase digits are refused, so each digest has exactly one accepted text, and it compares
// equal to what digest() produces.
bool lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Characters that Windows refuses in a file name; "/" is absent because it
// separates the components of an update path.
bool forbidden_byte(unsigned char c) {
  // Control bytes below 0x20 reach the default branch and are refused; bytes of 0x80 and up pass
  // here and are left to the UTF-8 check in safe_path.
  switch (c) {
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|': return true;
    default: return c < 0x20;
  }
}

// Windows opens a device for these names whatever extension follows, so a
// file of such a name could never be created or replaced there.
bool reserved_device_name(std::string_view component) {
  // The stem is the text before the first dot, or all of it when there is none: "COM1.tar.gz"
  // gives "com1". Only ASCII letters are lowered, so the two-byte superscripts stay as they are.
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  // After the three letters the suffix must be one digit 1 to 9 or one superscript: "lpt9" is
  // reserved, while "com0", "com10" and a bare "com" are not.
  if (!stem.starts_with("com") && !stem.starts_with("lpt")) return false;
  const std::string_view suffix = std::string_view(stem).substr(3);
  if (suffix.size() == 1) return suffix[0] >= '1' && suffix[0] <= '9';
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3) count as digits there too.
  return suffix == "\xc2\xb9" || suffix == "\xc2\xb2" || suffix == "\xc2\xb3";
}

bool unsafe_component(std::string_view component) {
  // An empty component comes from a leading, trailing or doubled slash, so "/a", "a/" and "a//b"
  // are all refused here.
  if (component.empty() || component == "." || component == "..") return true;
  if (reserved_device_name(component)) return true;
  // Only the last character counts: "a." and "a " are refused, ".git" passes.
  const char last = component.back();
  return last == ' ' || last == '.';
}

// A whole number from 0 to `maximum`; zero is refused by update::number but
// is a valid file size.
Result<std::uint64_t> size_member(const json::Value& value, std::string_view key,
                                  std::uint64_t maximum) {
  // Same shape as number but with no lower bound, so "size": 0 passes while an "objectSize" of 0
  // is refused by number.
  const json::Value* member = value.find(key);
  const std::uint64_t* n = member == nullptr ? nullptr : member->as_unsigned();
  if (n == nullptr || *n > maximum) return fail(fmt::format("Invalid number: {}", key));
  return *n;
}

// Checks only that the member is 64 lowercase hex digits; no bytes are hashed here.
Status sha256_member(const json::Value& value, std::string_view key) {
  auto member = text(value, key);
  if (!member) return fail(std::move(member.error()));
  auto digest = hex(*member);
  if (!digest) return fail(std::move(digest.error()));
  return {};
}

}  // namespace

Result<std::string> decode(std::string_view text) {
  // Canonical form is enforced by re-encoding: text that decodes but re-encodes differently is
  // refused, so each byte string has exactly one accepted text.
  auto bytes = support::base64_decode(text);
  if (!bytes) return bytes;
  if (support::base64_encode(*bytes) != text) return fail("Noncanonical base64");
  return bytes;
}

std::string digest(std::string_view bytes) { return support::sha256_hex(bytes); }

Result<std::string_view> hex(std::string_view text) {
  if (text.size() != 64) return fail("Invalid SHA256");
  for (char c : text) {
    if (!lower_hex_digit(c)) return fail("Invalid SHA256");
  }
  return text;
}

Result<std::string_view> text(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  const json::String* s = member == nullptr ? nullptr : member->as_string();
  if (s == nullptr) return fail(fmt::format("Missing string: {}", key));
  return std::string_view(*s);
}

Result<std::uint64_t> number(const json::Value& value, std::string_view key,
                             std::uint64_t maximum) {
  const json::Value* member = value.find(key);
  const std::uint64_t* n = member == nullptr ? nullptr : member->as_unsigned();
  // Zero is refused together with absent, non-numeric and over-maximum values, all with the same
  // message.
  if (n == nullptr || *n < 1 || *n > maximum) return fail(fmt::format("Invalid number: {}", key));
  return *n;
}

bool tx_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens only at indices 8, 13, 18 and 23 and lowercase hex everywhere else, so the 36
    // characters form 8-4-4-4-12 groups.
    const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_position ? text[i] != '-' : !lower_hex_digit(text[i])) return false;
  }
  return true;
}

Result<std::filesystem::path> safe_path(std::string_view text) {
  if (text.empty()) return fail("Unsafe update path");
  // Also refuses invalid UTF-8, so every byte below 0x80 checked next is a
  // whole character.
  if (!support::is_nfc(text)) return fail("Unsafe update path");
  // Every byte is checked before splitting, so a backslash can never act as a second separator
  // once the path reaches Windows.
  for (char c : text) {
    if (forbidden_byte(static_cast<unsigned char>(c))) return fail("Unsafe update path");
  }
  std::filesystem::path out;
  std::size_t start = 0;
  while (true) {
    // The final component runs to the end of the text: "a/b.txt" appends "a", then "b.txt".
    const std::size_t slash = text.find('/', start);
    const std::string_view component = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (unsafe_component(component)) return fail("Unsafe Windows update path");
    out /= std::filesystem::path(component);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_whole_one(const json::Value& v) {
  return v.as_unsigned() != nullptr && *v.as_unsigned() == 1;
}

namespace {

// With is_transparent and std::equal_to<> the set accepts string_view keys in contains, so the
// prefix scan below builds no temporary strings.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace

Result<std::vector<const json::Value*>> validate_files(const json::Value& files,
                                                       std::size_t maximum_count) {
  const json::Array* list = files.as_array();
  if (list == nullptr || list->empty() || list->size() > maximum_count)
    return fail("File count limit");

  std::vector<const json::Value*> entries;
  entries.reserve(list->size());
  // Hashed, not ordered: a manifest of 20,000 paths that share long prefixes
  // is looked up twice per path, and only membership matters.
  std::unordered_set<std::string, TextHash, std::equal_to<>> lowered_paths;
  lowered_paths.reserve(list->size());
  std::uint64_t total = 0;
  // Duplicates are found on lower-cased text, so "Data/A.bin" and "data/a.bin" collide as they
  // would on a case-insensitive disk.
  for (const json::Value& entry : *list) {
    auto path = text(entry, "path");
    if (!path) return fail(std::move(path.error()));
    if (auto safe = safe_path(*path); !safe) return fail(std::move(safe.error()));
    // safe_path has proven the text valid UTF-8, so lower-casing cannot fail.
    std::optional<std::string> lowered = support::to_lower(*path);
    if (!lowered) return fail("Unsafe update path");
    if (!lowered_paths.insert(std::move(*lowered)).second) return fail("Duplicate update path");

    auto size = size_member(entry, "size", kMaxFileSize);
    if (!size) return fail(std::move(size.error()));
    // Each size is at most kMaxFileSize and the total is checked after every addition, so the
    // uint64 sum stays far below overflow.
    total += *size;
    if (total > kMaxTotalSize) return fail("Total size limit");

    if (auto object_size = number(entry, "objectSize", kMaxFileSize); !object_size) {
      return fail(std::move(object_size.error()));
    }
    if (auto ok = sha256_member(entry, "sha256"); !ok) return fail(std::move(ok.error()));
    if (auto ok = sha256_member(entry, "objectSha256"); !ok) return fail(std::move(ok.error()));
    entries.push_back(&entry);
  }

  // A path that is a prefix of another up to a slash would have to be a file
  // and a directory at once.
  for (const std::string& path : lowered_paths) {
    // For "a/b/c" this tries "a/b", then "a"; the slash > 0 test ends the walk before slash - 1
    // could wrap around at index 0. Paths are lower-cased, so "A" and "a/b" also conflict.
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (lowered_paths.contains(std::string_view(path).substr(0, slash))) {
        return fail("File/directory conflict");
      }
    }
  }
  return entries;
}

Status admit(const std::filesystem::path& root, const json::Value& files) {
  return admit({root}, files);
}

Status admit(std::initializer_list<std::filesystem::path> roots, const json::Value& files) {
  // The list is validated once for all roots; each root then rebuilds every path from its text,
  // since validate_files returns entries, not paths.
  auto entries = validate_files(files, kMaxAdmittedFiles);
  if (!entries) return fail(std::move(entries.error()));
  for (const std::filesystem::path& root : roots) {
    for (const json::Value* entry : *entries) {
      auto path = text(*entry, "path");
      if (!path) return fail(std::move(path.error()));
      auto relative = safe_path(*path);
      if (!relative) return fail(std::move(relative.error()));
      const std::filesystem::path joined = root / *relative;
      // Lengths are counted in UTF-16 units of the joined native path; one path over the limit
      // fails the whole admission, and the message names that root.
      const std::optional<std::size_t> units = support::utf16_length(joined.native());
      if (!units) return fail("Non-Unicode update path");
      if (*units > kMaxPathUnits)
        return fail(fmt::format("Unsupported MAX_PATH update root: {}", root.string()));
    }
  }
  return {};
}

Result<json::Value> descriptor(std::string_view bytes, const json::Value& reference) {
  // Size is checked first and costs nothing: a wrong length fails before any hashing, and number
  // refuses 0, so an empty descriptor never passes.
  auto size = number(reference, "size", kMaxDescriptorSize);
  if (!size) return fail(std::move(size.error()));
  if (bytes.size() != *size) return fail("Descriptor size/hash mismatch");
  auto sha256 = text(reference, "sha256");
  if (!sha256) return fail(std::move(sha256.error()));
  auto expected = hex(*sha256);
  if (!expected) return fail(std::move(expected.error()));
  // Both sides are lowercase hex, so plain string equality compares the digests.
  if (digest(bytes) != *expected) return fail("Descriptor size/hash mismatch");
  // Only bytes that matched the reference are parsed, under the same size cap.
  return strict_json(bytes, kMaxDescriptorSize);
}

const json::Value& member(const json::Value& value, std::string_view key) {
  // A function-local static, so the returned reference stays valid after the call whatever value
  // the caller passed.
  static const json::Value null;
  const json::Value* found = value.find(key);
  return found != nullptr ? *found : null;
}

}  // namespace update
