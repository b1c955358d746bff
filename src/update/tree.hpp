#pragma once

// The engine's work on whole trees: verification against a manifest, the
// copy into a held directory, batched renames and the one sync of a tree.
// Paths are reached and renames made durable as the primitives of
// update/files.hpp do, on which this is built.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"
#include "update/handle.hpp"

namespace update {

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

// Makes everything written below `root` durable, so that a tree published by
// a rename is never found with empty or short files after a power loss.
Status sync_tree(const std::filesystem::path& root);

}  // namespace update
