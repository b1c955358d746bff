// The proofs a recovery journal must pass before recovery acts on it: a
// journal the simulated installer wrote at its commit point passes, and each
// case below breaks exactly one proof, is refused with its text and leaves
// the journal byte for byte in place.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "../fixtures/installation.hpp"
#include "../fixtures/installer_simulator.hpp"
#include "../fixtures/temp_dir.hpp"
#include "update/context.hpp"
#include "update/files.hpp"
#include "update/recovery/intent.hpp"
#include "update/strict_json.hpp"

namespace {

namespace fs = std::filesystem;
using update::recovery::RecoveryIntent;

const std::vector<fixtures::Release>& chain() {
  static const std::vector<fixtures::Release> releases = fixtures::release_chain();
  return releases;
}

std::string message(const Status& st) { return st ? std::string() : st.error(); }
template <class T>
std::string message(const Result<T>& r) {
  return r ? std::string() : r.error();
}

// v1 initialized, then the installer stopped right after it marked its
// journal committed.
struct Committed {
  fixtures::TempDir dir;
  fixtures::Installation inst{chain()[0], dir.path()};
  std::optional<fixtures::InstallerSimulator> sim;

  Committed() {
    if (auto st = inst.context()->initialize(); !st) throw std::runtime_error(st.error());
    sim.emplace(inst, chain()[1]);
    std::size_t k = 0;
    while (k < sim->steps() && sim->step_name(k) != "schema-2 journal, committed") ++k;
    sim->run(k + 1);
  }
  fs::path intent() const { return inst.install_root() / ".updates/installer.json"; }
  RecoveryIntent journal() const {
    return *update::recovery::decode_record<RecoveryIntent>(*update::strict_json(fixtures::read_file(intent()), 1 << 26));
  }
  void save(const RecoveryIntent& r) const { fixtures::write_file(intent(), update::recovery::encode_record(r)); }
};

using Edit = std::function<void(RecoveryIntent&)>;
using Arrange = std::function<void(const Committed&)>;

struct Case {
  std::string name;
  Edit edit;
  Arrange arrange;
  std::string expected;
};

json::Value& at(json::Value& v, std::string_view key) { return *v.find(key); }

TEST(recovery_load, each_broken_proof_is_refused_with_its_text_and_the_journal_kept) {
  const std::string not_json = update::strict_json("{", 100).error();
  const std::vector<Case> cases = {
      {"schema 3", [](RecoveryIntent& r) { r.schema = 3; }, {}, "Unknown recovery intent"},
      {"unknown phase", [](RecoveryIntent& r) { r.phase = "done"; }, {}, "Unknown recovery intent"},
      {"receipt with another member",
       [](RecoveryIntent& r) { r.target.receipt.as_object()->emplace("txId", json::Value("x")); }, {},
       "Recovery transaction identity mismatch"},
      {"installedAt as a double",
       [](RecoveryIntent& r) { at(r.target.receipt, "installedAt") = json::Value(static_cast<double>(r.at)); }, {},
       "Recovery transaction identity mismatch"},
      {"a leftover engine journal", {},
       [](const Committed& c) { fixtures::write_file(c.inst.install_root() / ".updates/journal.json", "{}"); },
       "Two pending transactions require repair"},
      {"previous state of another data root",
       [](RecoveryIntent& r) { std::get<update::Committed>(r.previous.content).data_root = "/elsewhere"; }, {},
       "Old committed belongs to another data root"},
      {"work directory replaced", [](RecoveryIntent& r) { r.work_identity = "1:2"; }, {},
       "Recovery root identity changed"},
      {"data stage replaced", [](RecoveryIntent& r) { r.data_stage_identity = "1:2"; }, {},
       "Recovery root identity changed"},
      {"watermark behind the target", {},
       [](const Committed& c) {
         fixtures::write_file(c.inst.install_root() / ".updates/highest.json",
                              R"({"digest":")" + chain()[0].digest() + R"(","sequence":1})");
       },
       "Recovery accepted watermark mismatch"},
      {"watermark at the target's sequence with another digest", {},
       [](const Committed& c) {
         fixtures::write_file(c.inst.install_root() / ".updates/highest.json",
                              R"({"digest":")" + chain()[0].digest() + R"(","sequence":2})");
       },
       "Recovery accepted watermark mismatch"},
      {"no watermark", {},
       [](const Committed& c) { fs::remove(c.inst.install_root() / ".updates/highest.json"); },
       "No such file or directory (os error 2)"},
      {"writer without pid", [](RecoveryIntent& r) { r.writer.pid = 0; }, {}, "Invalid recovery writer"},
      {"roots out of order", [](RecoveryIntent& r) { std::swap(r.roots[0], r.roots[1]); }, {},
       "Invalid recovery write set"},
      {"a fifth root", [](RecoveryIntent& r) { r.roots.push_back(r.roots[0]); }, {}, "Invalid recovery write set"},
      {"old seed kept without its identity", [](RecoveryIntent& r) { r.roots[3].backup.reset(); }, {},
       "Missing old seed identity"},
      {"old seed found nowhere", [](RecoveryIntent& r) { r.roots[3].backup = "1:2"; }, {},
       "Historical seed identity changed"},
      {"metadata out of order", [](RecoveryIntent& r) { std::swap(r.metadata[0], r.metadata[1]); }, {},
       "Invalid metadata write set"},
      {"a snapshot that is not JSON", [](RecoveryIntent& r) { r.metadata[1].bytes = fixtures::b64("{"); }, {},
       not_json},
      {"previous committed without its snapshot", [](RecoveryIntent& r) { r.metadata[0].bytes.reset(); }, {},
       "Old committed snapshot mismatch"},
      {"no previous state with a committed snapshot", [](RecoveryIntent& r) { r.previous.content = std::monostate{}; },
       {}, "Old committed snapshot mismatch"},
      {"the projection published", [](RecoveryIntent& r) { r.publications[0].path = "skill-store/active.json"; }, {},
       "Invalid publication frontier"},
      {"a publication beside the store", [](RecoveryIntent& r) { r.publications[0].path = "skill-store2"; }, {},
       "Invalid publication frontier"},
      {"a publication twice", [](RecoveryIntent& r) { r.publications.push_back(r.publications[0]); }, {},
       "Invalid publication frontier"},
      {"a package missing a signed file",
       [](RecoveryIntent& r) { r.publications[0].files.as_array()->pop_back(); }, {},
       "Publication frontier is not a complete signed subset"},
      {"a file publication naming another file",
       [](RecoveryIntent& r) { at(r.publications.back().files.as_array()->front(), "path") = json::Value("x.json"); },
       {}, "Invalid publication file path"},
      {"unsigned content",
       [](RecoveryIntent& r) {
         at(r.publications[0].files.as_array()->front(), "sha256") = json::Value(std::string(64, 'a'));
       },
       {}, "Publication content is not signed"},
      {"one publication inside another",
       [](RecoveryIntent& r) {
         update::recovery::Publication outer = r.publications[0];
         const std::string rev = outer.path.substr(outer.path.rfind('/') + 1);
         outer.path = outer.path.substr(0, outer.path.rfind('/'));
         for (json::Value& e : *outer.files.as_array()) at(e, "path") = json::Value(rev + "/" + *at(e, "path").as_string());
         r.publications.push_back(outer);
       },
       {}, "Overlapping publication frontier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Committed fixture;
    ASSERT_EQ(message(fixture.inst.context()->recovery_load()), "");
    if (c.edit) {
      RecoveryIntent r = fixture.journal();
      c.edit(r);
      fixture.save(r);
    }
    if (c.arrange) c.arrange(fixture);
    const std::string before = fixtures::read_file(fixture.intent());
    EXPECT_EQ(message(fixture.inst.context()->recovery_load()), c.expected);
    // The driver tells the two record kinds apart by schema before reading.
    EXPECT_EQ(message(fixture.inst.context()->installer_recover()),
              c.name == "schema 3" ? "Unknown installer intent; repair required" : c.expected);
    EXPECT_EQ(fixtures::read_file(fixture.intent()), before);
  }
}

// The phase decides nothing: a journal in any phase whose target is
// committed is finished.
TEST(recovery_load, restoring_and_restored_pass_like_committed) {
  for (const char* phase : {"committed", "restoring", "restored"}) {
    SCOPED_TRACE(phase);
    Committed fixture;
    RecoveryIntent r = fixture.journal();
    r.phase = phase;
    fixture.save(r);
    auto loaded = fixture.inst.context()->recovery_load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->phase, phase);
    EXPECT_EQ(message(fixture.inst.context()->initialize()), "");
    EXPECT_FALSE(fs::exists(fixture.intent()));
    EXPECT_EQ(update::to_value(*fixture.inst.context()->current()), update::to_value(fixture.sim->target()));
  }
}

}  // namespace
