/*
 * Walks a path one component at a time, opening each with openat relative to the handle before it,
 * so each step opens only a real directory and never follows a link. components splits the text,
 * to_parent opens the start directory and descends through all but the last component with down,
 * and down turns open errors into the engine's messages through open_failure. Every open goes
 * through the seam, so a test hook sees each one.
 */
#include "update/recovery/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/os_error.hpp"
#include "update/seam.hpp"

namespace update::recovery::walk {

namespace {
// O_NOFOLLOW with O_DIRECTORY makes a link or non-directory fail the open instead of being
// followed.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  // Runs while start <= size so the last piece is taken. For example, "/a//./b/" yields "a" and
  // "b", since empty pieces and "." are dropped; ".." is kept as an ordinary name.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// O_NOFOLLOW|O_DIRECTORY meets a link as ELOOP, or as ENOTDIR on some
// kernels; ENOTDIR is a link only when the entry is one (or has become a
// directory since, which means it was swapped between the two looks).
std::string open_failure(int dir, const std::string& name, int err) {
  if (err == ELOOP) return linked;
  struct stat st;
  if (err == ENOTDIR && seam::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
    return linked;
  }
  return support::os_error(err);
}

Result<Handle> down(int dir, const std::string& name, bool& missing) {
  // Cleared first, so a value left by the caller never survives a success or an error.
  missing = false;
  Handle sub(seam::openat(dir, name.c_str(), directory_flags));
  if (sub) return sub;
  int err = errno;
  // Only ENOENT counts as missing. The empty Handle returned is a success value, so callers must
  // test missing before using it.
  if (err == ENOENT) {
    missing = true;
    return Handle();
  }
  return fail(open_failure(dir, name, err));
}

Result<Place> to_parent(const std::filesystem::path& path) {
  const std::string& text = path.native();
  bool absolute = !text.empty() && text.front() == '/';
  Place place;
  // An absolute path starts at "/" and any other at "."; the leading slash yields no component.
  place.dir = Handle(seam::openat(AT_FDCWD, absolute ? "/" : ".", directory_flags));
  if (!place.dir) return fail(support::last_os_error());
  auto parts = components(text);
  // An empty path, or one made only of slashes and ".", leaves name empty and dir at the start.
  if (parts.empty()) return place;
  place.name = std::move(parts.back());
  parts.pop_back();
  for (const std::string& part : parts) {
    bool missing = false;
    auto sub = down(place.dir.get(), part, missing);
    if (!sub) return fail(std::move(sub.error()));
    // A missing intermediate directory is an ENOENT failure here, whereas down reports it only
    // through missing.
    if (missing) return fail(support::os_error(ENOENT));
    place.dir = std::move(*sub);
  }
  return place;
}

}  // namespace update::recovery::walk
