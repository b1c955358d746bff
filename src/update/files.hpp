#pragma once

// The engine's file-system primitives: link-free walks, bounded reads, atomic writes, verification.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"
#include "update/handle.hpp"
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

// Renames that do not rely on each other (each publishes something of its
// own), made one after the other with their directories synced once, at the
// end, each distinct directory once: a publication of many packages then
// waits for the disk once instead of twice per package. Nothing may rely on
// a rename of the batch until sync() has returned.
class RenameBatch {
 public:
  RenameBatch() = default;
  RenameBatch(const RenameBatch&) = delete;
  RenameBatch& operator=(const RenameBatch&) = delete;

  // One rename that puts `from` in the place of `to`, as replace() does. When
  // it fails, the renames before it are made durable before it returns.
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Makes every rename so far durable.
  Status sync();

 private:
  struct Held {
    Handle dir;
    std::uint64_t device, inode;
  };
  Status keep(Handle dir);
  std::vector<Held> dirs_;
};

// "{device}:{inode}" of a directory.
Result<std::string> directory_identity(const std::filesystem::path& path);

// Size and SHA-256 of one file against its manifest entry.
Status verify_file(const std::filesystem::path& path, const json::Value& entry);

// A whole tree against a list of manifest entries: nothing missing, nothing
// extra, nothing linked, every file as listed.
Status verify_tree(const std::filesystem::path& root, const json::Value& files);

// A directory held open after a link-free walk, and the path that names it in
// messages. Work on a tree is done relative to the handle: the walk is paid
// once per tree instead of once per file, and the handle is the pin, so a
// component of the path swapped for a link afterwards redirects nothing.
struct HeldDir {
  Handle handle;
  std::filesystem::path path;
};

// The existing directory `path`, reached without following a link.
Result<HeldDir> hold(const std::filesystem::path& path);

// Files copied into a held directory from a source folder, each read once:
// proven against its manifest entry (as verify_file would, with the same
// messages) while it is written, then the copy read back through the handle
// that wrote it and proven the same way (as verify_tree would prove the file
// in the target). Directories below the target are made as
// needed and not synced; the tree is made durable once, with sync_tree,
// before the rename that publishes it. The source folder is opened at the
// first copy and held from then on.
class TreeCopy {
 public:
  TreeCopy(std::filesystem::path source, const HeldDir& target);
  TreeCopy(std::filesystem::path source, HeldDir&& target) = delete;
  ~TreeCopy();
  TreeCopy(const TreeCopy&) = delete;
  TreeCopy& operator=(const TreeCopy&) = delete;

  // One listed path (components separated by "/"), to the same path below
  // the target, which must not exist yet.
  Status copy(std::string_view listed, const json::Value& entry);

 private:
  struct Trees;
  std::filesystem::path source_path_;
  const HeldDir& target_;
  Handle source_;
  std::unique_ptr<Trees> trees_;
};

// The inventory part of verify_tree: nothing missing, nothing extra, nothing
// linked. For a tree whose every file was proven as it was written
// (TreeCopy), this completes its verification.
Status verify_inventory(const HeldDir& root, const json::Value& files);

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

// Makes everything written below `root` durable, so that a tree published by
// a rename is never found with empty or short files after a power loss.
Status sync_tree(const std::filesystem::path& root);

// The temporary name beside `target` used by the atomic writes: its
// extension replaced by "{pid}-{nanos}.{suffix}".
std::filesystem::path temporary_name(const std::filesystem::path& target, std::uint32_t pid,
                                     uint128 nanos, std::string_view suffix);

}  // namespace update
