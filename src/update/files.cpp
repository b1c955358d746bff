#include "update/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <vector>

#include "support/os_error.hpp"
#include "support/sha256.hpp"
#include "update/files_internal.hpp"
#include "update/handle.hpp"
#include "update/json_out.hpp"
#include "update/seam.hpp"
#include "update/strict_json.hpp"
#include "update/validate.hpp"

namespace update {

namespace fs = std::filesystem;

// The helpers the tree work shares (update/files_internal.hpp) are defined
// here, in `detail`.
using namespace detail;

namespace {

constexpr std::uint64_t max_file_size = 536870912;
constexpr std::size_t hash_chunk = 65536;

// A path the way a component walk sees it: trailing separators and "."
// components name nothing of their own. The system resolves a link that is
// followed by "/" or "/." even when asked not to follow the final link, so
// "dir/link/" must be looked at as "dir/link".
std::string trimmed(std::string s) {
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.resize(s.size() - 1);
      continue;
    }
    return s;
  }
}

// The root and the empty path have no parent, and a single relative name has
// the empty path as parent.
std::optional<std::string> parent_text(const std::string& path) {
  std::string p = trimmed(path);
  if (p.empty() || p == "/") return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return std::string("/");
  return trimmed(p.substr(0, slash));
}

// Non-blocking, so that a FIFO put where a file belongs cannot stall the
// open; what was opened is checked to be a regular file through its handle.
constexpr int file_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A path split into the components a walk opens one at a time.
struct Components {
  bool absolute = false;
  std::vector<std::string> parts;
};

Components components(const fs::path& path) {
  Components c;
  const std::string& s = path.native();
  c.absolute = !s.empty() && s.front() == '/';
  for (std::size_t start = 0; start <= s.size();) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string::npos) slash = s.size();
    std::string part = s.substr(start, slash - start);
    if (!part.empty() && part != ".") c.parts.push_back(std::move(part));
    start = slash + 1;
  }
  return c;
}

// mkdir of one component; an entry that appeared meanwhile is fine when it is
// a directory (it is opened without following links next).
Status make_directory(int dir, const char* name) {
  if (seam::mkdirat(dir, name, 0777) == 0) return sync_dir(dir);
  if (errno == EEXIST) return {};
  return fail(os_text());
}

Result<Handle> open_start(bool absolute) {
  Handle start(seam::openat(AT_FDCWD, absolute ? "/" : ".", directory_flags));
  if (!start) return fail(os_text());
  return start;
}

// One step down from `dir` into the directory `name`, never through a link.
// With `create`, a missing directory is made first.
Result<Handle> descend(int dir, const std::string& name, bool create, int& missing) {
  for (int attempt = 0;; ++attempt) {
    Handle sub(seam::openat(dir, name.c_str(), directory_flags));
    if (sub) return sub;
    int err = errno;
    if (err == ENOENT && create && attempt == 0) {
      if (auto made = make_directory(dir, name.c_str()); !made)
        return fail(std::move(made.error()));
      continue;
    }
    if (err == ENOENT) {
      missing = ENOENT;
      return Handle();
    }
    return fail(open_failure(dir, name.c_str(), err));
  }
}

// The name's own metadata in the place; a link there is refused.
Status not_linked(const Place& place, const std::string& name) {
  struct stat st;
  if (seam::fstatat(place.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(linked);
  } else if (errno != ENOENT) {
    return fail(os_text());
  }
  return {};
}

// Opens a file to read: never through a link, never blocking, and only a
// regular file. `describe` turns an open failure into its message.
template <class Describe>
Result<Handle> open_file(const Place& place, Describe&& describe) {
  Handle file(seam::openat(place.dir.get(), place.name.c_str(), file_flags));
  if (!file) {
    int err = errno;
    if (err == ELOOP) return fail(linked);
    return fail(describe(err));
  }
  struct stat st;
  if (seam::fstat(file.get(), &st) != 0) return fail(os_text());
  if (!S_ISREG(st.st_mode)) return fail(not_a_file);
  return file;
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

// A rename between two held directories, made durable: the destination's
// directory is synced, and the source's too when it is another directory.
Status rename_durably(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (seam::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return fail(os_text());
  if (auto st = sync_dir(to_dir); !st) return st;
  struct stat a, b;
  if (seam::fstat(from_dir, &a) != 0 || seam::fstat(to_dir, &b) != 0) return fail(os_text());
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return sync_dir(from_dir);
  return {};
}

enum class Kind { state, bytes };

// Compact JSON straight into a file through one modest buffer; pieces as
// large as the buffer go to the file without being copied.
class FileOut final : public JsonOut {
 public:
  explicit FileOut(int fd) : fd_(fd) { buffer_.reserve(capacity); }
  void append(std::string_view text) override {
    if (!status_) return;
    if (buffer_.size() + text.size() > capacity) {
      flush();
      if (text.size() >= capacity) {
        if (status_) status_ = write_all(fd_, text);
        return;
      }
    }
    buffer_.append(text);
  }
  Status finish() {
    flush();
    return status_;
  }

 private:
  static constexpr std::size_t capacity = 1 << 20;
  void flush() {
    if (status_ && !buffer_.empty()) status_ = write_all(fd_, buffer_);
    buffer_.clear();
  }
  int fd_;
  std::string buffer_;
  Status status_;
};

// The shared road of the two atomic writers; `fill` writes the content into
// the temporary file once it exists. The parent is walked to (and made) once
// and held: the temporary file is created, renamed and synced relative to
// that handle, so the file lands in the directory that was checked.
template <class Fill>
Status atomic_write(const fs::path& path, Kind kind, Fill&& fill) {
  if (!parent_text(path.string()))
    return fail(kind == Kind::state ? "No metadata parent" : "No file parent");
  auto place = locate(path, true);
  if (!place) return fail(std::move(place.error()));
  if (place->name.empty() || place->name == "..") return fail(support::os_error(EISDIR));
  if (auto st = not_linked(*place, place->name); !st) return st;

  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return fail(os_text());
  if (now.tv_sec < 0) return fail("second time provided was later than self");
  uint128 nanos =
      static_cast<uint128>(now.tv_sec) * 1000000000u + static_cast<uint128>(now.tv_nsec);
  std::string tmp = temporary_name(fs::path(place->name), static_cast<std::uint32_t>(::getpid()),
                                   nanos, kind == Kind::state ? "tmp" : "updating")
                        .native();
  if (kind == Kind::bytes) {
    if (auto st = not_linked(*place, tmp); !st) return st;
  }

  Handle file(
      seam::openat(place->dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  if (!file) return fail(os_text());
  if (auto st = fill(file.get()); !st) return st;
  if (seam::fdatasync(file.get()) != 0) return fail(os_text());
  if (::close(file.release()) != 0) return fail(os_text());
  return rename_durably(place->dir.get(), tmp, place->dir.get(), place->name);
}

// A state document is measured first, so that one over the limit is
// refused before a byte of it is written, and then streamed to the file.
template <class Emit>
Status write_state_with(const fs::path& path, Emit&& emit_document) {
  return atomic_write(path, Kind::state, [&](int fd) -> Status {
    CountOut count;
    emit_document(count);
    if (count.size() > state_limit) return fail("State size limit");
    FileOut out(fd);
    emit_document(out);
    return out.finish();
  });
}

// The type of a listed entry, as the listing gives it (without a metadata
// read per entry, which is what a removal of thousands of files would spend
// its time on), or from the entry itself on a file system whose listing
// does not say. A directory opened later is opened without following links
// either way.
Result<unsigned char> entry_type(int fd, const struct dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st;
  if (seam::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_text());
  if (S_ISLNK(st.st_mode)) return static_cast<unsigned char>(DT_LNK);
  if (S_ISDIR(st.st_mode)) return static_cast<unsigned char>(DT_DIR);
  return static_cast<unsigned char>(DT_REG);
}

// Every entry below the open directory `fd` is checked for links before
// anything is removed, so a tree holding one is left whole.
Status check_owned(int fd) {
  auto d = list(fd);
  if (!d) return fail(std::move(d.error()));
  for (;;) {
    auto e = next_entry(d->get());
    if (!e) return fail(std::move(e.error()));
    if (*e == nullptr) break;
    auto type = entry_type(fd, *e);
    if (!type) return fail(std::move(type.error()));
    if (*type == DT_LNK) return fail(linked);
    if (*type == DT_DIR) {
      Handle sub(seam::openat(fd, (*e)->d_name, directory_flags));
      if (!sub) return fail(open_failure(fd, (*e)->d_name, errno));
      if (auto s = check_owned(sub.get()); !s) return s;
    }
  }
  return {};
}

// Removes everything below the open directory `fd`, never following a link.
Status remove_below(int fd) {
  auto d = list(fd);
  if (!d) return fail(std::move(d.error()));
  for (;;) {
    auto e = next_entry(d->get());
    if (!e) return fail(std::move(e.error()));
    if (*e == nullptr) break;
    auto type = entry_type(fd, *e);
    if (!type) return fail(std::move(type.error()));
    if (*type == DT_DIR) {
      Handle sub(seam::openat(fd, (*e)->d_name, directory_flags));
      if (!sub) return fail(open_failure(fd, (*e)->d_name, errno));
      if (auto r = remove_below(sub.get()); !r) return r;
      if (seam::unlinkat(fd, (*e)->d_name, AT_REMOVEDIR) != 0) return fail(os_text());
    } else {
      if (seam::unlinkat(fd, (*e)->d_name, 0) != 0) return fail(os_text());
    }
  }
  return {};
}

}  // namespace

namespace detail {

std::string os_text() { return support::last_os_error(); }

std::string open_failure(int dir, const char* name, int err) {
  if (err == ELOOP) return linked;
  struct stat st;
  if (err == ENOTDIR && seam::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
    return linked;
  }
  return support::os_error(err);
}

Status sync_dir(int dir) {
  if (seam::fsync(dir) != 0) return fail(os_text());
  return {};
}

Result<Place> locate(const fs::path& path, bool create) {
  Components c = components(fs::path(trimmed(path.native())));
  auto start = open_start(c.absolute);
  if (!start) return fail(std::move(start.error()));
  Place place;
  place.dir = std::move(*start);
  if (c.parts.empty()) return place;
  place.name = std::move(c.parts.back());
  c.parts.pop_back();
  for (const std::string& part : c.parts) {
    auto sub = descend(place.dir.get(), part, create, place.missing);
    if (!sub) return fail(std::move(sub.error()));
    if (place.missing != 0) {
      place.dir.reset();
      return place;
    }
    place.dir = std::move(*sub);
  }
  return place;
}

Result<Dir> list(int fd) {
  int copy = ::dup(fd);
  if (copy < 0) return fail(os_text());
  Dir d(::fdopendir(copy));
  if (!d) {
    int err = errno;
    ::close(copy);
    return fail(support::os_error(err));
  }
  ::rewinddir(d.get());
  return d;
}

Result<struct dirent*> next_entry(DIR* d) {
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return fail(os_text());
      return e;
    }
    std::string_view name(e->d_name);
    if (name != "." && name != "..") return e;
  }
}

}  // namespace detail

fs::path temporary_name(const fs::path& target, std::uint32_t pid, uint128 nanos,
                        std::string_view suffix) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
    nanos /= 10;
  } while (nanos != 0);
  std::string extension = fmt::format("{}-{}.{}", pid, digits, suffix);
  std::string name = target.filename().string();
  auto dot = name.rfind('.');
  std::string stem =
      (dot == std::string::npos || dot == 0 || name == "..") ? name : name.substr(0, dot);
  return target.parent_path() / (stem + "." + extension);
}

std::optional<fs::path> parent_of(const fs::path& path) {
  auto parent = parent_text(path.string());
  if (!parent) return std::nullopt;
  return fs::path(std::move(*parent));
}

Status no_links(const fs::path& path) {
  auto place = locate(path);
  if (!place) return fail(std::move(place.error()));
  if (!place->found() || place->name.empty()) return {};
  return not_linked(*place, place->name);
}

bool present(const fs::path& path) {
  auto place = locate(path);
  if (!place || !place->found()) return false;
  if (place->name.empty()) return true;
  struct stat st;
  return seam::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::string> read(const fs::path& path, std::uint64_t limit) {
  auto place = locate(path);
  if (!place) return fail(std::move(place.error()));
  if (!place->found()) return fail(support::os_error(place->missing));
  auto file = open_file(*place, [](int err) { return support::os_error(err); });
  if (!file) return fail(std::move(file.error()));
  std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::string out;
  char buf[65536];
  while (out.size() < cap) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    ssize_t n = ::read(file->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_text());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return fail(fmt::format("File limit: {}", path.string()));
  return out;
}

template <>
Result<json::Value> read_json<json::Value>(const fs::path& path) {
  auto bytes = read(path, state_limit);
  if (!bytes) return fail(std::move(bytes.error()));
  return strict_json(*bytes, state_limit);
}

template <>
Result<Committed> read_json<Committed>(const fs::path& path) {
  auto value = read_json<json::Value>(path);
  if (!value) return fail(std::move(value.error()));
  return from_value<Committed>(*value);
}

Status write_state(const fs::path& path, const Journal& value) {
  return write_state_with(path, [&](JsonOut& out) { record::write(value, out); });
}

Status write_state(const fs::path& path, const Committed& value) {
  return write_state_with(path, [&](JsonOut& out) { record::write(value, out); });
}

Status write_state(const fs::path& path, const json::Value& value) {
  return write_state_with(path, [&](JsonOut& out) { emit(value, out); });
}

Status write_bytes(const fs::path& path, std::string_view bytes) {
  return atomic_write(path, Kind::bytes, [&](int fd) { return write_all(fd, bytes); });
}

namespace detail {

Result<std::pair<Place, Place>> rename_ends(const fs::path& from, const fs::path& to) {
  auto source = locate(from);
  if (!source) return fail(std::move(source.error()));
  auto target = locate(to);
  if (!target) return fail(std::move(target.error()));
  if (!source->found()) return fail(support::os_error(source->missing));
  if (!target->found()) return fail(support::os_error(target->missing));
  if (source->name.empty() || target->name.empty()) return fail(support::os_error(EBUSY));
  return std::pair(std::move(*source), std::move(*target));
}

}  // namespace detail

Status replace(const fs::path& from, const fs::path& to) {
  auto ends = rename_ends(from, to);
  if (!ends) return fail(std::move(ends.error()));
  auto& [source, target] = *ends;
  return rename_durably(source.dir.get(), source.name, target.dir.get(), target.name);
}

Result<std::string> directory_identity(const fs::path& path) {
  auto place = locate(path);
  if (!place) return fail(std::move(place.error()));
  if (!place->found()) return fail(support::os_error(place->missing));
  Handle dir;
  if (place->name.empty()) {
    dir = std::move(place->dir);
  } else {
    dir = Handle(seam::openat(place->dir.get(), place->name.c_str(), directory_flags));
    if (!dir) {
      int err = errno;
      std::string message = open_failure(place->dir.get(), place->name.c_str(), err);
      if (err == ENOTDIR && message != linked) return fail("Update identity is not a directory");
      return fail(std::move(message));
    }
  }
  struct stat st;
  if (seam::fstat(dir.get(), &st) != 0) return fail(os_text());
  if (!S_ISDIR(st.st_mode)) return fail("Update identity is not a directory");
  return fmt::format("{}:{}", static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino));
}

namespace detail {

Result<std::uint64_t> entry_size(const json::Value& entry) {
  const json::Value* size_value = entry.find("size");
  const std::uint64_t* size = size_value != nullptr ? size_value->as_unsigned() : nullptr;
  if (size == nullptr || *size > max_file_size) return fail("Invalid number: size");
  return *size;
}

Status regular_of_size(const Handle& file, const fs::path& path, std::uint64_t size) {
  struct stat st;
  if (seam::fstat(file.get(), &st) != 0) return fail(os_text());
  if (!S_ISREG(st.st_mode)) return fail(not_a_file);
  if (static_cast<std::uint64_t>(st.st_size) != size) {
    return fail(fmt::format("Update size mismatch: {} (expected {} bytes, found {})", path.string(),
                            size, static_cast<std::uint64_t>(st.st_size)));
  }
  return {};
}

Status verify_open_file(const Handle& file, const fs::path& path, std::uint64_t size,
                        const json::Value& entry, int copy_to) {
  if (auto st = regular_of_size(file, path, size); !st) return st;
  support::Sha256 hash;
  static thread_local std::unique_ptr<char[]> buffer(new char[hash_chunk]);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.get(), hash_chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_text());
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > size) return fail("Update file grew");
    hash.update(buffer.get(), static_cast<std::size_t>(n));
    if (copy_to >= 0) {
      if (auto st = write_all(copy_to, std::string_view(buffer.get(), static_cast<std::size_t>(n)));
          !st)
        return st;
    }
  }
  if (total != size) return fail(fmt::format("Update hash mismatch: {}", path.string()));
  std::string found = hash.finish_hex();
  auto wanted = text(entry, "sha256");
  if (!wanted) return fail(std::move(wanted.error()));
  if (*wanted != found) return fail(fmt::format("Update hash mismatch: {}", path.string()));
  return {};
}

Result<Handle> open_to_verify(int dir, const std::string& name, const fs::path& path) {
  Handle file(seam::openat(dir, name.c_str(), file_flags));
  if (file) return file;
  int err = errno;
  if (err == ELOOP) return fail(linked);
  return fail(fmt::format("{}: {}", path.string(), support::os_error(err)));
}

}  // namespace detail

Status verify_file(const fs::path& path, const json::Value& entry) {
  auto place = locate(path);
  if (!place) return fail(std::move(place.error()));
  if (place->found() && !place->name.empty()) {
    if (auto st = not_linked(*place, place->name); !st) return st;
  }
  auto size = entry_size(entry);
  if (!size) return fail(std::move(size.error()));
  if (!place->found())
    return fail(fmt::format("{}: {}", path.string(), support::os_error(place->missing)));
  auto file = open_to_verify(place->dir.get(), place->name.empty() ? "." : place->name, path);
  if (!file) return fail(std::move(file.error()));
  return verify_open_file(*file, path, *size, entry);
}

Status remove_owned(const fs::path& path) {
  auto place = locate(path);
  if (!place) return fail(std::move(place.error()));
  if (!place->found() || place->name.empty()) return {};
  const int parent = place->dir.get();
  const char* name = place->name.c_str();
  struct stat st;
  if (seam::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    // A link that leads nowhere names nothing to remove; any other is refused.
    if (seam::fstatat(parent, name, &st, 0) != 0) return {};
    return fail(linked);
  }
  Handle dir(seam::openat(parent, name, directory_flags));
  if (!dir) return fail(open_failure(parent, name, errno));
  if (auto s = check_owned(dir.get()); !s) return s;
  if (auto s = remove_below(dir.get()); !s) return s;
  dir.reset();
  if (seam::unlinkat(parent, name, AT_REMOVEDIR) != 0) return fail(os_text());
  return sync_dir(parent);
}

Status remove_file(const fs::path& path) {
  auto place = locate(path);
  if (!place) return fail(std::move(place.error()));
  if (!place->found()) return fail(support::os_error(place->missing));
  if (place->name.empty()) return fail(support::os_error(EISDIR));
  if (seam::unlinkat(place->dir.get(), place->name.c_str(), 0) != 0) return fail(os_text());
  return sync_dir(place->dir.get());
}

Status create_directories(const fs::path& dir) {
  auto place = locate(dir, true);
  if (!place) return fail(std::move(place.error()));
  if (place->name.empty()) return {};
  int missing = 0;
  auto sub = descend(place->dir.get(), place->name, true, missing);
  if (!sub) return fail(std::move(sub.error()));
  return {};
}

Status copy_file(const fs::path& from, const fs::path& to) {
  auto source = locate(from);
  if (!source) return fail(std::move(source.error()));
  if (!source->found()) return fail(support::os_error(source->missing));
  auto in = open_file(*source, [](int err) { return support::os_error(err); });
  if (!in) return fail(std::move(in.error()));
  auto target = locate(to);
  if (!target) return fail(std::move(target.error()));
  if (!target->found()) return fail(support::os_error(target->missing));
  Handle out(seam::openat(target->dir.get(), target->name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  if (!out) return fail(os_text());
  for (;;) {
    ssize_t n = seam::copy(in->get(), out.get(), std::size_t{1} << 30);
    if (n < 0) {
      if (errno == EINTR) continue;
      // File systems that cannot copy in the kernel get a plain loop.
      if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS)
        return fail(os_text());
      char buf[65536];
      for (;;) {
        ssize_t r = ::read(in->get(), buf, sizeof buf);
        if (r < 0) {
          if (errno == EINTR) continue;
          return fail(os_text());
        }
        if (r == 0) return {};
        if (auto st = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(r))); !st)
          return st;
      }
    }
    if (n == 0) return {};
  }
}

}  // namespace update
