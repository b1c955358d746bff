/*
 * Keeps the geometry of tracked windows in a mutex-guarded map keyed by window label. load fills
 * the map from a JSON object, record updates it while the app runs, saved hands out filtered
 * copies, and save writes it back. WindowStateSettings decides which labels count: untracked
 * labels are dropped on load and ignored by record and saved. Its size, position and maximized
 * switches limit what saved returns and what save writes. load reports problems only as a
 * diagnostic, while save writes a temporary file, syncs it and renames it over the state file.
 */
#include "desktop/window_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "support/diagnostic.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"

namespace desktop {

bool WindowStateSettings::tracks(std::string_view label) const {
  // The denylist wins over the filter; with no filter set, every label not on the denylist is
  // tracked.
  if (std::ranges::find(denylist, label) != denylist.end()) return false;
  return !filter || filter(label);
}

bool WindowStateSettings::restores_on_create(std::string_view label) const {
  return tracks(label) && std::ranges::find(skip_initial_state, label) == skip_initial_state.end();
}

namespace {

// Far more than any number of windows needs.
constexpr std::size_t max_file_bytes = 1024 * 1024;

std::optional<int> int_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return std::nullopt;
  // A value that is missing, not a number, or outside int range (such as 3000000000) yields
  // nothing.
  if (const auto* u = v->as_unsigned(); u && *u <= static_cast<std::uint64_t>(INT_MAX))
    return static_cast<int>(*u);
  if (const auto* s = v->as_signed(); s && *s >= INT_MIN) return static_cast<int>(*s);
  return std::nullopt;
}

Result<std::map<std::string, WindowGeometry, std::less<>>> parse(std::string_view text) {
  auto doc = json::read(text);
  if (!doc) return fail(doc.error());
  const json::Object* windows = doc->as_object();
  if (windows == nullptr) return fail("not a JSON object");
  std::map<std::string, WindowGeometry, std::less<>> out;
  for (const auto& [label, entry] : *windows) {
    // One entry that is not an object fails the whole file, while a missing or out-of-range
    // coordinate only leaves that property unset.
    if (!entry.is_object()) return fail("entry \"" + label + "\" is not an object");
    WindowGeometry g;
    auto x = int_member(entry, "x"), y = int_member(entry, "y");
    auto w = int_member(entry, "width"), h = int_member(entry, "height");
    if (x && y) g.position = Position{*x, *y};
    // x and y count only as a pair, and width and height only as a pair of positive values, so a
    // width of 0 drops the saved size.
    if (w && h && *w > 0 && *h > 0) g.size = Size{*w, *h};
    // A "maximized" member that is not a boolean leaves the default false.
    if (const json::Value* m = entry.find("maximized"); m && m->as_bool())
      g.maximized = *m->as_bool();
    out.emplace(label, g);
  }
  return out;
}

}  // namespace

WindowStateStore::WindowStateStore(WindowStateSettings settings) : settings_(std::move(settings)) {}

void WindowStateStore::load() {
  auto ignore = [&](const std::string& why) {
    support::diagnostic("window state: ignoring " + settings_.file + ": " + why);
  };
  // Like every read of the shell's own files: no link followed, nothing but
  // a regular file (a FIFO would stall the start), and a bounded size.
  int fd = ::open(settings_.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is the first run and stays silent; any other open error, including a symbolic
    // link refused by O_NOFOLLOW, is reported.
    if (errno != ENOENT) ignore(support::last_os_error());
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::string err = support::last_os_error();
    ::close(fd);
    return ignore(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ignore("not a regular file");
  }
  std::string text;
  char buffer[16384];
  // Reads to end of file, retries on EINTR, and stops as soon as the text passes max_file_bytes.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = support::last_os_error();
      ::close(fd);
      return ignore(err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > max_file_bytes) {
      ::close(fd);
      return ignore("larger than " + std::to_string(max_file_bytes) + " bytes");
    }
  }
  ::close(fd);
  auto parsed = parse(text);
  if (!parsed) return ignore(parsed.error());
  // Only the map update is locked, not the reading and parsing. A label from the file overwrites
  // any geometry already recorded for it.
  std::lock_guard lock(mutex_);
  for (auto& [label, g] : *parsed)
    if (settings_.tracks(label)) windows_.insert_or_assign(label, g);
}

std::optional<WindowGeometry> WindowStateStore::saved(std::string_view label) const {
  if (!settings_.tracks(label)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  WindowGeometry g = it->second;
  // The stored entry keeps every property; properties that are switched off are cleared only in
  // the returned copy.
  if (!settings_.position) g.position.reset();
  if (!settings_.size) g.size.reset();
  if (!settings_.maximized) g.maximized = false;
  return g;
}

void WindowStateStore::record(std::string_view label, const WindowGeometry& geometry) {
  if (!settings_.tracks(label)) return;
  std::lock_guard lock(mutex_);
  // A window's first record is stored whole, maximized or not.
  auto [it, inserted] = windows_.try_emplace(std::string(label), geometry);
  if (inserted) return;
  WindowGeometry& kept = it->second;
  kept.maximized = geometry.maximized;
  // While maximized only the flag changes, so the last normal position and size survive; a
  // normal-state record without a position or size keeps the old one.
  if (!geometry.maximized) {
    if (geometry.position) kept.position = geometry.position;
    if (geometry.size) kept.size = geometry.size;
  }
}

Status WindowStateStore::save() const {
  json::Object doc;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, g] : windows_) {
      json::Object entry;
      if (settings_.position && g.position) {
        entry.emplace("x", g.position->x);
        entry.emplace("y", g.position->y);
      }
      if (settings_.size && g.size) {
        entry.emplace("width", g.size->width);
        entry.emplace("height", g.size->height);
      }
      // A window with every property switched off is still written, as an empty object, which
      // parse reads back as an empty geometry.
      if (settings_.maximized) entry.emplace("maximized", g.maximized);
      doc.emplace(label, std::move(entry));
    }
  }
  std::string text = json::write(json::Value(std::move(doc)));
  std::string temp = settings_.file + ".tmp-" + std::to_string(::getpid());
  // The temporary name carries the process id, and O_EXCL makes the open fail if a file of that
  // name already exists.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot write " + temp + ": " + support::last_os_error());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = support::last_os_error();
      ::close(fd);
      ::unlink(temp.c_str());
      return fail("cannot write " + temp + ": " + err);
    }
    done += static_cast<std::size_t>(n);
  }
  int synced = ::fsync(fd);
  // fsync's errno is saved before close can overwrite it, and a sync error is reported ahead of a
  // close error.
  int sync_errno = errno;
  if (::close(fd) != 0 || synced != 0) {
    std::string err = support::os_error(synced != 0 ? sync_errno : errno);
    ::unlink(temp.c_str());
    return fail("cannot write " + temp + ": " + err);
  }
  // rename replaces the state file in one step, so a reader sees either the old content or the
  // new; on every failure path the temporary file is removed.
  if (::rename(temp.c_str(), settings_.file.c_str()) != 0) {
    std::string err = support::last_os_error();
    ::unlink(temp.c_str());
    return fail("cannot replace " + settings_.file + ": " + err);
  }
  return {};
}

}  // namespace desktop
