#pragma once

// Directories that installer recovery did not create (the install root, its
// recovery work directory, the data root, the skill store) are tied to the
// identity the installer recorded for them. A BoundDirectory opens its
// directory once and holds it; every read and write goes down from that
// held handle, and before and after each one it proves that the handle and
// the path still name the same directory, so a directory replaced or
// swapped for a link at any moment is refused and never written through.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "update/handle.hpp"
#include "update/recovery/intent.hpp"

namespace update::recovery {

// "{device}:{inode}" of an open handle, the same text that
// update::directory_identity gives for the path of that directory.
Result<std::string> handle_identity(int fd);

// The identity of what `path` names (a file or a directory), taken through a
// handle opened without following a link and without blocking.
Result<std::string> recovery_identity(const std::filesystem::path& path);

class BoundDirectory {
 public:
  static Result<BoundDirectory> bind(const std::filesystem::path& path, std::string identity);

  BoundDirectory(BoundDirectory&&) noexcept = default;
  BoundDirectory& operator=(BoundDirectory&&) = delete;
  ~BoundDirectory();

  // Both the held handle and the path still name the bound directory.
  Status check() const;

  // The parent directory of `relative`, reached down from the held handle,
  // or no handle when it does not exist. A duplicate stays held by this
  // value until it is dropped.
  Result<std::optional<Handle>> optional_parent(std::string_view relative) const;

  // The file's bytes (at most `limit`), or nothing when the file or its
  // parent does not exist.
  Result<std::optional<std::string>> read_optional(std::string_view relative,
                                                   std::uint64_t limit) const;

  // Replace mode: an atomic replacement. Create-new mode: the file must not
  // exist; an existing one is never replaced. Both write through the held
  // parent handle and check the directory again once the bytes are in place.
  Status write(std::string_view relative, std::string_view bytes, bool replace) const;

  // Removes the file through the held parent handle, once the directory
  // checked; the system's text when it cannot be removed.
  Status remove(std::string_view relative) const;

  const std::filesystem::path& path() const { return path_; }
  const std::string& identity() const { return identity_; }
  std::size_t held_parents() const { return parents_.size(); }

 private:
  BoundDirectory(std::filesystem::path path, std::string identity, Handle handle,
                 std::vector<Handle> pinned)
      : path_(std::move(path)),
        identity_(std::move(identity)),
        handle_(std::move(handle)),
        pinned_(std::move(pinned)) {}

  struct Parent {
    Handle dir;
    std::string name;  // the last component of the relative path
  };
  Result<std::optional<Parent>> parent_of(std::string_view relative) const;
  Status same_parent(std::string_view relative, int held) const;

  std::filesystem::path path_;
  std::string identity_;
  Handle handle_;
  std::vector<Handle> pinned_;
  // Only grows; the value belongs to one thread.
  mutable std::vector<Handle> parents_;
};

// The published skill-store root at `path` is still the one the installer
// recorded, with the files it recorded.
Status check_publication(const std::filesystem::path& path, const Publication& publication);

// Moves `from` to `to` only when `to` does not exist
// ("Recovery destination is occupied"), as one create-new rename; both
// directories are synced before it returns.
Status move_new(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace update::recovery
