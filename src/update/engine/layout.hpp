#pragma once

// Where the engine keeps its state under the install and data roots.

#include <filesystem>

// `.updates/` under the install root and the skill store under the data root.
namespace update::layout {

inline std::filesystem::path updates(const std::filesystem::path& install) {
  return install / ".updates";
}
inline std::filesystem::path next(const std::filesystem::path& install) {
  return updates(install) / "next";
}
inline std::filesystem::path committed(const std::filesystem::path& install) {
  return updates(install) / "committed.json";
}
inline std::filesystem::path journal(const std::filesystem::path& install) {
  return updates(install) / "journal.json";
}
inline std::filesystem::path highest(const std::filesystem::path& install) {
  return updates(install) / "highest.json";
}
inline std::filesystem::path last_attempt(const std::filesystem::path& install) {
  return updates(install) / "last-attempt.json";
}
inline std::filesystem::path skill_store(const std::filesystem::path& data) {
  return data / "skill-store";
}
// Where every seed publication takes its skills from.
inline std::filesystem::path seed_skills(const std::filesystem::path& install) {
  return install / "resources" / "python" / "Lib" / "site-packages" / "tarvenik" / "skills";
}

}  // namespace update::layout
