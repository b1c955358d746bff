#pragma once

// The path walk of installer recovery: from the root (or the working
// directory), or from a held directory, one component at a time, never
// following a link. Everything after the walk happens relative to the
// handle it reached, so a directory swapped for a link or replaced after
// the walk cannot redirect what follows.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "update/handle.hpp"

namespace update::recovery::walk {

constexpr const char* linked = "Linked update path";

// The components a walk opens one at a time: empty and "." names are dropped.
std::vector<std::string> components(std::string_view path);

// The open failure of `name` in `dir` in the engine's words: a link where a
// directory was asked for is the link refusal, anything else the system's
// text for `err`.
std::string open_failure(int dir, const std::string& name, int err);

// Where the last component of `path` lives: its parent, open, and the name.
// `name` is empty when the path names the walk's start itself.
struct Place {
  Handle dir;
  std::string name;
};
Result<Place> to_parent(const std::filesystem::path& path);

// One directory below `dir`; `missing` is set, with no handle, when the
// entry does not exist.
Result<Handle> down(int dir, const std::string& name, bool& missing);

}  // namespace update::recovery::walk
