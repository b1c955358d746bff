#include "update/recovery/bound.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "support/os_error.hpp"
#include "support/unicode.hpp"
#include "update/files.hpp"
#include "update/pin_parents.hpp"
#include "update/recovery/walk.hpp"
#include "update/seam.hpp"
#include "update/tree.hpp"
#include "update/validate.hpp"

namespace update::recovery {

namespace fs = std::filesystem;

namespace {

constexpr const char* changed = "Recovery bound root identity changed";
constexpr const char* occupied = "Recovery destination is occupied";
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Never blocking, so that a FIFO in the place of a file or directory cannot
// stall recovery; what was opened is judged through its handle.
constexpr int entry_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::string os_text() { return support::last_os_error(); }

Result<struct stat> status_of(int fd) {
  struct stat st;
  if (seam::fstat(fd, &st) != 0) return fail(os_text());
  return st;
}

// An entry of `dir` opened without following a link and without blocking.
Result<Handle> open_entry(int dir, const std::string& name) {
  Handle entry(seam::openat(dir, name.c_str(), entry_flags));
  if (!entry) {
    int err = errno;
    return fail(err == ELOOP ? std::string(walk::linked) : support::os_error(err));
  }
  return entry;
}

Result<Handle> open_path(const fs::path& path) {
  auto place = walk::to_parent(path);
  if (!place) return fail(std::move(place.error()));
  if (place->name.empty()) return std::move(place->dir);
  return open_entry(place->dir.get(), place->name);
}

Status sync_dir(int dir) {
  if (seam::fsync(dir) != 0) return fail(os_text());
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = seam::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> temporary_for(const std::string& name, std::string_view suffix) {
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return fail(os_text());
  if (now.tv_sec < 0) return fail("second time provided was later than self");
  uint128 nanos =
      static_cast<uint128>(now.tv_sec) * 1000000000u + static_cast<uint128>(now.tv_nsec);
  return temporary_name(fs::path(name), static_cast<std::uint32_t>(::getpid()), nanos, suffix)
      .native();
}

// A new file `name` in `dir` holding the bytes, flushed to the device.
Status write_new_file(int dir, const std::string& name, std::string_view bytes) {
  Handle file(seam::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  if (!file) return fail(os_text());
  if (auto st = write_all(file.get(), bytes); !st) return st;
  if (seam::fsync(file.get()) != 0) return fail(os_text());
  if (::close(file.release()) != 0) return fail(os_text());
  return {};
}

// The create-new move between two held directories: the kernel refuses an
// existing destination in the same step as the move, so nothing can take the
// name between a look and the rename. A file system that has no such move
// answers with its own error, which is passed on.
Status move_new_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (seam::renameat_noreplace(from_dir, from.c_str(), to_dir, to.c_str()) != 0) {
    return fail(errno == EEXIST ? std::string(occupied) : os_text());
  }
  if (auto st = sync_dir(to_dir); !st) return st;
  auto a = status_of(from_dir);
  if (!a) return fail(std::move(a.error()));
  auto b = status_of(to_dir);
  if (!b) return fail(std::move(b.error()));
  if (a->st_dev != b->st_dev || a->st_ino != b->st_ino) return sync_dir(from_dir);
  return {};
}

}  // namespace

Result<std::string> handle_identity(int fd) {
  auto st = status_of(fd);
  if (!st) return fail(std::move(st.error()));
  return fmt::format("{}:{}", static_cast<std::uint64_t>(st->st_dev),
                     static_cast<std::uint64_t>(st->st_ino));
}

Result<std::string> recovery_identity(const fs::path& path) {
  if (auto st = no_links(path); !st) return fail(std::move(st.error()));
  auto handle = open_path(path);
  if (!handle) return fail(std::move(handle.error()));
  return handle_identity(handle->get());
}

Result<BoundDirectory> BoundDirectory::bind(const fs::path& path, std::string identity) {
  auto pinned = pin_parents(path / "ownership");
  if (!pinned) return fail(std::move(pinned.error()));
  if (auto st = no_links(path); !st) return fail(std::move(st.error()));
  auto handle = open_path(path);
  if (!handle) return fail(std::move(handle.error()));
  auto st = status_of(handle->get());
  if (!st) return fail(std::move(st.error()));
  if (!S_ISDIR(st->st_mode)) return fail(changed);
  auto held = handle_identity(handle->get());
  if (!held) return fail(std::move(held.error()));
  if (*held != identity) return fail(changed);
  BoundDirectory bound(path, std::move(identity), std::move(*handle), std::move(*pinned));
  if (auto checked = bound.check(); !checked) return fail(std::move(checked.error()));
  return bound;
}

BoundDirectory::~BoundDirectory() {
  handle_.reset();
  for (Handle& h : pinned_) h.reset();
  for (Handle& h : parents_) h.reset();
}

Status BoundDirectory::check() const {
  auto held = handle_identity(handle_.get());
  if (!held) return fail(std::move(held.error()));
  if (*held != identity_) return fail(changed);
  auto at_path = directory_identity(path_);
  if (!at_path) return fail(std::move(at_path.error()));
  if (*at_path != identity_) return fail(changed);
  return {};
}

// The parent is reached down from the held handle, not by path: once the
// directory checked, nothing swapped in at its path can be walked into.
Result<std::optional<BoundDirectory::Parent>> BoundDirectory::parent_of(
    std::string_view relative) const {
  if (auto st = check(); !st) return fail(std::move(st.error()));
  auto safe = safe_path(relative);
  if (!safe) return fail(std::move(safe.error()));
  auto parts = walk::components(safe->native());
  if (parts.empty() || !support::valid_utf8(parts.back())) return fail("Non-Unicode bound path");
  Parent parent;
  parent.name = std::move(parts.back());
  parts.pop_back();

  parent.dir = Handle(seam::openat(handle_.get(), ".", directory_flags));
  if (!parent.dir) return fail(os_text());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Handle sub(seam::openat(parent.dir.get(), parts[i].c_str(), directory_flags));
    if (!sub) {
      int err = errno;
      if (err == ENOENT) {
        if (auto st = check(); !st) return fail(std::move(st.error()));
        return std::optional<Parent>();
      }
      std::string message = walk::open_failure(parent.dir.get(), parts[i], err);
      if (err == ENOTDIR && message != walk::linked && i + 1 == parts.size()) {
        return fail("Bound parent is not a directory");
      }
      return fail(std::move(message));
    }
    parent.dir = std::move(sub);
  }
  auto st = status_of(parent.dir.get());
  if (!st) return fail(std::move(st.error()));
  if (!S_ISDIR(st->st_mode)) return fail("Bound parent is not a directory");
  Handle duplicate(::fcntl(parent.dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate) return fail(os_text());
  parents_.push_back(std::move(duplicate));
  if (auto checked = check(); !checked) return fail(std::move(checked.error()));
  return std::optional<Parent>(std::move(parent));
}

Result<std::optional<Handle>> BoundDirectory::optional_parent(std::string_view relative) const {
  auto parent = parent_of(relative);
  if (!parent) return fail(std::move(parent.error()));
  if (!*parent) return std::optional<Handle>();
  return std::optional<Handle>(std::move((*parent)->dir));
}

// A parent below the bound directory could have been replaced inside it
// while the held handle was used; it must still be the one at its place.
Status BoundDirectory::same_parent(std::string_view relative, int held) const {
  auto parts = walk::components(safe_path(relative)->native());
  if (parts.size() < 2) return {};
  parts.pop_back();
  Handle dir(seam::openat(handle_.get(), ".", directory_flags));
  if (!dir) return fail(os_text());
  for (const std::string& part : parts) {
    bool missing = false;
    auto sub = walk::down(dir.get(), part, missing);
    if (!sub) return fail(std::move(sub.error()));
    if (missing) return fail(changed);
    dir = std::move(*sub);
  }
  auto now = handle_identity(dir.get());
  if (!now) return fail(std::move(now.error()));
  auto then = handle_identity(held);
  if (!then) return fail(std::move(then.error()));
  if (*now != *then) return fail(changed);
  return {};
}

Result<std::optional<std::string>> BoundDirectory::read_optional(std::string_view relative,
                                                                 std::uint64_t limit) const {
  if (auto st = check(); !st) return fail(std::move(st.error()));
  auto parent = parent_of(relative);
  if (!parent) return fail(std::move(parent.error()));
  if (!*parent) return std::optional<std::string>();
  const Parent& at = **parent;

  Handle file(seam::openat(at.dir.get(), at.name.c_str(), entry_flags));
  if (!file) {
    int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    return fail(err == ELOOP ? std::string(walk::linked) : support::os_error(err));
  }
  auto st = status_of(file.get());
  if (!st) return fail(std::move(st.error()));
  if (!S_ISREG(st->st_mode)) return fail("Bound metadata is not a regular file");

  std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::string bytes;
  char buf[65536];
  while (bytes.size() < cap) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - bytes.size()));
    ssize_t n = ::read(file.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_text());
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > limit) return fail("Bound metadata size limit");
  if (auto same = same_parent(relative, at.dir.get()); !same) return fail(std::move(same.error()));
  if (auto checked = check(); !checked) return fail(std::move(checked.error()));
  return std::optional<std::string>(std::move(bytes));
}

// Written through the held parent handle and checked again once the bytes
// are in place: a check followed by a write by path would follow a
// directory swapped in between. If the directory is replaced during the
// write, the bytes land in the held directory (the bound one, wherever it
// now is) and the final check refuses.
Status BoundDirectory::write(std::string_view relative, std::string_view bytes,
                             bool replace) const {
  auto parent = parent_of(relative);
  if (!parent) return fail(std::move(parent.error()));
  if (!*parent) return fail("Bound parent is absent");
  const Parent& at = **parent;
  const int dir = at.dir.get();
  if (auto st = check(); !st) return st;

  struct stat existing;
  if (seam::fstatat(dir, at.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) return fail(walk::linked);
  } else if (errno != ENOENT) {
    return fail(os_text());
  }

  auto tmp = temporary_for(at.name, replace ? "updating" : "new");
  if (!tmp) return fail(std::move(tmp.error()));
  if (auto st = write_new_file(dir, *tmp, bytes); !st) return st;
  if (replace) {
    if (seam::renameat(dir, tmp->c_str(), dir, at.name.c_str()) != 0) return fail(os_text());
    if (auto st = sync_dir(dir); !st) return st;
  } else {
    // Nothing may have replaced the directory while the bytes were written.
    if (auto st = check(); !st) return st;
    if (auto st = move_new_at(dir, *tmp, dir, at.name); !st) return st;
  }
  if (auto same = same_parent(relative, dir); !same) return same;
  return check();
}

// Reached down from the held handle like a write: a directory swapped in at
// the path after the check never loses a file.
Status BoundDirectory::remove(std::string_view relative) const {
  auto parent = parent_of(relative);
  if (!parent) return fail(std::move(parent.error()));
  if (!*parent) return fail(support::os_error(ENOENT));
  const Parent& at = **parent;
  if (seam::unlinkat(at.dir.get(), at.name.c_str(), 0) != 0) return fail(os_text());
  return sync_dir(at.dir.get());
}

Status check_publication(const fs::path& path, const Publication& publication) {
  auto identity = recovery_identity(path);
  if (!identity) return fail(std::move(identity.error()));
  if (*identity != publication.identity) return fail("Published immutable root changed identity");
  if (publication.directory) return verify_tree(path, publication.files);
  const json::Array* files = publication.files.as_array();
  static const json::Value null_entry;
  return verify_file(path, files != nullptr && !files->empty() ? files->front() : null_entry);
}

Status move_new(const fs::path& from, const fs::path& to) {
  auto pinned_from = pin_parents(from);
  if (!pinned_from) return fail(std::move(pinned_from.error()));
  auto pinned_to = pin_parents(to);
  if (!pinned_to) return fail(std::move(pinned_to.error()));
  if (auto st = no_links(from); !st) return st;
  if (auto st = no_links(to); !st) return st;
  auto source = walk::to_parent(from);
  if (!source) return fail(std::move(source.error()));
  auto target = walk::to_parent(to);
  if (!target) return fail(std::move(target.error()));
  if (source->name.empty() || target->name.empty()) return fail(support::os_error(EBUSY));
  return move_new_at(source->dir.get(), source->name, target->dir.get(), target->name);
}

}  // namespace update::recovery
