/*
 * Checks how a staged seed folder becomes recovery inputs: seed_inputs reads a folder written from
 * a fixture seed, verifies it under a trust, and returns the target committed state together with
 * the legacy baselines and provenance proofs the signed catalog publishes. The suite's seeds are
 * signed once through function-local statics. Each test then writes a fresh copy into its own
 * TempDir, so a change made by one row never reaches another. Further tests cover the store
 * entries derived from a skills document, the merging of provenance lists, and the three equality
 * predicates on committed states.
 */
#include "update/recovery/seed.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "../fixtures/update_seed.hpp"
#include "update/files.hpp"
#include "update/provenance.hpp"
#include "update/validate.hpp"

namespace {

namespace fs = std::filesystem;
using namespace fixtures;
using update::recovery::seed_inputs;

// Digest of the additional legacy installer; it builds that installer's expected skills path and
// provenance reference below.
const std::string additional(update::additional_legacy_installer_digest());

// One seed of each kind, signed once for the whole suite.
const Seed& current_seed() {
  // A default spec has no legacy descriptors and no repair files, so its inputs carry no baselines
  // and no proofs.
  static const Seed seed = make_seed(SeedSpec{});
  return seed;
}
const Seed& old_seed() {
  static const Seed seed = [] {
    // Both legacy descriptors and two repair files, one of them empty, so each kind of seed file
    // is present for the tamper rows.
    SeedSpec s;
    s.primary = true;
    s.additional = true;
    s.repair = {{"resources/app/server.js", "console.log('repaired')"}, {"empty.txt", ""}};
    return make_seed(s);
  }();
  return seed;
}

TEST(SeedInputs, CurrentSeedStandsForItsInstallerState) {
  TempDir tmp;
  current_seed().write(tmp / "seed");
  auto inputs = seed_inputs(tmp / "seed", tmp / "data", current_seed().release.material.trust);
  ASSERT_TRUE(inputs) << inputs.error();
  // What the release itself says its seed state is, with the installer's
  // receipt.
  update::Committed expected =
      current_seed().release.committed((tmp / "data").string(), "app-seed");
  // The expected receipt is exactly this one-member object; the comparison test below treats a
  // receipt with more members as another state.
  expected.receipt = json::Object{{"type", json::Value("installer")}};
  EXPECT_EQ(inputs->target, expected);
  // The target records the same skills bytes as its seed skills.
  EXPECT_EQ(inputs->target.seed_skills_base64, inputs->target.skills_base64);
  EXPECT_TRUE(inputs->baselines.empty());
  EXPECT_TRUE(inputs->target.legacy_provenance.empty());
}

TEST(SeedInputs, OldSeedVouchesForItsHistoricalBaselines) {
  TempDir tmp;
  const Seed& seed = old_seed();
  seed.write(tmp / "seed");
  auto inputs = seed_inputs(tmp / "seed", tmp / "data", seed.release.material.trust);
  ASSERT_TRUE(inputs) << inputs.error();
  // Baselines follow the catalog: the primary installer's first, then the additional one's.
  ASSERT_EQ(inputs->baselines.size(), 2u);
  const auto& primary = inputs->baselines[0];
  EXPECT_EQ(primary.descriptor, seed.primary_descriptor);
  EXPECT_EQ(primary.reference, reference(seed.primary_bytes));
  EXPECT_EQ(primary.skills_path, "legacy-skills");
  EXPECT_EQ(primary.raw_base64, b64(seed.primary_bytes));
  const auto& second = inputs->baselines[1];
  EXPECT_EQ(second.descriptor, seed.additional_descriptor);
  EXPECT_EQ(second.skills_path, "legacy-skill-sets/" + additional);
  ASSERT_EQ(inputs->target.legacy_provenance.size(), 2u);
  // The primary proof names the catalog member legacyBaseline and carries the descriptor's raw
  // bytes. The additional proof is keyed by its installer digest under legacyBaselines.
  EXPECT_EQ(inputs->target.legacy_provenance[0],
            (update::LegacyProvenance{seed.release.material.envelope, "legacyBaseline",
                                      b64(seed.primary_bytes)}));
  EXPECT_EQ(inputs->target.legacy_provenance[1].reference, "legacyBaselines/" + additional);
  // The proofs stand on their own, as a later reader checks them.
  auto proved = update::recovery::validate_provenance(inputs->target.legacy_provenance,
                                                      seed.release.material.trust);
  ASSERT_TRUE(proved) << proved.error();
  EXPECT_EQ(proved->size(), 2u);
}

// Each way a seed can differ from what its signature covers, on a real
// seed folder changed after it was written.
TEST(SeedInputs, RefusesEverySeedThatIsNotExactlySigned) {
  const Seed& seed = old_seed();
  // A file inside the signed legacy skills tree, used by the byte-tamper and link rows.
  const std::string legacy_file = "legacy-skills/legacy-writer/SKILL.md";
  update::Trust other_key = seed.release.material.trust;
  other_key.public_key = generate_key().public_base64();
  // One way to alter a written seed, with the refusal it must produce and whether the trust
  // carries a freshly generated public key.
  struct Row {
    const char* name;
    std::function<void(const fs::path& dir)> change;
    std::string message;  // "*": the release verifier's own refusal; {seed}: the folder
    bool other_key = false;
  };
  const std::vector<Row> rows{
      {"tampered byte in a legacy skill file",
       [&](const fs::path& d) { write_file(d / legacy_file, "# Legacz\n"); },
       "Update hash mismatch: {seed}/" + legacy_file},
      {"missing repair file", [](const fs::path& d) { fs::remove(d / "repair-files/empty.txt"); },
       "Incomplete update inventory"},
      {"extra file", [](const fs::path& d) { write_file(d / "legacy-skills/notes.txt", "x"); },
       "Unexpected update inventory entry"},
      {"extra folder", [](const fs::path& d) { fs::create_directories(d / "spare"); },
       "Unexpected update directory"},
      {"link in place of a file",
       [&](const fs::path& d) {
         // The file is moved out of the seed folder and the symlink points at it, so the bytes
         // stay reachable and only the link itself is refused.
         fs::rename(d / legacy_file, d / "../moved.md");
         fs::create_symlink(d / "../moved.md", d / legacy_file);
       },
       "Linked update path"},
      {"tampered byte in app.json",
       [&](const fs::path& d) {
         std::string app = read_file(d / "app.json");
         // Flipping the lowest bit of the middle byte changes content but not length, so only the
         // release verifier's checks can catch it.
         app[app.size() / 2] ^= 1;
         write_file(d / "app.json", app);
       },
       "*"},
      {"descriptor changed",
       [&](const fs::path& d) { write_file(d / "legacy-baseline.json", seed.additional_bytes); },
       "*"},
      {"envelope with a trailing newline",
       [&](const fs::path& d) { write_file(d / "envelope.json", seed.envelope_bytes() + "\n"); },
       "Installer envelope must use canonical bytes"},
      {"envelope with its members reordered",
       [&](const fs::path& d) {
         // Rebuilds the envelope with its members in reverse order: the values are the same, but
         // the bytes are not the canonical ones.
         const json::Object& o = *seed.release.material.envelope.as_object();
         std::string text = "{";
         for (auto it = o.rbegin(); it != o.rend(); ++it) {
           // A comma goes before every member but the first; the text is longer than the opening
           // brace only once a member has been written.
           if (text.size() > 1) text += ",";
           text += "\"" + it->first + "\":" + json::write(it->second);
         }
         write_file(d / "envelope.json", text + "}");
       },
       "Installer envelope must use canonical bytes"},
      {"missing skills.json", [](const fs::path& d) { fs::remove(d / "skills.json"); },
       "No such file or directory (os error 2)"},
      {"signed by another key", [](const fs::path&) {}, "*", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    // Every row starts from a fresh folder of the same signed seed.
    seed.write(tmp / "seed");
    row.change(tmp / "seed");
    // The row signed by another key changes nothing on disk; only the public key in the trust
    // differs.
    update::Trust trust = row.other_key ? other_key : seed.release.material.trust;
    auto inputs = seed_inputs(tmp / "seed", tmp / "data", trust);
    ASSERT_FALSE(inputs);
    if (row.message != "*") {
      std::string message = row.message;
      // Replaces the six-character {seed} placeholder with this row's folder, since hash errors
      // name the full file path.
      if (auto at = message.find("{seed}"); at != std::string::npos)
        message.replace(at, 6, (tmp / "seed").string());
      EXPECT_EQ(inputs.error(), message);
    }
  }
}

TEST(SeedInputs, RefusesWhatTheCatalogPublishesWrongly) {
  struct Row {
    const char* name;
    std::function<void(SeedSpec&)> spec;
    std::function<void(const Seed&, const fs::path&)> after;  // on the written folder
    std::string message;
  };
  const std::string primary(update::primary_legacy_installer_digest());
  // Wraps a catalog edit as a spec edit, so rows that only change the signed catalog share one
  // form.
  auto edit = [](std::function<void(json::Value&)> f) {
    return [f](SeedSpec& s) { s.release.edit_catalog = f; };
  };
  const std::vector<Row> rows{
      {"additional baselines not an object",
       edit([](json::Value& c) { at(c, "legacyBaselines") = json::Value(json::Array{}); }),
       {},
       "Invalid additional legacy baselines"},
      {"additional baseline of another installer",
       edit([&](json::Value& c) {
         // The catalog lists an additional baseline keyed by the primary installer's digest, which
         // is not accepted as an additional installer.
         at(c, "legacyBaselines") = json::Object{{primary, reference("x")}};
       }),
       {},
       "Unsupported additional published legacy installer"},
      {"empty additional baselines add none",
       edit([](json::Value& c) { at(c, "legacyBaselines") = json::Object{}; }),
       {},
       ""},
      {"descriptor of another installer",
       [](SeedSpec& s) {
         s.primary = true;
         s.edit_primary = [](json::Value& d) {
           at(d, "installerSha256") = json::Value(additional);
         };
       },
       {},
       "Unsupported published legacy installer"},
      {"descriptor of another schema",
       [](SeedSpec& s) {
         s.additional = true;
         // Schema 2 on the additional descriptor is refused with the same text as a wrong
         // installer digest.
         s.edit_additional = [](json::Value& d) { at(d, "schema") = json::Value(2); };
       },
       {},
       "Unsupported published legacy installer"},
      {"bootstrap under another name",
       [](SeedSpec& s) {
         s.primary = true;
         s.edit_primary = [](json::Value& d) {
           at(d, "bootstrap") = file_entry("setup.exe", "old bootstrap");
         };
       },
       {},
       "Invalid legacy bootstrap path"},
      {"repair files of another schema",
       [](SeedSpec& s) {
         s.repair = {{"a.txt", "a"}};
         s.edit_repair = [](json::Value& d) { at(d, "schema") = json::Value(2); };
       },
       {},
       "Unsupported repair files schema"},
      {"primary baseline member null",
       edit([](json::Value& c) { at(c, "legacyBaseline") = json::Value(); }),
       [](const Seed& seed, const fs::path& d) {
         // The catalog names no primary baseline, yet the folder still holds a descriptor. The
         // expected text is whatever update::descriptor returns for those bytes against a null
         // reference.
         write_file(d / "legacy-baseline.json", seed.primary_bytes);
       },
       update::descriptor(current_seed().primary_bytes, json::Value()).error()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SeedSpec spec;
    row.spec(spec);
    // Each row signs its own seed, since its catalog or descriptors differ from the shared ones.
    Seed seed = make_seed(spec);
    TempDir tmp;
    seed.write(tmp / "seed");
    if (row.after) row.after(seed, tmp / "seed");
    auto inputs = seed_inputs(tmp / "seed", tmp / "data", seed.release.material.trust);
    // An empty message marks a row that must pass.
    if (row.message.empty()) {
      EXPECT_TRUE(inputs) << inputs.error();
    } else {
      ASSERT_FALSE(inputs);
      if (row.message != "*") {
        EXPECT_EQ(inputs.error(), row.message);
      }
    }
  }
}

TEST(SeedInputs, RefusesANonUnicodeDataRoot) {
  TempDir tmp;
  current_seed().write(tmp / "seed");
  // A lone 0xff byte is not valid UTF-8, so this data root cannot be represented as Unicode.
  auto inputs = seed_inputs(tmp / "seed", tmp / "data\xff", current_seed().release.material.trust);
  ASSERT_FALSE(inputs);
  EXPECT_EQ(inputs.error(), "Non-Unicode data root");
}

TEST(SeedEntries, StoreFilesAndRawEntries) {
  const Seed& seed = current_seed();
  const json::Value& doc = seed.release.skills_doc();
  // Derives store entries from the current seed's skills document.
  auto entries = update::recovery::store_files(doc);
  ASSERT_TRUE(entries) << entries.error();
  const json::Value& writer = (*doc.find("skills")->as_array())[0];
  std::string revision = *writer.find("revision")->as_string();
  // There are two entries: the single skill file under its revision folder, then the skill set
  // document itself as a raw entry.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(*(*entries)[0].find("path"),
            json::Value("skill-store/packages/writer/" + revision + "/SKILL.md"));
  EXPECT_EQ(*(*entries)[0].find("sha256"), json::Value(sha("# Writer\n")));
  EXPECT_EQ((*entries)[1],
            update::recovery::raw_entry("skill-store/sets/" + skill_set_id(doc) + ".json",
                                        json::write(doc)));
  // For empty content, the expected raw entry records size 0 beside objectSize 1, with both hashes
  // taken over the empty bytes.
  EXPECT_EQ(update::recovery::raw_entry("empty.txt", ""),
            *json::read(R"({"objectSha256":")" + sha("") +
                        R"(","objectSize":1,"path":"empty.txt","sha256":")" + sha("") +
                        R"(","size":0})"));
  // An object without a skills member is refused.
  EXPECT_FALSE(update::recovery::store_files(json::Value(json::Object{})));
}

// Three proofs of the primary baseline's exact bytes, told apart by their
// catalogs' notes, and one of the additional baseline.
TEST(MergeProvenance, OneProofPerBaselineFirstSeenOrderedByDigest) {
  Material m;
  json::Value primary_descriptor = Material::legacy_descriptor(
      update::primary_legacy_installer_digest(), Material::legacy_skills());
  // Proofs of the same descriptor bytes that differ only in their catalog's notes member, so they
  // count as one baseline.
  auto primary_with = [&](const char* notes) {
    return m.proof(primary_descriptor, "legacyBaseline",
                   [&](json::Value& c) { at(c, "notes") = json::Value(notes); });
  };
  auto p1 = primary_with("first");
  auto p3 = primary_with("third");
  auto a = m.additional_proof();
  // Output order is by digest, so the expected order is computed rather than written out.
  std::string primary_digest = sha(json::write(primary_descriptor));
  std::string additional_digest = sha(unb64(a.baseline_base64));

  // p1 and p3 prove one baseline; the first list's p1 is kept over the third list's p3.
  auto merged = update::recovery::merge_provenance({p1}, {a}, {p3}, m.trust);
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->size(), 2u);
  std::vector<update::LegacyProvenance> expected =
      primary_digest < additional_digest ? std::vector{p1, a} : std::vector{a, p1};
  EXPECT_EQ(*merged, expected) << "the proof of the first list is kept; order is by digest";
  // With p3 in the first list, p3 is the one kept.
  EXPECT_EQ(update::recovery::merge_provenance({p3}, {}, {p1}, m.trust).value(), std::vector{p3});
  EXPECT_EQ(update::recovery::merge_provenance({}, {}, {}, m.trust).value(),
            std::vector<update::LegacyProvenance>{});

  // Each list must stand on its own: two proofs of one baseline in a single
  // list, or one that its catalog does not vouch for, refuse the merge.
  auto duplicate = update::recovery::merge_provenance({p1, p3}, {}, {}, m.trust);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "Duplicate historical baseline proof");
  // Puts the additional baseline's bytes under the primary's catalog, which does not vouch for
  // them; the merge refuses with validate_provenance's own text.
  auto forged = p1;
  forged.baseline_base64 = a.baseline_base64;
  auto refused = update::recovery::merge_provenance({}, {}, {forged}, m.trust);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), update::recovery::validate_provenance({forged}, m.trust).error());
}

TEST(CommittedComparisons, SeedStatesCompareByWhatTheyInstall) {
  const Seed& seed = old_seed();
  TempDir tmp;
  seed.write(tmp / "seed");
  // The base is the old seed's target, which carries two legacy proofs, so clearing them in the
  // 'no proofs' row is a real change.
  const update::Committed base =
      seed_inputs(tmp / "seed", "/data", seed.release.material.trust).value().target;
  auto with = [&](std::function<void(update::Committed&)> f) {
    update::Committed c = base;
    f(c);
    return c;
  };
  struct Row {
    const char* name;
    update::Committed other;
    // Expected results of same_state, same_seed_state and same_recovery_seed. In every row a true
    // for an earlier predicate comes with true for the later ones.
    bool state, seed_state, recovery_seed;
  };
  const std::vector<Row> rows{
      {"identical", base, true, true, true},
      {"no proofs", with([](auto& c) { c.legacy_provenance.clear(); }), false, true, true},
      {"receipt with more members",
       with([](auto& c) { (*c.receipt.as_object())["installedAt"] = json::Value(5); }), false,
       false, true},
      {"receipt of an update", with([](auto& c) {
         c.receipt = json::Object{{"type", json::Value("update")}};
       }),
       false, false, false},
      {"origin update", with([](auto& c) { c.origin = "update"; }), false, false, false},
      {"other data root", with([](auto& c) { c.data_root = "/elsewhere"; }), false, false, false},
      {"object members in another order",
       with([](auto& c) { c.envelope = *json::read(json::write(c.envelope)); }), true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(update::recovery::same_state(base, row.other), row.state);
    EXPECT_EQ(update::recovery::same_seed_state(base, row.other), row.seed_state);
    EXPECT_EQ(update::recovery::same_recovery_seed(base, row.other), row.recovery_seed);
    // same_recovery_seed is checked in both argument orders, and each row expects the same answer.
    EXPECT_EQ(update::recovery::same_recovery_seed(row.other, base), row.recovery_seed);
  }
  // A state whose origin is update does not match as a recovery seed, not even against itself.
  update::Committed both_update = with([](auto& c) { c.origin = "update"; });
  EXPECT_FALSE(update::recovery::same_recovery_seed(both_update, both_update));
}

}  // namespace
