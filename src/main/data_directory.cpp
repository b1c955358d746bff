/*
 * Finds and prepares the per-user data directory and keeps the backend's port in a small file
 * inside it. resolve_data_directory picks a candidate from TARVENIK_DATA_DIR, XDG_DATA_HOME or
 * HOME, moves the legacy directory into its place when nothing would be lost, creates it with a
 * private mode and returns its canonical path. remember_backend_port writes the port of a backend
 * URL only when it differs from what remembered_backend_port reads back. Read and write failures
 * there become "no port" or a diagnostic, never an error to the caller.
 */
#include "main/data_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "main/backend_url.hpp"
#include "main/text.hpp"
#include "support/diagnostic.hpp"
#include "support/os_error.hpp"
#include "support/unicode.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one count alike, so XDG_DATA_HOME="" falls through to HOME.
std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Whether the legacy directory may take the candidate's place: only when
// nothing would be lost there.
bool candidate_is_free(const fs::path& candidate) {
  // When the path cannot be opened as a directory, it is free only if stat fails too, that is,
  // nothing is there; a plain file at that path keeps the legacy directory where it is.
  DIR* dir = ::opendir(candidate.c_str());
  if (dir == nullptr) {
    struct stat st {};
    return ::stat(candidate.c_str(), &st) != 0;
  }
  bool free = true;
  for (;;) {
    // readdir returns null both at the end and on an error, so errno is cleared before each call
    // to tell the two apart; an error counts as not free.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) free = false;
      break;
    }
    const std::string_view name = entry->d_name;
    // The first entry other than "." and ".." proves the directory holds something, so the scan
    // stops there.
    if (name == "." || name == "..") continue;
    free = false;
    break;
  }
  ::closedir(dir);
  return free;
}

bool directory_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Per-user data is nobody else's business (the freedesktop convention for
// such directories), so what is made here is private to the user; a
// directory that already exists keeps the mode someone chose for it.
constexpr mode_t private_directory_mode = 0700;

// mkdir -p; the error is that of the first directory that could not be made.
Status make_directories(const fs::path& path) {
  // Tries the full path first and recurses only on ENOENT, a missing parent. EEXIST counts as
  // success only when a directory is there, so a plain file at the path fails with EEXIST's text.
  if (::mkdir(path.c_str(), private_directory_mode) == 0) return {};
  const int err = errno;
  if (err == EEXIST) {
    if (directory_exists(path)) return {};
    return fail(support::os_error(err));
  }
  if (err != ENOENT) return fail(support::os_error(err));
  const fs::path parent = path.parent_path();
  // A path with no parent left, such as "a" or "/", cannot be helped by recursion, so the ENOENT
  // is returned.
  if (parent.empty() || parent == path) return fail(support::os_error(err));
  if (auto made = make_directories(parent); !made) return made;
  // Second try once the parents exist; EEXIST now means another process made it in between, which
  // is success if it is a directory.
  if (::mkdir(path.c_str(), private_directory_mode) == 0) return {};
  const int again = errno;
  if (again == EEXIST && directory_exists(path)) return {};
  return fail(support::os_error(again));
}

// "+"? digits, nothing else, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // One leading plus is allowed: "+8080" gives 8080, while "" and "+" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after every digit, so "65536" is refused at its last digit before anything can
    // overflow; "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<fs::path> canonical_path(const fs::path& path) {
  // realpath with a null buffer allocates its result, which is copied into the path and then
  // freed; a path that does not exist fails here.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(support::last_os_error());
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

Result<fs::path> resolve_data_directory() {
  fs::path candidate;
  // An explicit TARVENIK_DATA_DIR is used as given, without the VestrelAI leaf and without the
  // legacy move below.
  const auto configured = non_empty_env("TARVENIK_DATA_DIR");
  if (configured) {
    candidate = *configured;
  } else if (const auto xdg = non_empty_env("XDG_DATA_HOME")) {
    candidate = fs::path(*xdg) / "VestrelAI";
  } else if (const auto home = non_empty_env("HOME")) {
    // HOME=/home/u gives /home/u/.local/share/VestrelAI.
    candidate = fs::path(*home) / ".local/share" / "VestrelAI";
  } else {
    return fail("Cannot resolve persistent desktop data directory: APPDATA or HOME is not set");
  }

  if (!configured) {
    const fs::path parent = candidate.parent_path();
    if (candidate.empty() || parent == candidate) return fail("No data parent");
    // The legacy directory is the candidate's sibling, so with XDG_DATA_HOME=/d it is
    // /d/local.qor.gui.
    const fs::path legacy = parent / "local.qor.gui";
    if (directory_exists(legacy)) {
      // When the candidate already holds data, both stay as they are; only a diagnostic records
      // it, and resolution goes on with the candidate.
      if (!candidate_is_free(candidate)) {
        support::diagnostic("#1143: keeping " + path_text(legacy) + " as is, " +
                            path_text(candidate) + " already holds data");
      } else {
        // Only an empty directory goes; anything else makes the rename fail.
        ::rmdir(candidate.c_str());
        // A failed rename is only reported; the candidate is then created empty below.
        if (::rename(legacy.c_str(), candidate.c_str()) != 0) {
          // Taken before the texts below are built: building them may touch errno.
          const std::string error = support::last_os_error();
          support::diagnostic("#1143: cannot move " + path_text(legacy) + " to " +
                              path_text(candidate) + ": " + error);
        }
      }
    }
  }

  if (auto made = make_directories(candidate); !made) {
    return fail("Cannot create private desktop data directory " + path_text(candidate) + ": " +
                made.error());
  }
  // Links, "." and ".." in the chosen variables are resolved in the returned path.
  auto resolved = canonical_path(candidate);
  if (!resolved) {
    return fail("Cannot resolve private desktop data directory " + path_text(candidate) + ": " +
                resolved.error());
  }
  return *resolved;
}

// A missing or unreadable file, bytes that are not UTF-8, text that is not an optional plus and
// digits after trimming, or port 0 all give nothing, so a damaged file only means no remembered
// port.
std::optional<std::uint16_t> remembered_backend_port(const fs::path& data_dir) {
  const fs::path file = data_dir / backend_port_file;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[512];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // EINTR retries the read; zero at end of file and any other error both end the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || !support::valid_utf8(content)) return std::nullopt;
  const auto port = parse_port(trim_white_space(content));
  if (!port || *port == 0) return std::nullopt;
  return port;
}

void remember_backend_port(const fs::path& data_dir, std::string_view url) {
  // A URL without an explicit port leaves the file untouched.
  const auto port = explicit_url_port(url);
  if (!port) return;
  // An equal port is not rewritten at every start; a file that cannot be read counts as different
  // and is rewritten.
  if (remembered_backend_port(data_dir) == *port) return;
  const fs::path file = data_dir / backend_port_file;
  const std::string text = std::to_string(*port);
  std::string error;
  // Private like the directory; an existing file keeps its mode.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = support::last_os_error();
  } else {
    std::size_t done = 0;
    // Loops over short writes: port 8080 writes the four bytes "8080", with no newline, which the
    // reader's trim would drop anyway.
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = support::last_os_error();
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // The only outcome of a failure is this diagnostic; the caller is never told.
  if (!error.empty()) {
    support::diagnostic("#1205: cannot remember backend port " + text + ": " + error);
  }
}

}  // namespace launcher
