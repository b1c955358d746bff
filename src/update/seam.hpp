#pragma once

// The one door through which the engine touches the file system.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string_view>

// Every step that changes the file system (a directory made, a file
// created, written or synced, a rename, a removal) and every open and
// metadata read of a path walk passes here, so that a test can count the
// steps and end the process, fail a step or swap a directory at exactly
// step k.
namespace update::seam {

enum class Op {
  open,  // an existing entry opened (directory or file)
  stat,  // metadata of a name in a directory, or of a handle
  mkdir,
  create,  // a new file created exclusively
  write,   // bytes written into a file the engine created
  sync,    // a file's or directory's changes made durable
  syncfs,  // everything on a file system made durable
  rename,
  unlink,
  rmdir,
};

// Whether the step changes what is on disk (and so is a crash point).
constexpr bool changes_disk(Op op) { return op != Op::open && op != Op::stat; }

std::string_view name(Op op);

struct Step {
  Op op;
  int dir = -1;                // the handle `name` is relative to, or the handle acted on
  const char* name = nullptr;  // null for steps on a handle itself
  int to_dir = -1;             // rename: the destination's directory
  const char* to_name = nullptr;
};

// Called before every step. Returning 0 lets the step run; an error number
// makes the step fail with it without being done.
using Hook = std::function<int(const Step&)>;

// Installs (or, with an empty hook, removes) the hook. Meant for tests; the
// engine never sets one.
void set_hook(Hook hook);

int openat(int dir, const char* name, int flags, mode_t mode = 0);
int fstatat(int dir, const char* name, struct stat* st, int flags);
int fstat(int fd, struct stat* st);
int mkdirat(int dir, const char* name, mode_t mode);
int renameat(int from_dir, const char* from, int to_dir, const char* to);
// A rename that never replaces: it fails with EEXIST when `to` exists. Seen
// by the hook as a rename.
int renameat_noreplace(int from_dir, const char* from, int to_dir, const char* to);
int unlinkat(int dir, const char* name, int flags);
int fsync(int fd);
// A file's content (and the size that reads it) made durable, without its
// other metadata.
int fdatasync(int fd);
int syncfs(int fd);
ssize_t write(int fd, const void* data, std::size_t size);
// In-kernel copy of up to `size` bytes from `in` to `out` at their offsets.
ssize_t copy(int in, int out, std::size_t size);

}  // namespace update::seam
