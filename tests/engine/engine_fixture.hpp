#pragma once

// What the engine tests share: the signed release chain (made once per test
// program), transaction ids, and an installation seeded from v1 with the
// user's saved dialogs in its data root.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../fixtures/installation.hpp"
#include "update/context.hpp"

namespace engine_test {

inline const std::string tx2 = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string tx3 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

inline const std::vector<fixtures::Release>& chain() {
  static const std::vector<fixtures::Release> releases = fixtures::release_chain();
  return releases;
}
inline const fixtures::Release& v1() { return chain()[0]; }
inline const fixtures::Release& v2() { return chain()[1]; }
inline const fixtures::Release& v3() { return chain()[2]; }

// The message of a status, "" for success, so a failure shows its text.
inline std::string message(const Status& st) { return st ? std::string() : st.error(); }

inline update::Context::HealthProbe healthy() {
  return [](const std::filesystem::path&, const std::filesystem::path&,
            const json::Value&) -> Status { return {}; };
}

// v1 as its installer left it, with a finished saved dialog pinned to v1's
// seed skills and a file of the user's beside it.
inline void add_saved_dialogs(const fixtures::Installation& inst) {
  fixtures::write_file(inst.data_root() / "conversations.json",
                       R"({"version":2,"conversations":[{"id":"c1","skillSetId":")" +
                           fixtures::skill_set_id(v1().seed_doc()) +
                           R"(","build":{"finished":true}}]})");
  fixtures::write_file(inst.data_root() / "dialogs/c1.json", R"({"messages":["hello"]})");
}

}  // namespace engine_test
