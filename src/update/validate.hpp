#pragma once

// The engine's value validators: Base64, digests, members, paths and file lists.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace update {

// Canonical padded standard Base64 (RFC 4648 section 4) to bytes.
Result<std::string> decode(std::string_view text);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string digest(std::string_view bytes);

// The text itself when it is 64 lowercase hexadecimal digits, else "Invalid SHA256".
Result<std::string_view> hex(std::string_view text);

// The member `key` of an object, or null when it is absent or the value is no
// object: a missing member reads and compares as null.
const json::Value& member(const json::Value& value, std::string_view key);

// The text member `key` of an object, else "Missing string: {key}".
Result<std::string_view> text(const json::Value& value, std::string_view key);

// The unsigned whole member `key` with 1 <= n <= maximum, else "Invalid number: {key}".
Result<std::uint64_t> number(const json::Value& value, std::string_view key, std::uint64_t maximum);

// Whether the text is a lowercase 8-4-4-4-12 transaction id.
bool tx_id(std::string_view text);

// A relative path safe under Windows path rules, built from the "/"-separated
// components of the text.
Result<std::filesystem::path> safe_path(std::string_view text);

// Whether the value is the whole number 1 (a schema version).
bool is_whole_one(const json::Value& v);

// The most entries the file list of a release, or of a legacy installation,
// may hold.
inline constexpr std::size_t max_release_files = 20000;

// The entries (JSON objects) of a file list, in list order, once every
// entry and the list as a whole has passed.
Result<std::vector<const json::Value*>> validate_files(const json::Value& files,
                                                       std::size_t maximum_count);

// The path-length rule for placing a release's files under an installation root.
Status admit(const std::filesystem::path& root, const json::Value& files);
// admit for each of several roots in turn, the manifest checked once.
Status admit(std::initializer_list<std::filesystem::path> roots, const json::Value& files);

// The strict JSON value of a document whose bytes a descriptor reference
// ({"size", "sha256"}) names exactly.
Result<json::Value> descriptor(std::string_view bytes, const json::Value& reference);

}  // namespace update
