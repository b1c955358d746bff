#include "update/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <set>

#include "support/os_error.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"
#include "update/handle.hpp"
#include "update/json_out.hpp"
#include "update/strict_json.hpp"
#include "update/validate.hpp"
#include "update/pin_parents.hpp"

namespace update {

namespace fs = std::filesystem;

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

std::string os_text() { return support::last_os_error(); }

// mkdir -p with mode 0o777 before the umask; existing directories are fine.
Status make_directories(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (auto parent = parent_text(dir); parent && !parent->empty()) {
    if (auto st2 = make_directories(*parent); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(support::os_error(err));
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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
// the temporary file once it exists.
template <class Fill>
Status atomic_write(const fs::path& path, Kind kind, Fill&& fill) {
  if (auto st = no_links(path); !st) return st;
  auto parent = parent_text(path.string());
  if (!parent) return fail(kind == Kind::state ? "No metadata parent" : "No file parent");
  if (auto st = make_directories(*parent); !st) return st;
  auto pinned = recovery::pin_parents(path);
  if (!pinned) return fail(std::move(pinned.error()));
  if (auto st = no_links(path); !st) return st;

  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return fail(os_text());
  if (now.tv_sec < 0) return fail("second time provided was later than self");
  uint128 nanos = static_cast<uint128>(now.tv_sec) * 1000000000u + static_cast<uint128>(now.tv_nsec);
  fs::path tmp = temporary_name(path, static_cast<std::uint32_t>(::getpid()), nanos,
                                kind == Kind::state ? "tmp" : "updating");
  if (kind == Kind::bytes) {
    if (auto st = no_links(tmp); !st) return st;
  }

  Handle file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file) return fail(os_text());
  if (auto st = fill(file.get()); !st) return st;
  if (::fdatasync(file.get()) != 0) return fail(os_text());
  if (::close(file.release()) != 0) return fail(os_text());
  return replace(tmp, path);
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

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

using Expected = std::set<std::string, std::less<>>;

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The message for a directory entry that could not be opened without
// following a link: a link in its place breaks the link rule, anything else
// is the failure itself (`err`).
std::string open_failure(int dir, const char* name, int err) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return "Linked update path";
  return support::os_error(err);
}

// The tree is walked through directory handles, each opened below the one
// already checked without following a link, so a directory that is swapped
// for a link while the walk runs cannot lead it out of the tree.
Status walk(Handle dir, const fs::path& dir_path, const std::string& relative_dir, const Expected& expected,
            Expected& found) {
  const int fd = dir.get();
  Dir d(::fdopendir(fd));
  if (!d) return fail(os_text());
  dir.release();  // now closed with the stream
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return fail(os_text());
      break;
    }
    std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    fs::path full = dir_path / entry;
    // The system refuses a path this long wherever it is named in full;
    // refusing it here too keeps the depth of the walk within the same
    // bound whatever the tree holds.
    if (full.native().size() >= PATH_MAX) return fail(support::os_error(ENAMETOOLONG));
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_text());
    if (S_ISLNK(st.st_mode)) return fail("Linked update path");
    std::string name = relative_dir.empty() ? std::string(entry) : relative_dir + "/" + std::string(entry);
    if (!support::valid_utf8(name)) return fail("Non-Unicode path");
    for (char& c : name)
      if (c == '\\') c = '/';
    if (S_ISREG(st.st_mode)) {
      if (!expected.contains(name)) return fail("Unexpected update inventory entry");
      found.insert(name);
    } else if (S_ISDIR(st.st_mode)) {
      std::string prefix = name + "/";
      auto it = expected.lower_bound(prefix);
      if (it == expected.end() || !it->starts_with(prefix) || it->size() <= prefix.size()) {
        return fail("Unexpected update directory");
      }
      Handle sub(::openat(fd, e->d_name, directory_flags));
      if (!sub) return fail(open_failure(fd, e->d_name, errno));
      if (auto w = walk(std::move(sub), full, name, expected, found); !w) return w;
    } else {
      return fail("Unexpected update inventory entry");
    }
  }
  return {};
}

// The open directories from a tree's root down to the directory of the last
// file opened, so that files listed next to each other share the handles.
// Every directory is opened below its checked parent without following a
// link, which is what makes the file found the file of the tree.
class TreeFiles {
 public:
  explicit TreeFiles(Handle root) : root_(std::move(root)) {}

  // The directory that holds `relative` (components separated by "/"), and
  // the file's own name in it; the failure is the whole message.
  Result<std::pair<int, std::string>> directory_of(const fs::path& path, std::string_view relative) {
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
      const int parent = chain_.empty() ? root_.get() : chain_.back().second.get();
      std::string name(parts[chain_.size()]);
      Handle sub(::openat(parent, name.c_str(), directory_flags));
      if (!sub) {
        int err = errno;
        // A missing directory surfaces where the file is opened, as it does
        // for a single file.
        if (err == ENOENT) return fail(fmt::format("{}: {}", path.string(), support::os_error(err)));
        return fail(open_failure(parent, name.c_str(), err));
      }
      chain_.emplace_back(std::move(name), std::move(sub));
    }
    return std::pair<int, std::string>(chain_.empty() ? root_.get() : chain_.back().second.get(),
                                       std::string(parts.back()));
  }

 private:
  Handle root_;
  std::vector<std::pair<std::string, Handle>> chain_;
};

Status check_owned(const fs::path& dir) {
  Dir d(::opendir(dir.c_str()));
  if (!d) return fail(os_text());
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return fail(os_text());
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    fs::path full = dir / name;
    if (auto st = no_links(full); !st) return st;
    bool is_dir;
    if (e->d_type != DT_UNKNOWN) {
      is_dir = e->d_type == DT_DIR;
    } else {
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) return fail(os_text());
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (auto st = check_owned(full); !st) return st;
    }
  }
  return {};
}

// Removes everything below the open directory `fd`, never following a link.
Status remove_below(int fd) {
  int dup = ::dup(fd);
  if (dup < 0) return fail(os_text());
  Dir d(::fdopendir(dup));
  if (!d) {
    int err = errno;
    ::close(dup);
    return fail(support::os_error(err));
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return fail(os_text());
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_text());
    if (S_ISDIR(st.st_mode)) {
      Handle sub(::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return fail(os_text());
      if (auto r = remove_below(sub.get()); !r) return r;
      if (::unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0) return fail(os_text());
    } else {
      if (::unlinkat(fd, e->d_name, 0) != 0) return fail(os_text());
    }
  }
  return {};
}

}  // namespace

fs::path temporary_name(const fs::path& target, std::uint32_t pid, uint128 nanos, std::string_view suffix) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
    nanos /= 10;
  } while (nanos != 0);
  std::string extension = fmt::format("{}-{}.{}", pid, digits, suffix);
  std::string name = target.filename().string();
  auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0 || name == "..") ? name : name.substr(0, dot);
  return target.parent_path() / (stem + "." + extension);
}

std::optional<fs::path> parent_of(const fs::path& path) {
  auto parent = parent_text(path.string());
  if (!parent) return std::nullopt;
  return fs::path(std::move(*parent));
}

Status no_links(const fs::path& path) {
  std::optional<std::string> current = trimmed(path.string());
  while (current) {
    struct stat st;
    if (::lstat(current->c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return fail("Linked update path");
    } else if (errno != ENOENT) {
      return fail(os_text());
    }
    current = parent_text(*current);
  }
  return {};
}

Result<std::string> read(const fs::path& path, std::uint64_t limit) {
  if (auto st = no_links(path); !st) return fail(std::move(st.error()));
  Handle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return fail(errno == ELOOP ? std::string("Linked update path") : os_text());
  std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::string out;
  char buf[65536];
  while (out.size() < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    ssize_t n = ::read(file.get(), buf, want);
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

Status replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_text());
  return {};
}

Result<std::string> directory_identity(const fs::path& path) {
  if (auto st = no_links(path); !st) return fail(std::move(st.error()));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(os_text());
  if (!S_ISDIR(st.st_mode)) return fail("Update identity is not a directory");
  return fmt::format("{}:{}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

namespace {

Result<std::uint64_t> entry_size(const json::Value& entry) {
  const json::Value* size_value = entry.find("size");
  const std::uint64_t* size = size_value != nullptr ? size_value->as_unsigned() : nullptr;
  if (size == nullptr || *size > max_file_size) return fail("Invalid number: size");
  return *size;
}

// The outcome of opening a file to verify, without following a final link
// (a link there fails the open with ELOOP); `fd` is what the open returned.
Result<Handle> opened(int fd, const fs::path& path) {
  if (fd >= 0) return Handle(fd);
  int err = errno;
  if (err == ELOOP) return fail("Linked update path");
  return fail(fmt::format("{}: {}", path.string(), support::os_error(err)));
}

Status verify_open_file(const Handle& file, const fs::path& path, std::uint64_t size, const json::Value& entry) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail(os_text());
  if (static_cast<std::uint64_t>(st.st_size) != size) {
    return fail(fmt::format("Update size mismatch: {} (expected {} bytes, found {})", path.string(), size,
                            static_cast<std::uint64_t>(st.st_size)));
  }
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
  }
  if (total != size) return fail(fmt::format("Update hash mismatch: {}", path.string()));
  std::string found = hash.finish_hex();
  auto wanted = text(entry, "sha256");
  if (!wanted) return fail(std::move(wanted.error()));
  if (*wanted != found) return fail(fmt::format("Update hash mismatch: {}", path.string()));
  return {};
}

}  // namespace

Status verify_file(const fs::path& path, const json::Value& entry) {
  if (auto st = no_links(path); !st) return st;
  auto size = entry_size(entry);
  if (!size) return fail(std::move(size.error()));
  auto file = opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), path);
  if (!file) return fail(std::move(file.error()));
  return verify_open_file(*file, path, *size, entry);
}

Status verify_tree(const fs::path& root, const json::Value& files) {
  auto entries = validate_files(files, 20000);
  if (!entries) return fail(std::move(entries.error()));
  if (auto st = no_links(root); !st) return st;
  Handle root_dir(::open(root.c_str(), directory_flags));
  if (!root_dir) return fail(errno == ELOOP ? std::string("Linked update path") : os_text());
  Handle walk_dir(::dup(root_dir.get()));
  if (!walk_dir) return fail(os_text());
  Expected expected;
  for (const json::Value* entry : *entries) expected.insert(*entry->find("path")->as_string());
  Expected found;
  if (auto st = walk(std::move(walk_dir), root, std::string(), expected, found); !st) return st;
  if (found != expected) return fail("Incomplete update inventory");
  // The files are opened through the handles of the directories the walk
  // went through (the root's own handle and, below it, directories opened
  // without following links), never by their full path again.
  TreeFiles tree(std::move(root_dir));
  for (const json::Value* entry : *entries) {
    const std::string& listed = *entry->find("path")->as_string();
    auto relative = safe_path(listed);
    if (!relative) return fail(std::move(relative.error()));
    fs::path file = root / *relative;
    auto place = tree.directory_of(file, listed);
    if (!place) return fail(std::move(place.error()));
    const auto& [dir, name] = *place;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail("Linked update path");
    } else if (errno != ENOENT) {
      return fail(os_text());
    }
    auto size = entry_size(*entry);
    if (!size) return fail(std::move(size.error()));
    auto handle = opened(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), file);
    if (!handle) return fail(std::move(handle.error()));
    if (auto v = verify_open_file(*handle, file, *size, *entry); !v) return v;
  }
  return {};
}

Status remove_owned(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  if (auto s = no_links(path); !s) return s;
  if (auto s = check_owned(path); !s) return s;
  Handle dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(os_text());
  if (auto s = remove_below(dir.get()); !s) return s;
  dir.reset();
  if (::rmdir(path.c_str()) != 0) return fail(os_text());
  return {};
}

bool present(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status create_directories(const fs::path& dir) { return make_directories(dir.string()); }

Status copy_file(const fs::path& from, const fs::path& to) {
  Handle in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail(os_text());
  Handle out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fail(os_text());
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_text());
    }
    if (n == 0) break;
    if (auto st = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !st) return st;
  }
  if (::fsync(out.get()) != 0) return fail(os_text());
  return {};
}

Status sync_tree(const fs::path& root) {
  Handle dir(::open(root.c_str(), directory_flags));
  if (!dir) return fail(os_text());
  if (::syncfs(dir.get()) != 0) return fail(os_text());
  return {};
}

}  // namespace update
