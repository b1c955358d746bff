#pragma once

// The engine's file-system primitives: link-free walks, bounded reads, atomic writes, verification.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"
#include "update/records.hpp"

namespace update {

__extension__ typedef unsigned __int128 uint128;

// Byte limits that callers read with.
inline constexpr std::uint64_t state_limit = 100663296;      // state records, installer intent
inline constexpr std::uint64_t document_limit = 8388608;     // staged and seed documents
inline constexpr std::uint64_t bootstrap_limit = 536870912;  // the bootstrap executable
inline constexpr std::uint64_t seed_envelope_limit = 262144;

// The parent that the link check walks to: trailing separators and "."
// components name nothing of their own, a bare relative name has the empty
// path as parent, and the root and the empty path have none.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// Every operation below reaches its path from the root (or the working
// directory) one component at a time, never following a link, and acts
// relative to the directory handle it reached, so a directory swapped for a
// link during the call is refused, not followed. Renames and new directories
// are synced in their directories before the call returns. Every step goes
// through update/seam.hpp.

// Fails with "Linked update path" when the path or any of its ancestors is a
// symbolic link; a missing entry is not a failure.
Status no_links(const std::filesystem::path& path);

// The whole file, refusing links and anything longer than `limit`
// ("File limit: {path}").
Result<std::string> read(const std::filesystem::path& path, std::uint64_t limit);

// A state file read under the state limit with the strict JSON reader, as a
// JSON value or as a committed state.
template <class T>
Result<T> read_json(const std::filesystem::path& path);
template <>
Result<json::Value> read_json<json::Value>(const std::filesystem::path& path);
template <>
Result<Committed> read_json<Committed>(const std::filesystem::path& path);

// Atomic replacement of a state file: compact JSON written to an exclusive
// temporary file beside the target, synced, then renamed over it.
Status write_state(const std::filesystem::path& path, const Journal& value);
Status write_state(const std::filesystem::path& path, const Committed& value);
Status write_state(const std::filesystem::path& path, const json::Value& value);

// Atomic replacement of a file by the given bytes.
Status write_bytes(const std::filesystem::path& path, std::string_view bytes);

// One rename that puts `from` in the place of `to`.
Status replace(const std::filesystem::path& from, const std::filesystem::path& to);

// "{device}:{inode}" of a directory.
Result<std::string> directory_identity(const std::filesystem::path& path);

// Size and SHA-256 of one file against its manifest entry.
Status verify_file(const std::filesystem::path& path, const json::Value& entry);

// Removes a directory tree that holds no link; nothing there is success.
Status remove_owned(const std::filesystem::path& path);

// Removes one file (a missing one is the system's error); the removal is
// durable when the call returns.
Status remove_file(const std::filesystem::path& path);

// Whether querying the path's metadata succeeds (without following a final
// link); any failure counts as absence.
bool present(const std::filesystem::path& path);

// Creates a directory and every missing ancestor (mode 0o777 before the
// umask); existing directories are fine. Each new entry is made durable
// before the call returns, so a later rename into it cannot outlive it.
Status create_directories(const std::filesystem::path& dir);

// Copies one regular file to a new path (exclusive create). The copy is not
// synced here: a copied tree is made durable once, with sync_tree, before the
// rename that publishes it.
Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The temporary name beside `target` used by the atomic writes: its
// extension replaced by "{pid}-{nanos}.{suffix}".
std::filesystem::path temporary_name(const std::filesystem::path& target, std::uint32_t pid,
                                     uint128 nanos, std::string_view suffix);

}  // namespace update
