#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "update/handle.hpp"
#include "update/records.hpp"
#include "update/release.hpp"

namespace update {

// File-system handles held open for the life of a context. Nothing reads
// them; dropping the guard closes each handle exactly once.
struct Guard {
  Handle handle;
  std::optional<std::string> text;
  std::vector<std::pair<std::string, Handle>> named;
  std::vector<Handle> handles;
};

// An installation under update. Built once and then only read, so it is
// shared between threads by reference counting (std::shared_ptr<const
// Context>); the last holder's release closes the guards' handles.
struct Context {
  std::filesystem::path install_root;
  std::filesystem::path data_root;
  Trust trust;
  std::string bootstrap_hash;  // SHA-256 of the installed qor-agent.exe
  std::array<Guard, 2> guards;

  // A committed state tied to this installation: its data root, a verified
  // release, and a bootstrap the installed executable satisfies.
  Result<Release> binding(const Committed& committed) const;
};

}  // namespace update
