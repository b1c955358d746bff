/*
 * Wraps each file-system call the engine makes so that an optional process-wide hook runs first
 * and can fail the step with an error number of its choice. Each wrapper builds a Step naming its
 * operation and handles, asks admitted, and either returns -1 with errno set or makes the real
 * call. openat, fsync and fdatasync retry on EINTR; the other calls return the system result
 * unchanged.
 */
#include "update/seam.hpp"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace update::seam {

namespace {

Hook& hook() {
  // A function-local static that set_hook and every wrapper share; it starts empty, so every step
  // runs until a hook is set.
  static Hook installed;
  return installed;
}

// Runs the hook for a step; false (with errno set) when the step must fail.
bool admitted(const Step& step) {
  const Hook& h = hook();
  if (!h) return true;
  // A nonzero result is stored in errno, so the caller sees the same failure a real call with that
  // error would give.
  int err = h(step);
  if (err == 0) return true;
  errno = err;
  return false;
}

}  // namespace

std::string_view name(Op op) {
  switch (op) {
    case Op::open: return "open";
    case Op::stat: return "stat";
    case Op::mkdir: return "mkdir";
    case Op::create: return "create";
    case Op::write: return "write";
    case Op::sync: return "sync";
    case Op::syncfs: return "syncfs";
    case Op::rename: return "rename";
    case Op::unlink: return "unlink";
    case Op::rmdir: return "rmdir";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

void set_hook(Hook h) { hook() = std::move(h); }

int openat(int dir, const char* name, int flags, mode_t mode) {
  // A call with O_CREAT is reported as create and any other as open. O_CLOEXEC is always added to
  // the flags.
  if (!admitted({(flags & O_CREAT) != 0 ? Op::create : Op::open, dir, name})) return -1;
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int fstatat(int dir, const char* name, struct stat* st, int flags) {
  if (!admitted({Op::stat, dir, name})) return -1;
  return ::fstatat(dir, name, st, flags);
}

int fstat(int fd, struct stat* st) {
  if (!admitted({Op::stat, fd})) return -1;
  return ::fstat(fd, st);
}

int mkdirat(int dir, const char* name, mode_t mode) {
  if (!admitted({Op::mkdir, dir, name})) return -1;
  return ::mkdirat(dir, name, mode);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (!admitted({Op::rename, from_dir, from, to_dir, to})) return -1;
  return ::renameat(from_dir, from, to_dir, to);
}

int renameat_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (!admitted({Op::rename, from_dir, from, to_dir, to})) return -1;
  // Reported as a plain rename, so a hook cannot tell it from renameat.
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

int unlinkat(int dir, const char* name, int flags) {
  // AT_REMOVEDIR decides whether the hook sees rmdir or unlink.
  if (!admitted({(flags & AT_REMOVEDIR) != 0 ? Op::rmdir : Op::unlink, dir, name})) return -1;
  return ::unlinkat(dir, name, flags);
}

int fsync(int fd) {
  if (!admitted({Op::sync, fd})) return -1;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int fdatasync(int fd) {
  if (!admitted({Op::sync, fd})) return -1;
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int syncfs(int fd) {
  if (!admitted({Op::syncfs, fd})) return -1;
  return ::syncfs(fd);
}

ssize_t write(int fd, const void* data, std::size_t size) {
  if (!admitted({Op::write, fd})) return -1;
  return ::write(fd, data, size);
}

ssize_t copy(int in, int out, std::size_t size) {
  // Only the destination handle is reported, as a write. Null offsets make copy_file_range read
  // and write at, and advance, each file's own position.
  if (!admitted({Op::write, out})) return -1;
  return ::copy_file_range(in, nullptr, out, nullptr, size, 0);
}

}  // namespace update::seam
