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
#include "../fixtures/update_seed.hpp"
#include "update/context.hpp"
#include "update/files.hpp"
#include "update/recovery/intent.hpp"
#include "update/recovery/seed.hpp"
#include "update/strict_json.hpp"

namespace {

namespace fs = std::filesystem;
using update::recovery::Baseline;
using update::recovery::RecoveryIntent;

const std::vector<fixtures::Release>& chain() {
  static const std::vector<fixtures::Release> releases = fixtures::release_chain();
  return releases;
}

// The distribution member a legacy descriptor carries for the previous-state
// checks; `size_offset` breaks the binding of its bytes.
json::Value legacy_distribution(std::size_t size_offset) {
  const std::string bytes = R"({"name":"qor-agent","version":"0.9.0"})";
  return json::Object{{"bytesBase64", json::Value(fixtures::b64(bytes))},
                      {"sha256", json::Value(fixtures::sha(bytes))},
                      {"size", json::Value(bytes.size() + size_offset)}};
}

// The chain's v2 as a target whose signed catalog publishes both legacy
// baselines, so that an installation made by either legacy installer may be
// its previous state. The additional installer's descriptor names a
// distribution whose bytes do not have the size it states.
const fixtures::Seed& legacy_target() {
  static const fixtures::Seed seed = [] {
    fixtures::SeedSpec spec;
    spec.release = chain()[1].spec;
    spec.primary = true;
    spec.additional = true;
    spec.edit_primary = [](json::Value& d) {
      fixtures::at(d, "distribution") = legacy_distribution(0);
    };
    spec.edit_additional = [](json::Value& d) {
      fixtures::at(d, "distribution") = legacy_distribution(1);
    };
    return fixtures::make_seed(spec);
  }();
  return seed;
}

// A baseline the legacy target's catalog publishes, as the seed reader
// gives it: the primary installer's (0) or the additional one's (1).
Baseline published_baseline(int which) {
  const fixtures::Seed& seed = legacy_target();
  const std::string additional(update::additional_legacy_installer_digest());
  const std::string& bytes = which == 0 ? seed.primary_bytes : seed.additional_bytes;
  return Baseline{
      which == 0 ? seed.primary_descriptor : seed.additional_descriptor, fixtures::reference(bytes),
      which == 0 ? "legacy-skills" : "legacy-skill-sets/" + additional, fixtures::b64(bytes)};
}

std::string message(const Status& st) { return st ? std::string() : st.error(); }
template <class T>
std::string message(const Result<T>& r) {
  return r ? std::string() : r.error();
}

// Which installation the journal belongs to.
enum class Kind {
  // v1 committed by the engine, moved to v2 by the installer.
  engine,
  // Moved to the legacy target, from an installation its catalog vouches
  // for as made by the primary legacy installer: `previous` is that
  // baseline and there was no committed.json before.
  legacy,
};

// v1 initialized, then the installer stopped right after it marked its
// journal committed.
struct Committed {
  fixtures::TempDir dir;
  fixtures::Installation inst{chain()[0], dir.path()};
  std::optional<fixtures::InstallerSimulator> sim;

  explicit Committed(Kind kind = Kind::engine) {
    if (auto st = inst.context()->initialize(); !st) throw std::runtime_error(st.error());
    if (kind == Kind::legacy) {
      sim.emplace(inst, legacy_target());
    } else {
      sim.emplace(inst, chain()[1]);
    }
    std::size_t k = 0;
    while (k < sim->steps() && sim->step_name(k) != "schema-2 journal, committed") ++k;
    sim->run(k + 1);
    if (kind == Kind::legacy) {
      RecoveryIntent r = journal();
      r.previous.content = published_baseline(0);
      r.metadata[0].bytes.reset();
      save(r);
    }
  }
  fs::path intent() const { return inst.install_root() / ".updates/installer.json"; }
  fs::path target_seed() const { return sim->work() / "target-seed"; }
  fs::path old_seed() const { return sim->work() / "old/update-seed"; }
  RecoveryIntent journal() const {
    return *update::recovery::decode_record<RecoveryIntent>(
        *update::strict_json(fixtures::read_file(intent()), 1 << 26));
  }
  void save(const RecoveryIntent& r) const {
    fixtures::write_file(intent(), update::recovery::encode_record(r));
  }
};

// Puts another seed's files into a seed folder that keeps its own identity
// (the folder itself stays; only what it holds changes).
void refill(const fs::path& folder, const std::function<void(const fs::path&)>& write) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  write(folder);
}

void write_release_seed(const fixtures::Release& release, const fs::path& folder) {
  fixtures::write_file(folder / "envelope.json", json::write(release.material.envelope));
  fixtures::write_file(folder / "app.json", release.material.app_bytes);
  fixtures::write_file(folder / "skills.json", release.material.seed_bytes);
}

using Edit = std::function<void(RecoveryIntent&)>;
using Arrange = std::function<void(const Committed&)>;

struct Case {
  std::string name;
  Edit edit;
  Arrange arrange;
  std::string expected;
  Kind kind = Kind::engine;
};

json::Value& at(json::Value& v, std::string_view key) { return *v.find(key); }

Baseline& legacy(RecoveryIntent& r) { return std::get<Baseline>(r.previous.content); }
update::Committed& committed(RecoveryIntent& r) {
  return std::get<update::Committed>(r.previous.content);
}

TEST(recovery_load, each_broken_proof_is_refused_with_its_text_and_the_journal_kept) {
  const std::string not_json = update::strict_json("{", 100).error();
  const std::vector<Case> cases = {
      {"schema 3", [](RecoveryIntent& r) { r.schema = 3; }, {}, "Unknown recovery intent"},
      {"unknown phase", [](RecoveryIntent& r) { r.phase = "done"; }, {}, "Unknown recovery intent"},
      {"receipt with another member",
       [](RecoveryIntent& r) { r.target.receipt.as_object()->emplace("txId", json::Value("x")); },
       {},
       "Recovery transaction identity mismatch"},
      {"installedAt as a double",
       [](RecoveryIntent& r) {
         at(r.target.receipt, "installedAt") = json::Value(static_cast<double>(r.at));
       },
       {},
       "Recovery transaction identity mismatch"},
      {"a leftover engine journal",
       {},
       [](const Committed& c) {
         fixtures::write_file(c.inst.install_root() / ".updates/journal.json", "{}");
       },
       "Two pending transactions require repair"},
      {"previous state of another data root",
       [](RecoveryIntent& r) {
         std::get<update::Committed>(r.previous.content).data_root = "/elsewhere";
       },
       {},
       "Old committed belongs to another data root"},
      // A legacy previous state is proven against the target's own catalog:
      // it must name the very baseline that catalog publishes for its
      // installer, with the descriptor's own bytes, and that descriptor's
      // distribution must hang together.
      {"legacy previous state that the target's catalog does not publish",
       [](RecoveryIntent& r) {
         r.previous.content = published_baseline(0);
         r.metadata[0].bytes.reset();
       },
       {},
       "Legacy baseline reference changed"},
      {"legacy previous state of an unpublished installer",
       [](RecoveryIntent& r) {
         at(legacy(r).descriptor, "installerSha256") = json::Value(fixtures::sha("other"));
       },
       {},
       "Unsupported published legacy installer",
       Kind::legacy},
      {"legacy previous state under another descriptor reference",
       [](RecoveryIntent& r) { at(legacy(r).reference, "size") = json::Value(1); },
       {},
       "Legacy baseline reference changed",
       Kind::legacy},
      {"legacy previous state with the additional installer's skills path",
       [](RecoveryIntent& r) {
         legacy(r).skills_path =
             "legacy-skill-sets/" + std::string(update::additional_legacy_installer_digest());
       },
       {},
       "Legacy baseline reference changed",
       Kind::legacy},
      {"legacy previous state whose bytes are not the published descriptor",
       [](RecoveryIntent& r) { legacy(r).raw_base64 = fixtures::b64("{}"); },
       {},
       "Descriptor size/hash mismatch",
       Kind::legacy},
      {"legacy previous state whose recorded descriptor differs from its bytes",
       [](RecoveryIntent& r) { at(legacy(r).descriptor, "files").as_array()->pop_back(); },
       {},
       "Legacy descriptor bytes mismatch",
       Kind::legacy},
      {"legacy previous state with a distribution of another size",
       [](RecoveryIntent& r) { r.previous.content = published_baseline(1); },
       {},
       "Old distribution binding mismatch",
       Kind::legacy},
      {"legacy previous state with a committed snapshot",
       [](RecoveryIntent& r) {
         r.metadata[0].bytes =
             fixtures::b64(update::to_json(chain()[0].committed(r.target.data_root, "app-seed")));
       },
       {},
       "Old committed snapshot mismatch",
       Kind::legacy},
      {"work directory replaced",
       [](RecoveryIntent& r) { r.work_identity = "1:2"; },
       {},
       "Recovery root identity changed"},
      {"data stage replaced",
       [](RecoveryIntent& r) { r.data_stage_identity = "1:2"; },
       {},
       "Recovery root identity changed"},
      // The staged target seed is read byte for byte and must stand for the
      // very state the journal names as its target.
      {"journal naming another signed release than its target seed",
       [](RecoveryIntent& r) {
         update::Committed other = chain()[2].committed(r.target.data_root, "app-seed");
         other.receipt = r.target.receipt;
         r.target = std::move(other);
       },
       {},
       "Recovery seed/target mismatch"},
      {"target seed of another signed release",
       {},
       [](const Committed& c) {
         refill(c.target_seed(), [](const fs::path& f) { write_release_seed(chain()[2], f); });
       },
       "Recovery seed/target mismatch"},
      {"target seed with a file it does not list",
       {},
       [](const Committed& c) { fixtures::write_file(c.target_seed() / "notes.txt", "x"); },
       "Unexpected update inventory entry"},
      {"legacy target seed without its descriptor",
       {},
       [](const Committed& c) { fs::remove(c.target_seed() / "legacy-baseline.json"); },
       "No such file or directory (os error 2)",
       Kind::legacy},
      {"watermark behind the target",
       {},
       [](const Committed& c) {
         fixtures::write_file(c.inst.install_root() / ".updates/highest.json",
                              R"({"digest":")" + chain()[0].digest() + R"(","sequence":1})");
       },
       "Recovery accepted watermark mismatch"},
      {"watermark at the target's sequence with another digest",
       {},
       [](const Committed& c) {
         fixtures::write_file(c.inst.install_root() / ".updates/highest.json",
                              R"({"digest":")" + chain()[0].digest() + R"(","sequence":2})");
       },
       "Recovery accepted watermark mismatch"},
      {"no watermark",
       {},
       [](const Committed& c) { fs::remove(c.inst.install_root() / ".updates/highest.json"); },
       "No such file or directory (os error 2)"},
      {"writer without pid",
       [](RecoveryIntent& r) { r.writer.pid = 0; },
       {},
       "Invalid recovery writer"},
      {"roots out of order",
       [](RecoveryIntent& r) { std::swap(r.roots[0], r.roots[1]); },
       {},
       "Invalid recovery write set"},
      {"a fifth root",
       [](RecoveryIntent& r) { r.roots.push_back(r.roots[0]); },
       {},
       "Invalid recovery write set"},
      {"old seed kept without its identity",
       [](RecoveryIntent& r) { r.roots[3].backup.reset(); },
       {},
       "Missing old seed identity"},
      {"old seed found nowhere",
       [](RecoveryIntent& r) { r.roots[3].backup = "1:2"; },
       {},
       "Historical seed identity changed"},
      // No baseline proof that the target seed, the previous committed
      // state or the old seed carries may be missing from the target.
      {"target dropping a proof of its own target seed",
       [](RecoveryIntent& r) { r.target.legacy_provenance.clear(); },
       {},
       "Recovery target lost authenticated historical baseline provenance",
       Kind::legacy},
      {"target dropping a proof of the previous committed state",
       [](RecoveryIntent& r) {
         committed(r).legacy_provenance.push_back(fixtures::Material{}.primary_proof());
         r.metadata[0].bytes = fixtures::b64(update::to_json(committed(r)));
       },
       {},
       "Recovery target lost authenticated historical baseline provenance"},
      {"target dropping a proof of the old seed",
       {},
       [](const Committed& c) {
         refill(c.old_seed(), [](const fs::path& f) { legacy_target().write(f); });
       },
       "Recovery target lost authenticated historical baseline provenance"},
      {"metadata out of order",
       [](RecoveryIntent& r) { std::swap(r.metadata[0], r.metadata[1]); },
       {},
       "Invalid metadata write set"},
      {"a snapshot that is not JSON",
       [](RecoveryIntent& r) { r.metadata[1].bytes = fixtures::b64("{"); },
       {},
       not_json},
      {"previous committed without its snapshot",
       [](RecoveryIntent& r) { r.metadata[0].bytes.reset(); },
       {},
       "Old committed snapshot mismatch"},
      {"no previous state with a committed snapshot",
       [](RecoveryIntent& r) { r.previous.content = std::monostate{}; },
       {},
       "Old committed snapshot mismatch"},
      {"the projection published",
       [](RecoveryIntent& r) { r.publications[0].path = "skill-store/active.json"; },
       {},
       "Invalid publication frontier"},
      {"a publication beside the store",
       [](RecoveryIntent& r) { r.publications[0].path = "skill-store2"; },
       {},
       "Invalid publication frontier"},
      {"a publication twice",
       [](RecoveryIntent& r) { r.publications.push_back(r.publications[0]); },
       {},
       "Invalid publication frontier"},
      {"a package missing a signed file",
       [](RecoveryIntent& r) { r.publications[0].files.as_array()->pop_back(); },
       {},
       "Publication frontier is not a complete signed subset"},
      {"a file publication naming another file",
       [](RecoveryIntent& r) {
         at(r.publications.back().files.as_array()->front(), "path") = json::Value("x.json");
       },
       {},
       "Invalid publication file path"},
      {"unsigned content",
       [](RecoveryIntent& r) {
         at(r.publications[0].files.as_array()->front(), "sha256") =
             json::Value(std::string(64, 'a'));
       },
       {},
       "Publication content is not signed"},
      {"one publication inside another",
       [](RecoveryIntent& r) {
         update::recovery::Publication outer = r.publications[0];
         const std::string rev = outer.path.substr(outer.path.rfind('/') + 1);
         outer.path = outer.path.substr(0, outer.path.rfind('/'));
         for (json::Value& e : *outer.files.as_array())
           at(e, "path") = json::Value(rev + "/" + *at(e, "path").as_string());
         r.publications.push_back(outer);
       },
       {},
       "Overlapping publication frontier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Committed fixture(c.kind);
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

// The baselines the legacy target publishes are the ones its staged seed
// holds, and a journal whose previous state is either passes.
TEST(recovery_load, a_legacy_previous_state_the_target_publishes_passes) {
  Committed fixture(Kind::legacy);
  auto seed = update::recovery::seed_inputs(fixture.target_seed(), fixture.inst.data_root(),
                                            fixture.inst.context()->trust);
  ASSERT_TRUE(seed) << seed.error();
  ASSERT_EQ(seed->baselines.size(), 2u);
  EXPECT_EQ(seed->baselines[0], published_baseline(0));
  EXPECT_EQ(seed->baselines[1], published_baseline(1));
  auto loaded = fixture.inst.context()->recovery_load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->previous.content, decltype(loaded->previous.content)(published_baseline(0)));
  EXPECT_EQ(loaded->target.legacy_provenance.size(), 2u);
}

// A target may carry more baseline proofs than its sources; it may only not
// carry fewer.
TEST(recovery_load, a_target_with_additional_proofs_passes) {
  Committed fixture;
  RecoveryIntent r = fixture.journal();
  r.target.legacy_provenance.push_back(fixtures::Material{}.primary_proof());
  fixture.save(r);
  EXPECT_EQ(message(fixture.inst.context()->recovery_load()), "");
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
    EXPECT_EQ(update::to_value(*fixture.inst.context()->current()),
              update::to_value(fixture.sim->target()));
  }
}

}  // namespace
