#pragma once

// What the tree work (tree.cpp) takes from the file-system primitives
// (files.cpp): the link-free walk to a place, directory listings, the durable
// rename's two ends and the proof of one open file. The primitives never call
// into the tree work.

#include <dirent.h>
#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "support/json.hpp"
#include "support/result.hpp"
#include "update/handle.hpp"

namespace update::detail {

inline constexpr const char* linked = "Linked update path";
inline constexpr const char* not_a_file = "Unexpected update inventory entry";

inline constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string os_text();

// The message for an entry of `dir` that could not be opened without
// following a link: a link in its place breaks the link rule, anything else
// is the failure itself (`err`).
// A refusal to open without following a link (ELOOP, or ENOTDIR when a
// directory was asked for) met a link, unless the entry is now something
// else than a link or a directory: one that is a directory by now was
// swapped between the two looks, so what the open met was not it.
std::string open_failure(int dir, const char* name, int err);

// Where a path's last component lives: its parent directory, open, reached
// from the root (or the working directory) one component at a time without
// following a link, and the last component's name. Everything done at the
// place is done relative to that handle, so a directory on the way that is
// swapped for a link after the walk cannot redirect it.
struct Place {
  Handle dir;
  std::string name;  // empty when the path names the walk's start itself
  int missing = 0;   // the error number when an ancestor does not exist
  bool found() const { return missing == 0; }
};

// Makes the new entry `name` in `dir` durable: a directory entry is on
// stable storage once its directory is synced.
Status sync_dir(int dir);

// Walks to the parent of `path`. An ancestor that does not exist is not a
// failure here (`missing` says so) unless `create` makes it.
Result<Place> locate(const std::filesystem::path& path, bool create = false);

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A listing of the open directory `fd` (which stays open and owned by the
// caller).
Result<Dir> list(int fd);

// The next entry other than "." and ".."; null at the end. A failure to
// read the listing is the error's text.
Result<struct dirent*> next_entry(DIR* d);

// Where both ends of a rename live; the failure is the whole message.
Result<std::pair<Place, Place>> rename_ends(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

// The listed size of a manifest entry; one beyond the largest file the engine
// takes is refused.
Result<std::uint64_t> entry_size(const json::Value& entry);

// An opened entry that is a regular file of the listed size.
Status regular_of_size(const Handle& file, const std::filesystem::path& path, std::uint64_t size);

// An open file proven against its manifest entry, `path` naming it in
// messages. With `copy_to`, every byte read is also written there, so a file
// is proven and copied in one read.
Status verify_open_file(const Handle& file, const std::filesystem::path& path, std::uint64_t size,
                        const json::Value& entry, int copy_to = -1);

// Opens a file to verify: a link fails the open (ELOOP); anything else that
// keeps it from opening is reported with the path.
Result<Handle> open_to_verify(int dir, const std::string& name, const std::filesystem::path& path);

}  // namespace update::detail
