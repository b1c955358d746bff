#include "update/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/os_error.hpp"
#include "support/unicode.hpp"
#include "update/files_internal.hpp"
#include "update/handle.hpp"
#include "update/seam.hpp"
#include "update/validate.hpp"

namespace update {

namespace fs = std::filesystem;

// The tree work is built on the primitives of files.cpp, never the other
// way round.
using detail::directory_flags;
using detail::entry_size;
using detail::linked;
using detail::list;
using detail::locate;
using detail::next_entry;
using detail::not_a_file;
using detail::open_failure;
using detail::open_to_verify;
using detail::os_text;
using detail::regular_of_size;
using detail::rename_ends;
using detail::sync_dir;
using detail::verify_open_file;

namespace {

// Opens the directory a path names, through the walk.
Result<Handle> open_directory(const fs::path& path) {
  auto place = locate(path);
  if (!place) return fail(std::move(place.error()));
  if (!place->found()) return fail(support::os_error(place->missing));
  if (place->name.empty()) return std::move(place->dir);
  Handle dir(seam::openat(place->dir.get(), place->name.c_str(), directory_flags));
  if (!dir) return fail(open_failure(place->dir.get(), place->name.c_str(), errno));
  return dir;
}

using Expected = std::set<std::string, std::less<>>;

// Directories the inventory walk opened, by their path relative to the tree's
// root, kept for the verification that follows so that each is opened once.
// Bounded: a tree of very many directories reopens the rest.
struct WalkedDirs {
  std::size_t limit = 256;
  std::map<std::string, Handle, std::less<>> handles;
  void keep(std::string relative, Handle dir) {
    if (handles.size() < limit) handles.emplace(std::move(relative), std::move(dir));
  }
  Handle take(std::string_view relative) {
    auto it = handles.find(relative);
    if (it == handles.end()) return Handle();
    Handle dir = std::move(it->second);
    handles.erase(it);
    return dir;
  }
};

// The tree is walked through directory handles, each opened below the one
// already checked without following a link, so a directory that is swapped
// for a link while the walk runs cannot lead it out of the tree. Names are
// taken as they are on disk: a backslash in one is an ordinary character,
// never a separator, so "a\b" cannot stand in for a listed "a/b".
Status walk(int fd, const fs::path& dir_path, const std::string& relative_dir,
            const Expected& expected, Expected& found, WalkedDirs& walked) {
  auto d = list(fd);
  if (!d) return fail(std::move(d.error()));
  for (;;) {
    auto e = next_entry(d->get());
    if (!e) return fail(std::move(e.error()));
    if (*e == nullptr) break;
    std::string_view entry((*e)->d_name);
    fs::path full = dir_path / entry;
    // The system refuses a path this long wherever it is named in full;
    // refusing it here too keeps the depth of the walk within the same
    // bound whatever the tree holds.
    if (full.native().size() >= PATH_MAX) return fail(support::os_error(ENAMETOOLONG));
    struct stat st;
    if (seam::fstatat(fd, (*e)->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_text());
    if (S_ISLNK(st.st_mode)) return fail(linked);
    std::string name =
        relative_dir.empty() ? std::string(entry) : relative_dir + "/" + std::string(entry);
    if (!support::valid_utf8(name)) return fail("Non-Unicode path");
    if (S_ISREG(st.st_mode)) {
      if (!expected.contains(name)) return fail(not_a_file);
      found.insert(name);
    } else if (S_ISDIR(st.st_mode)) {
      std::string prefix = name + "/";
      auto it = expected.lower_bound(prefix);
      if (it == expected.end() || !it->starts_with(prefix) || it->size() <= prefix.size()) {
        return fail("Unexpected update directory");
      }
      Handle sub(seam::openat(fd, (*e)->d_name, directory_flags));
      if (!sub) return fail(open_failure(fd, (*e)->d_name, errno));
      if (auto w = walk(sub.get(), full, name, expected, found, walked); !w) return w;
      walked.keep(std::move(name), std::move(sub));
    } else {
      return fail(not_a_file);
    }
  }
  return {};
}

// The open directories from a tree's root down to the directory of the last
// file opened, so that files listed next to each other share the handles.
// Every directory is opened below its checked parent without following a
// link, which is what makes the file found the file of the tree. The root is
// held by the caller. With `create`, missing directories are made on the way
// (not synced: a tree built this way is made durable as a whole before the
// rename that publishes it).
class TreeFiles {
 public:
  explicit TreeFiles(int root, bool create = false, WalkedDirs* walked = nullptr)
      : root_(root), create_(create), walked_(walked) {}

  // The directory that holds `relative` (components separated by "/"), and
  // the file's own name in it; the failure is the whole message.
  Result<std::pair<int, std::string>> directory_of(const fs::path& path,
                                                   std::string_view relative) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      std::size_t slash = relative.find('/', start);
      if (slash == std::string_view::npos) {
        parts.push_back(relative.substr(start));
        break;
      }
      parts.push_back(relative.substr(start, slash - start));
      start = slash + 1;
    }
    const std::size_t depth = parts.size() - 1;
    std::size_t keep = 0;
    while (keep < chain_.size() && keep < depth && chain_[keep].first == parts[keep]) ++keep;
    chain_.resize(keep);
    while (chain_.size() < depth) {
      const int parent = chain_.empty() ? root_ : chain_.back().second.get();
      std::string name(parts[chain_.size()]);
      Handle sub;
      if (walked_ != nullptr) {
        std::size_t end = static_cast<std::size_t>(parts[chain_.size()].data() - relative.data()) +
                          parts[chain_.size()].size();
        sub = walked_->take(relative.substr(0, end));
      }
      if (!sub && create_ && seam::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(os_text());
      if (!sub) sub = Handle(seam::openat(parent, name.c_str(), directory_flags));
      if (!sub) {
        int err = errno;
        // A missing directory surfaces where the file is opened, as it does
        // for a single file.
        if (err == ENOENT)
          return fail(fmt::format("{}: {}", path.string(), support::os_error(err)));
        return fail(open_failure(parent, name.c_str(), err));
      }
      chain_.emplace_back(std::move(name), std::move(sub));
    }
    return std::pair<int, std::string>(chain_.empty() ? root_ : chain_.back().second.get(),
                                       std::string(parts.back()));
  }

 private:
  int root_;
  bool create_;
  WalkedDirs* walked_;
  std::vector<std::pair<std::string, Handle>> chain_;
};

// Nothing missing, nothing extra, nothing linked in the tree held by `root`,
// which `path` names in messages.
Status check_inventory(int root, const fs::path& path,
                       const std::vector<const json::Value*>& entries, WalkedDirs& walked) {
  Expected expected;
  for (const json::Value* entry : entries) expected.insert(*entry->find("path")->as_string());
  Expected found;
  if (auto st = walk(root, path, std::string(), expected, found, walked); !st) return st;
  if (found != expected) return fail("Incomplete update inventory");
  return {};
}

// The inventory and then every listed file of the tree held by `root`, which
// `path` names in messages.
Status verify_held_tree(int root, const fs::path& path,
                        const std::vector<const json::Value*>& entries) {
  WalkedDirs walked;
  if (auto st = check_inventory(root, path, entries, walked); !st) return st;
  // The files are opened through the handles of the directories the walk
  // went through (the root's own handle and, below it, directories opened
  // without following links), never by their full path again.
  TreeFiles tree(root, false, &walked);
  for (const json::Value* entry : entries) {
    const std::string& listed = *entry->find("path")->as_string();
    auto relative = safe_path(listed);
    if (!relative) return fail(std::move(relative.error()));
    fs::path file = path / *relative;
    auto place = tree.directory_of(file, listed);
    if (!place) return fail(std::move(place.error()));
    const auto& [dir, name] = *place;
    auto size = entry_size(*entry);
    if (!size) return fail(std::move(size.error()));
    auto handle = open_to_verify(dir, name, file);
    if (!handle) return fail(std::move(handle.error()));
    if (auto v = verify_open_file(*handle, file, *size, *entry); !v) return v;
  }
  return {};
}

}  // namespace

Status RenameBatch::rename(const fs::path& from, const fs::path& to) {
  Status done = [&]() -> Status {
    auto ends = rename_ends(from, to);
    if (!ends) return fail(std::move(ends.error()));
    auto& [source, target] = *ends;
    if (seam::renameat(source.dir.get(), source.name.c_str(), target.dir.get(),
                       target.name.c_str()) != 0)
      return fail(os_text());
    // Both directories are kept even when keeping one fails, so that the
    // sync below still covers this rename.
    auto kept_target = keep(std::move(target.dir));
    auto kept_source = keep(std::move(source.dir));
    return kept_target ? kept_source : kept_target;
  }();
  // What the batch renamed before a failure stays, durably.
  if (!done) (void)sync();
  return done;
}

// Each directory is held once; a batch that holds many is synced early, so
// that it never holds more than a few hundred handles.
Status RenameBatch::keep(Handle dir) {
  struct stat st;
  if (seam::fstat(dir.get(), &st) != 0) {
    std::string error = os_text();
    (void)sync_dir(dir.get());
    return fail(std::move(error));
  }
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  for (const Held& held : dirs_) {
    if (held.device == device && held.inode == inode) return {};
  }
  dirs_.push_back({std::move(dir), device, inode});
  if (dirs_.size() >= 256) return sync();
  return {};
}

Status RenameBatch::sync() {
  std::vector<Held> dirs = std::move(dirs_);
  dirs_.clear();
  for (const Held& held : dirs) {
    if (auto st = sync_dir(held.dir.get()); !st) return st;
  }
  return {};
}

Status verify_tree(const fs::path& root, const json::Value& files) {
  // The manifest is judged before the tree is looked at.
  auto entries = validate_files(files, 20000);
  if (!entries) return fail(std::move(entries.error()));
  auto root_dir = open_directory(root);
  if (!root_dir) return fail(std::move(root_dir.error()));
  return verify_held_tree(root_dir->get(), root, *entries);
}

Result<HeldDir> hold(const fs::path& path) {
  auto dir = open_directory(path);
  if (!dir) return fail(std::move(dir.error()));
  return HeldDir{std::move(*dir), path};
}

struct TreeCopy::Trees {
  Trees(int source, int target) : from(source), to(target, true) {}
  TreeFiles from, to;
};

TreeCopy::TreeCopy(fs::path source, const HeldDir& target)
    : source_path_(std::move(source)), target_(target) {}

TreeCopy::~TreeCopy() = default;

Status TreeCopy::copy(std::string_view listed, const json::Value& entry) {
  auto relative = safe_path(listed);
  if (!relative) return fail(std::move(relative.error()));
  const fs::path from = source_path_ / *relative;
  const fs::path to = target_.path / *relative;
  auto size = entry_size(entry);
  if (!size) return fail(std::move(size.error()));
  if (!trees_) {
    // The source folder is opened at its first file, so that a missing one
    // is reported with that file's path, as a single file's check says it.
    auto place = locate(source_path_);
    if (!place) return fail(std::move(place.error()));
    if (!place->found())
      return fail(fmt::format("{}: {}", from.string(), support::os_error(place->missing)));
    Handle dir(place->name.empty()
                   ? place->dir.release()
                   : seam::openat(place->dir.get(), place->name.c_str(), directory_flags));
    if (!dir) {
      int err = errno;
      if (err == ENOENT) return fail(fmt::format("{}: {}", from.string(), support::os_error(err)));
      return fail(open_failure(place->dir.get(), place->name.c_str(), err));
    }
    source_ = std::move(dir);
    trees_ = std::make_unique<Trees>(source_.get(), target_.handle.get());
  }
  auto source_place = trees_->from.directory_of(from, listed);
  if (!source_place) return fail(std::move(source_place.error()));
  auto in = open_to_verify(source_place->first, source_place->second, from);
  if (!in) return fail(std::move(in.error()));
  // Refused before a destination exists: a file of the wrong size.
  if (auto st = regular_of_size(*in, from, *size); !st) return st;
  auto target_place = trees_->to.directory_of(to, listed);
  if (!target_place) return fail(std::move(target_place.error()));
  Handle out(seam::openat(target_place->first, target_place->second.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fail(os_text());
  if (auto st = verify_open_file(*in, from, *size, entry, out.get()); !st) return st;
  // The copy is proven as it landed, read back through the handle that wrote
  // it, just as verify_tree would read it (with its messages): the file is
  // opened once, not again to be checked.
  if (::lseek(out.get(), 0, SEEK_SET) != 0) return fail(os_text());
  return verify_open_file(out, to, *size, entry);
}

Status verify_inventory(const HeldDir& root, const json::Value& files) {
  auto entries = validate_files(files, 20000);
  if (!entries) return fail(std::move(entries.error()));
  WalkedDirs walked;
  walked.limit = 0;  // nothing is opened again after the inventory
  return check_inventory(root.handle.get(), root.path, *entries, walked);
}

// One flush of the file system that holds the tree: a tree of thousands of
// files costs one cache flush, where a sync per file costs one each.
Status sync_tree(const fs::path& root) {
  auto dir = open_directory(root);
  if (!dir) return fail(std::move(dir.error()));
  if (seam::syncfs(dir->get()) != 0) return fail(os_text());
  return {};
}

}  // namespace update
