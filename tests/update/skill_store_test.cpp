/*
 * Tests the skill store a Context keeps under an installation's data root. publish_skills moves
 * staged packages, or copies seed ones, into per-revision folders, quarantines damaged packages
 * and records an immutable set file. check_skills verifies installed packages, project writes
 * active.json, and check_pins inspects saved dialogs. A Trace records every filesystem step
 * through the seam, so tests can count barriers, renames and syncs. Refusals are checked by
 * message and by snapshots showing that nothing outside was changed.
 */
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../fixtures/installation.hpp"
#include "../fixtures/seam_trace.hpp"
#include "update/context.hpp"

namespace {

namespace fs = std::filesystem;
using fixtures::Installation;
using fixtures::read_file;
using fixtures::Release;
using fixtures::write_file;

// A fixed transaction id. The publish helpers default to it, and staging and quarantine paths are
// built from it.
const std::string tx = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The operating system's text for a missing path, which several refusals return as their whole
// message.
const std::string no_such_file = "No such file or directory (os error 2)";

// Built once and shared, so every test uses the same v1 and v2 releases.
const std::vector<Release>& chain() {
  static const std::vector<Release> releases = fixtures::release_chain();
  return releases;
}
const Release& v1() { return chain()[0]; }
const Release& v2() { return chain()[1]; }

std::string outcome(const Status& s) { return s ? "ok" : s.error(); }

using fixtures::count;
using update::seam::Op;

// Index of the first step with the given op, or steps.size() when there is none. Because size()
// sorts after every real index, an order check such as "syncfs before rename" still holds when an
// op is absent.
std::size_t first_of(const std::vector<fixtures::Traced>& steps, Op op) {
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].op == op) return i;
  return steps.size();
}

// Directories synced more than once between the publication's first rename
// and its set file's write.
int repeated_syncs(const std::vector<fixtures::Traced>& steps) {
  // Starts at the first rename and stops at the first create, which is the set file's write. Each
  // extra sync of a path counts once, so a directory synced three times adds 2.
  std::set<std::string> synced;
  int repeated = 0;
  for (std::size_t i = first_of(steps, Op::rename); i < steps.size(); ++i) {
    if (steps[i].op == Op::create) break;
    if (steps[i].op == Op::sync && !synced.insert(steps[i].path).second) ++repeated;
  }
  return repeated;
}

// Finds a skill entry by id and throws for an unknown id, so a wrong fixture fails loudly.
const json::Value& skill_of(const json::Value& document, const std::string& id) {
  for (const json::Value& s : *document.find("skills")->as_array()) {
    if (*s.find("id")->as_string() == id) return s;
  }
  throw std::runtime_error("no skill " + id);
}
std::string revision_of(const json::Value& document, const std::string& id) {
  return *skill_of(document, id).find("revision")->as_string();
}

// lstat reads a link's own inode, not its target's. It returns 0 when the path cannot be read.
ino_t inode(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every regular file below `root` with its bytes, and every link with its
// target, so a test can tell that a folder was left exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // symlink_status keeps the existence check from following a linked root. Folders get a
  // trailing-slash key, so empty folders count. The iterator does not descend into linked folders
  // by default, so a link is recorded by its target text only.
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path());
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = "(special)";
    }
  }
  return out;
}

// Runs `operation` in a child process and gives its message, or "hung"
// when it has not finished within a generous bound: a reader that opens a
// FIFO waits for a writer that never comes.
std::string bounded(const std::function<std::string()>& operation) {
  // The child writes its result into a pipe and leaves with _exit, skipping the test framework's
  // teardown in the copied process. Each side closes the pipe end it does not use, so the parent's
  // read ends at end-of-file once the child exits.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string result = operation();
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  struct pollfd p {
    fds[0], POLLIN, 0
  };
  std::string result;
  // poll returns 0 after 20 seconds without data or hang-up. The child is then killed, and still
  // waited for below, so no process is left behind.
  if (::poll(&p, 1, 20000) <= 0) {
    ::kill(pid, SIGKILL);
    result = "hung";
  } else {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
      result.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return result;
}

// One installation at v1 with an empty store, and the operations on it.
struct Store {
  Installation inst{v1()};
  std::shared_ptr<update::Context> ctx = inst.context();
  // A reference into the shared v1 release, which lives for the whole program.
  const json::Value& doc = v1().skills_doc();
  json::Value bad;  // a document a case may spoil
  std::string tx_id = tx;

  std::string publish(const json::Value& skills, const std::string& tx_id = tx) {
    // std::nullopt as the source makes publish_skills take the packages from staging under tx_id.
    return outcome(ctx->publish_skills(inst.data_root(), skills, tx_id, std::nullopt));
  }
  std::string publish_seed(const json::Value& skills) {
    // The "seed" transaction id together with the installation's seed folder makes publish_skills
    // copy from the installation.
    return outcome(ctx->publish_skills(inst.data_root(), skills, "seed", inst.seed_dir()));
  }
  // The package path for the revision that the v1 document records for this id.
  fs::path package(const std::string& id) const { return inst.package(id, revision_of(doc, id)); }
  fs::path staging(const std::string& id, const std::string& tx_id = tx) const {
    return inst.store() / "staging" / tx_id / id;
  }
  fs::path set_file(const json::Value& skills) const {
    return inst.store() / "sets" / (fixtures::skill_set_id(skills) + ".json");
  }
  std::string check(const json::Value& skills) {
    return outcome(ctx->check_skills(inst.data_root(), skills));
  }
};

// Combines gtest's fixture with Store, so each test gets a fresh v1 installation and its helpers.
class SkillStore : public testing::Test, public Store {};

// Staged packages are moved into place: the inode survives, staging disappears, no quarantine is
// made, and the set file holds the document exactly as json::write produces it.
TEST_F(SkillStore, PublishesStagedPackagesByRenameAndRecordsTheSet) {
  inst.stage_skill(v1(), tx, "writer");
  inst.stage_skill(v1(), tx, "reviewer");
  ino_t staged = inode(staging("writer"));

  ASSERT_EQ(publish(doc), "ok");
  EXPECT_EQ(check(doc), "ok");
  EXPECT_EQ(inode(package("writer")), staged) << "moved, not copied";
  EXPECT_FALSE(fs::exists(staging("writer")));
  EXPECT_FALSE(fs::exists(inst.store() / "quarantine"));
  EXPECT_EQ(read_file(set_file(doc)), json::write(doc));
}

// A publication waits for the disk once for all its packages' files, before
// its first rename, and syncs each directory its renames touched once.
TEST_F(SkillStore, OneBarrierBeforeTheFirstRenameAndOneSyncPerDirectory) {
  // Three kinds of publication: from staging into an empty store, replacing a damaged installed
  // package, and copying from the seed folder.
  Installation two(v2());
  Installation damaged(v1());
  damaged.place_packages(v1(), doc);
  // Damages the installed writer package, so publication must quarantine it before the staged one
  // is renamed in.
  write_file(damaged.package("writer", revision_of(doc, "writer")) / "SKILL.md", "# Evil\n");
  damaged.stage_skill(v1(), tx, "writer");
  struct Case {
    const char* name;
    std::function<Status()> publish;
    int renames;  // the packages', the quarantines' and the set file's
    // A quarantine's batch is synced before the packages take their names,
    // so the package's folder is synced once for each.
    int synced_again;
  };
  const std::vector<Case> cases = {
      {"staged", [&] { return ctx->publish_skills(inst.data_root(), doc, tx, std::nullopt); }, 3,
       0},
      {"a damaged package replaced",
       [&] {
         return damaged.context()->publish_skills(damaged.data_root(), doc, tx, std::nullopt);
       },
       3, 1},
      {"seed",
       [&] {
         return two.context()->publish_skills(two.data_root(), v2().seed_doc(), "seed",
                                              two.seed_dir());
       },
       3, 0},
  };
  // Stages both v1 packages in the main installation, for the first case.
  inst.stage_skill(v1(), tx, "writer");
  inst.stage_skill(v1(), tx, "reviewer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::Trace trace;
    Status st = c.publish();
    // Detaches the seam hook before the checks run.
    update::seam::set_hook({});
    ASSERT_EQ(outcome(st), "ok");
    const auto& steps = trace.steps;
    EXPECT_EQ(fixtures::durability_breach(steps, true), "");
    EXPECT_EQ(count(steps, Op::syncfs), 1);
    EXPECT_LT(first_of(steps, Op::syncfs), first_of(steps, Op::rename));
    EXPECT_EQ(count(steps, Op::rename), c.renames);
    EXPECT_EQ(repeated_syncs(steps), c.synced_again);
  }
}

// A publication of an already installed document changes nothing: the package and file inodes and
// the set file stay the same, and leftover staging is neither read nor cleaned.
TEST_F(SkillStore, IntactPackagesAreNeitherCopiedNorTouchedNorIsStagingRead) {
  inst.place_packages(v1(), doc);
  ASSERT_EQ(publish(doc), "ok");
  // Leftover staging, even a broken one, is not looked at for a package that
  // is already intact.
  inst.stage_skill(v1(), tx, "writer");
  write_file(staging("writer") / "SKILL.md", "tampered");
  // A link in leftover staging. If staging were read, it would be refused or followed, and the
  // unchanged snapshot rules both out.
  fs::create_symlink("/etc/passwd", staging("writer") / "stray-link");
  auto staged_before = snapshot(inst.store() / "staging");
  ino_t writer = inode(package("writer"));
  ino_t writer_file = inode(package("writer") / "SKILL.md");
  ino_t set = inode(set_file(doc));

  ASSERT_EQ(publish(doc), "ok");
  EXPECT_EQ(inode(package("writer")), writer);
  EXPECT_EQ(inode(package("writer") / "SKILL.md"), writer_file);
  EXPECT_EQ(inode(set_file(doc)), set) << "an existing set file is compared, never rewritten";
  EXPECT_EQ(snapshot(inst.store() / "staging"), staged_before);
  EXPECT_FALSE(fs::exists(inst.store() / "quarantine"));
}

// Each kind of damage is applied to an installed writer package. Publication moves the whole
// damaged folder to quarantine/<tx>/writer unchanged and installs the staged package in its place.
TEST_F(SkillStore, DamagedPackageIsQuarantinedAndReplacedOncePerTransaction) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& package, const fs::path& outside)> damage;
  };
  const std::vector<Case> cases = {
      {"changed content",
       [](const fs::path& p, const fs::path&) { write_file(p / "SKILL.md", "# Evil\n"); }},
      {"extra file", [](const fs::path& p, const fs::path&) { write_file(p / "notes.txt", "x"); }},
      {"missing file",
       [](const fs::path& p, const fs::path&) { fs::remove(p / "templates/letter.txt"); }},
      {"file replaced by a link",
       [](const fs::path& p, const fs::path& outside) {
         fs::remove(p / "SKILL.md");
         fs::create_symlink(outside / "target.md", p / "SKILL.md");
       }},
      {"folder replaced by a link",
       [](const fs::path& p, const fs::path& outside) {
         fs::remove_all(p / "templates");
         fs::create_directory_symlink(outside, p / "templates");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in(v1());
    auto context = in.context();
    // Link targets live outside the store. Their snapshots before and after show that nothing was
    // written or moved through a link.
    const fs::path outside = in.data_root() / "outside";
    write_file(outside / "target.md", "# Writer\n");
    write_file(outside / "letter.txt", "Dear");
    const fs::path p = in.package("writer", revision_of(doc, "writer"));
    in.place_packages(v1(), doc);
    c.damage(p, outside);
    auto damaged = snapshot(p);
    auto outside_before = snapshot(outside);
    in.stage_skill(v1(), tx, "writer");

    ASSERT_EQ(outcome(context->publish_skills(in.data_root(), doc, tx, std::nullopt)), "ok");
    const fs::path q = in.store() / "quarantine" / tx / "writer";
    EXPECT_EQ(snapshot(q), damaged) << "the damaged package is kept as it was";
    EXPECT_EQ(outcome(context->check_skills(in.data_root(), doc)), "ok");
    EXPECT_EQ(snapshot(outside), outside_before) << "a link is moved, never followed";
    // Only the damaged package is quarantined; the intact reviewer stays where it is.
    EXPECT_FALSE(fs::exists(in.store() / "quarantine" / tx / "reviewer"));

    // Damaged again and published again within the same transaction: the
    // first quarantine is not overwritten and the package stays as found.
    c.damage(p, outside);
    auto damaged_again = snapshot(p);
    in.stage_skill(v1(), tx, "writer");
    // The quarantine slot for this transaction and skill is already taken, so the second
    // publication stops before moving anything.
    EXPECT_EQ(outcome(context->publish_skills(in.data_root(), doc, tx, std::nullopt)),
              "Skill quarantine exists");
    EXPECT_EQ(snapshot(q), damaged);
    EXPECT_EQ(snapshot(p), damaged_again);
  }
}

TEST_F(SkillStore, RefusedPublicationsSayWhyAndLeaveTheStoreWithoutThePackage) {
  struct Case {
    const char* name;
    std::function<void(Store&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nothing staged", [](Store&) {}, no_such_file},
      {"staged file differs",
       [](Store& t) {
         t.inst.stage_skill(v1(), tx, "writer");
         write_file(t.staging("writer") / "SKILL.md", "# Writex\n");
       },
       "Update hash mismatch: {staging}/SKILL.md"},
      {"staged file short",
       [](Store& t) {
         t.inst.stage_skill(v1(), tx, "writer");
         write_file(t.staging("writer") / "templates/letter.txt", "De");
       },
       "Update size mismatch: {staging}/templates/letter.txt (expected 4 bytes, found 2)"},
      {"staged file missing",
       [](Store& t) {
         t.inst.stage_skill(v1(), tx, "writer");
         fs::remove(t.staging("writer") / "SKILL.md");
       },
       "Incomplete update inventory"},
      {"staged extra file",
       [](Store& t) {
         t.inst.stage_skill(v1(), tx, "writer");
         write_file(t.staging("writer") / "extra", "x");
       },
       "Unexpected update inventory entry"},
      {"link in staging",
       [](Store& t) {
         t.inst.stage_skill(v1(), tx, "writer");
         write_file(t.inst.data_root() / "outside/SKILL.md", "# Writer\n");
         fs::remove(t.staging("writer") / "SKILL.md");
         fs::create_symlink(t.inst.data_root() / "outside/SKILL.md",
                            t.staging("writer") / "SKILL.md");
       },
       "Linked update path"},
      {"FIFO in staging",
       [](Store& t) {
         t.inst.stage_skill(v1(), tx, "writer");
         fs::remove(t.staging("writer") / "SKILL.md");
         ASSERT_EQ(::mkfifo((t.staging("writer") / "SKILL.md").c_str(), 0600), 0);
       },
       "Unexpected update inventory entry"},
      {"staging folder is a link",
       [](Store& t) {
         t.inst.write_skill(t.inst.data_root() / "elsewhere", v1().skill_files("writer"));
         fs::create_directories(t.staging("writer").parent_path());
         fs::create_directory_symlink(t.inst.data_root() / "elsewhere", t.staging("writer"));
       },
       "Linked update path"},
      {"package folder is a link",
       [](Store& t) {
         t.inst.stage_skill(v1(), tx, "writer");
         fs::create_directories(t.package("writer").parent_path());
         fs::create_directory_symlink(t.inst.data_root(), t.package("writer"));
       },
       "Linked update path"},
      {"store is a link",
       [](Store& t) {
         t.inst.write_skill(t.inst.data_root() / "real-store/staging" / tx / "writer",
                            v1().skill_files("writer"));
         fs::create_directory_symlink(t.inst.data_root() / "real-store", t.inst.store());
       },
       "Linked update path"},
      {"invalid document", [](Store& t) { fixtures::at(t.bad, "schema") = json::Value(2); },
       "Skill schema"},
      {"no skills", [](Store& t) { fixtures::at(t.bad, "skills") = json::Value(json::Array{}); },
       "Skill count"},
      {"transaction id that climbs out", [](Store& t) { t.tx_id = "../../x"; },
       "Invalid transaction id"},
  };
  // Each case gets a fresh Store. The {staging} marker in the expected text, 9 characters long, is
  // replaced by the real staging path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store t;
    t.bad = doc;
    c.setup(t);
    auto outside_before = snapshot(t.inst.data_root() / "outside");
    std::string message = c.message;
    if (auto at = message.find("{staging}"); at != std::string::npos) {
      message.replace(at, 9, t.staging("writer").string());
    }
    EXPECT_EQ(t.publish(t.bad, t.tx_id), message);
    // A link the case itself left at the package path is allowed; only a real package folder would
    // count as published.
    EXPECT_FALSE(fs::exists(t.package("writer")) && !fs::is_symlink(t.package("writer")));
    EXPECT_FALSE(fs::exists(t.set_file(doc)));
    EXPECT_EQ(snapshot(t.inst.data_root() / "outside"), outside_before);
  }
}

// An existing set file is parsed and compared by set id, so a reordered document with the same
// skills passes. A link, a directory, text that is not JSON or an invalid skills document are
// refused.
TEST_F(SkillStore, ExistingSetFileIsComparedBySetIdWithoutFollowingOrWaiting) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& set)> setup;
    std::string message;
  };
  const json::Value other = v2().skills_doc();
  const std::vector<Case> cases = {
      {"same set in another form",
       [&](const fs::path& set) {
         json::Value reordered = doc;
         auto& skills = *fixtures::at(reordered, "skills").as_array();
         std::reverse(skills.begin(), skills.end());
         write_file(set, json::write(reordered));
       },
       "ok"},
      {"another set", [&](const fs::path& set) { write_file(set, json::write(other)); },
       "Corrupt immutable set"},
      {"not JSON", [](const fs::path& set) { write_file(set, "{\"schema\":"); },
       "EOF while parsing a value"},
      {"invalid skills document", [](const fs::path& set) { write_file(set, "{\"schema\":1}"); },
       "Skill count"},
      {"a link to the right content",
       [&](const fs::path& set) {
         write_file(set.parent_path() / "real.json", json::write(doc));
         fs::create_symlink(set.parent_path() / "real.json", set);
       },
       "Linked update path"},
      {"a directory", [](const fs::path& set) { fs::create_directories(set); },
       "Unexpected update inventory entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in(v1());
    in.place_packages(v1(), doc);
    const fs::path set = in.store() / "sets" / (fixtures::skill_set_id(doc) + ".json");
    fs::create_directories(set.parent_path());
    c.setup(set);
    auto before = snapshot(set.parent_path());
    auto message = outcome(in.context()->publish_skills(in.data_root(), doc, tx, std::nullopt));
    // starts_with, because the JSON reader's messages go on with a position.
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    EXPECT_EQ(snapshot(set.parent_path()), before) << "an existing set file is never rewritten";
  }
}

// A set file or seed source that is a FIFO must be refused, not waited on;
// with a reader that blocks, the child hangs and the case reads "hung".
TEST_F(SkillStore, FifoInPlaceOfAFileIsRefusedWithoutWaiting) {
  inst.place_packages(v1(), doc);
  const fs::path set = set_file(doc);
  fs::create_directories(set.parent_path());
  ASSERT_EQ(::mkfifo(set.c_str(), 0600), 0);
  // Runs in a child, so a blocking open of the FIFO cannot stall the test binary.
  std::string message = bounded([&] { return publish(doc); });
  EXPECT_NE(message, "hung");
  EXPECT_NE(message, "ok");

  Installation seeded(v1());
  const fs::path source = seeded.seed_dir() / "starter/SKILL.md";
  fs::remove(source);
  // A FIFO in place of one seed source file.
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  message = bounded([&] {
    return outcome(seeded.context()->publish_skills(seeded.data_root(), v1().seed_doc(), "seed",
                                                    seeded.seed_dir()));
  });
  EXPECT_NE(message, "hung");
  EXPECT_NE(message, "ok");
}

// Seed publication copies from the installation without changing it and leaves staging/seed empty.
// A second run keeps the package's inode, so nothing is copied again.
TEST_F(SkillStore, SeedPublicationCopiesFromTheInstallation) {
  const json::Value& seed = v1().seed_doc();
  auto source_before = snapshot(inst.seed_dir());
  ASSERT_EQ(publish_seed(seed), "ok");
  EXPECT_EQ(check(seed), "ok");
  EXPECT_EQ(snapshot(inst.seed_dir()), source_before);
  EXPECT_TRUE(fs::is_empty(inst.store() / "staging/seed"));
  EXPECT_EQ(read_file(set_file(seed)), json::write(seed));
  // Already published: a second seed run copies nothing.
  ino_t starter = inode(inst.package("starter", revision_of(seed, "starter")));
  ASSERT_EQ(publish_seed(seed), "ok");
  EXPECT_EQ(inode(inst.package("starter", revision_of(seed, "starter"))), starter);
}

TEST_F(SkillStore, SeedPublicationRefusals) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> setup;
    std::string message;
  };
  const json::Value& seed = v1().seed_doc();
  const std::vector<Case> cases = {
      {"left over from an interrupted run",
       [](Installation& in) { fs::create_directories(in.store() / "staging/seed/starter"); },
       "Seed staging already exists"},
      {"source changed",
       [](Installation& in) { write_file(in.seed_dir() / "starter/SKILL.md", "# Startre\n"); },
       "Update hash mismatch: {seed}/starter/SKILL.md"},
      {"source missing", [](Installation& in) { fs::remove(in.seed_dir() / "starter/SKILL.md"); },
       "{seed}/starter/SKILL.md: " + no_such_file},
      {"source is a link",
       [](Installation& in) {
         write_file(in.data_root() / "outside/SKILL.md", "# Starter\n");
         fs::remove(in.seed_dir() / "starter/SKILL.md");
         fs::create_symlink(in.data_root() / "outside/SKILL.md",
                            in.seed_dir() / "starter/SKILL.md");
       },
       "Linked update path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in(v1());
    c.setup(in);
    std::string message = c.message;
    // The {seed} marker, 6 characters long, is replaced by the installation's seed folder.
    if (auto at = message.find("{seed}"); at != std::string::npos)
      message.replace(at, 6, in.seed_dir().string());
    EXPECT_EQ(outcome(in.context()->publish_skills(in.data_root(), seed, "seed", in.seed_dir())),
              message);
    // A refused seed run leaves neither the starter package nor any set file.
    EXPECT_FALSE(fs::exists(in.package("starter", revision_of(seed, "starter"))));
    EXPECT_FALSE(fs::exists(in.store() / "sets"));
  }
}

// Three skills, each with a nested file, as both the skills and the seed
// document, so a fault can sit at the first, a middle or the last skill.
const Release& trio() {
  // Built once on first use. The nested notes files give every package a subfolder, which
  // snapshots record as "notes/".
  static const Release release = [] {
    fixtures::ReleaseSpec spec;
    spec.skills = {{"alpha", {{"SKILL.md", "# Alpha\n"}, {"notes/one.md", "one"}}},
                   {"beta", {{"SKILL.md", "# Beta\n"}, {"notes/two.md", "two"}}},
                   {"gamma", {{"SKILL.md", "# Gamma\n"}, {"notes/three.md", "three"}}}};
    return fixtures::make_release(spec);
  }();
  return release;
}

// "<id>/<revision>" of every folder under packages/.
std::set<std::string> packages_in(const fs::path& store) {
  std::set<std::string> out;
  // Empty when packages/ does not exist yet.
  if (!fs::exists(store / "packages")) return out;
  for (const auto& id : fs::directory_iterator(store / "packages")) {
    for (const auto& revision : fs::directory_iterator(id.path()))
      out.insert(id.path().filename().string() + "/" + revision.path().filename().string());
  }
  return out;
}

// The first skill that fails ends the publication with its message, and
// the skills before it in the document are published all the same (each
// package stands alone; the transaction's recovery decides what becomes
// current). Those after it are not, and no set file is written.
TEST(SkillStorePublication, AFailureKeepsEverySkillBeforeItPublishedAndNoneAfter) {
  enum class Fault { missing, differs, quarantine_taken };
  const std::vector<std::pair<Fault, const char*>> faults = {
      {Fault::missing, "missing"},
      {Fault::differs, "differs"},
      {Fault::quarantine_taken, "quarantine taken"}};
  const json::Value& doc = trio().skills_doc();
  const std::vector<std::string> ids = {"alpha", "beta", "gamma"};
  // Two sources, three faults and three positions give 18 runs, each on a new installation.
  for (const bool seed : {false, true}) {
    for (const auto& [fault, fault_name] : faults) {
      for (std::size_t k = 0; k < ids.size(); ++k) {
        SCOPED_TRACE(std::string(seed ? "seed, " : "staged, ") + fault_name + ", at " + ids[k]);
        Installation in(trio());
        const std::string tx_id = seed ? "seed" : tx;
        const fs::path store = in.store();
        auto package = [&](const std::string& id) { return in.package(id, revision_of(doc, id)); };
        const fs::path staging = store / "staging" / tx_id / ids[k];
        const fs::path source = in.seed_dir() / ids[k];
        if (!seed) {
          // Staged runs stage all three skills; seed runs copy them from seed_dir instead.
          for (const std::string& id : ids) in.stage_skill(trio(), tx, id);
        }

        std::string message;
        std::map<std::string, std::string> damaged;
        switch (fault) {
          case Fault::missing:
            if (seed) {
              fs::remove_all(source);
              // A missing seed source reports the file's path before the OS text, while missing
              // staging reports the OS text alone.
              message = (source / "SKILL.md").string() + ": " + no_such_file;
            } else {
              fs::remove_all(staging);
              message = no_such_file;
            }
            break;
          case Fault::differs: {
            // Same size, other bytes: only the digest can tell.
            std::string content = read_file((seed ? source : staging) / "SKILL.md");
            content[0] = '%';
            write_file((seed ? source : staging) / "SKILL.md", content);
          }
            message = "Update hash mismatch: " + ((seed ? source : staging) / "SKILL.md").string();
            break;
          case Fault::quarantine_taken:
            // An installed package with wrong content plus an existing quarantine folder: the
            // package would need quarantining, but its slot is taken, so it is left as found.
            in.write_skill(package(ids[k]), {{"SKILL.md", "# Damaged\n"}});
            damaged = snapshot(package(ids[k]));
            fs::create_directories(store / "quarantine" / tx_id / ids[k]);
            message = "Skill quarantine exists";
            break;
        }
        auto context = in.context();
        std::vector<fixtures::Traced> steps;
        {
          fixtures::Trace trace;
          EXPECT_EQ(
              outcome(context->publish_skills(in.data_root(), doc, tx_id,
                                              seed ? std::optional(in.seed_dir()) : std::nullopt)),
              message);
          steps = trace.steps;
        }
        // What the failed skill's seed copy made is left to the next start's
        // clean-up; nothing relies on it being on disk.
        std::erase_if(steps, [&](const fixtures::Traced& t) {
          return t.path.starts_with(staging.string() + "/");
        });
        // The skills before the fault take the one barrier, then their renames.
        EXPECT_EQ(count(steps, Op::syncfs), k > 0 ? 1 : 0);
        // One rename for each skill before the fault and no set file rename. A fault at gamma (k =
        // 2) gives one syncfs and two renames; a fault at alpha gives neither.
        EXPECT_EQ(count(steps, Op::rename), static_cast<int>(k));
        // With k = 0 both ops are absent, first_of returns size() for both, and the check still
        // holds.
        EXPECT_LE(first_of(steps, Op::syncfs), first_of(steps, Op::rename));
        EXPECT_EQ(fixtures::durability_breach(steps, true), "");

        std::set<std::string> expected;
        for (std::size_t i = 0; i < k; ++i)
          expected.insert(ids[i] + "/" + revision_of(doc, ids[i]));
        // The damaged package stays at its revision path, so it still shows up under packages/.
        if (fault == Fault::quarantine_taken)
          expected.insert(ids[k] + "/" + revision_of(doc, ids[k]));
        EXPECT_EQ(packages_in(store), expected);
        for (std::size_t i = 0; i < k; ++i) {
          fixtures::Files files = trio().skill_files(ids[i]);
          std::map<std::string, std::string> want;
          for (const auto& [path, content] : files) want[path] = content;
          // The nested notes folder shows up as a folder entry.
          want["notes/"] = "";
          EXPECT_EQ(snapshot(package(ids[i])), want) << ids[i];
          EXPECT_FALSE(fs::exists(store / "staging" / tx_id / ids[i])) << "renamed, not copied";
        }
        if (fault == Fault::quarantine_taken) {
          EXPECT_EQ(snapshot(package(ids[k])), damaged) << "left as found";
          EXPECT_TRUE(fs::is_empty(store / "quarantine" / tx_id / ids[k]));
        }
        if (!seed) {
          for (std::size_t i = k + 1; i < ids.size(); ++i)
            EXPECT_TRUE(fs::exists(store / "staging" / tx / ids[i])) << "untouched";
        }
        EXPECT_FALSE(fs::exists(store / "sets"));
      }
    }
  }
}

// A failure while publishing the skills before the fault comes first in the
// document's order, so it is the one returned; nothing is published then.
TEST(SkillStorePublication, AFailureWhilePublishingTheSkillsBeforeTheFaultIsReturned) {
  const json::Value& doc = trio().skills_doc();
  Installation in(trio());
  for (const std::string id : {"alpha", "beta"}) in.stage_skill(trio(), tx, id);
  std::string message;
  {
    // Every rename fails with EIO. Alpha's rename fails first, before gamma's missing staging is
    // reached, so the OS error is returned and nothing is published.
    fixtures::Trace trace(
        [](const update::seam::Step& step) { return step.op == Op::rename ? EIO : 0; });
    message = outcome(in.context()->publish_skills(in.data_root(), doc, tx, std::nullopt));
  }
  EXPECT_EQ(message, "Input/output error (os error 5)");
  EXPECT_EQ(packages_in(in.store()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(in.store() / "sets"));
}

// check_skills verifies installed packages against a document. The size is compared before the
// content: "# Reviewer\n" is 11 bytes and "# Reviewer!\n" is 12.
TEST_F(SkillStore, CheckSkills) {
  struct Case {
    const char* name;
    std::function<void(Store&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"all intact", [](Store& t) { t.inst.place_packages(v1(), t.doc); }, "ok"},
      {"one missing",
       [](Store& t) {
         t.inst.place_packages(v1(), t.doc);
         fs::remove_all(t.package("reviewer"));
       },
       no_such_file},
      {"one changed",
       [](Store& t) {
         t.inst.place_packages(v1(), t.doc);
         write_file(t.package("reviewer") / "SKILL.md", "# Reviewer!\n");
       },
       "Update size mismatch: {reviewer}/SKILL.md (expected 11 bytes, found 12)"},
      {"a link inside",
       [](Store& t) {
         t.inst.place_packages(v1(), t.doc);
         fs::create_symlink("/etc/passwd", t.package("reviewer") / "link");
       },
       "Linked update path"},
      {"invalid document", [](Store& t) { fixtures::at(t.bad, "skills") = json::Value("none"); },
       "Skill count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store t;
    t.bad = doc;
    c.setup(t);
    std::string message = c.message;
    // The {reviewer} marker, 10 characters long, is replaced by the package path.
    if (auto at = message.find("{reviewer}"); at != std::string::npos) {
      message.replace(at, 10, t.package("reviewer").string());
    }
    EXPECT_EQ(t.check(t.bad), message);
  }
}

TEST_F(SkillStore, ProjectionNamesTheCommittedState) {
  struct Case {
    const char* name;
    json::Value receipt;
    std::string tx_text;
  };
  const std::vector<Case> cases = {
      {"after an update",
       json::Object{{"changes", json::Value(json::Array{})}, {"txId", json::Value(tx)}},
       "\"" + tx + "\""},
      {"seed state", json::Value(), "null"},
      {"receipt without txId", json::Object{{"installedAt", json::Value(1)}}, "null"},
      {"txId copied as it is", json::Object{{"txId", json::Value(7)}}, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    update::Committed committed = v1().committed(inst.data_root().string());
    committed.receipt = c.receipt;
    // project writes active.json with its keys in sorted order. txId is copied from the receipt as
    // any JSON value, and is null when there is no receipt or no txId.
    ASSERT_EQ(outcome(ctx->project(inst.data_root(), committed)), "ok");
    EXPECT_EQ(read_file(inst.store() / "active.json"),
              "{\"appReleaseId\":\"" + committed.app_release_id +
                  "\",\"schema\":1,\"skillSetId\":\"" + committed.skill_set_id +
                  "\",\"txId\":" + c.tx_text + "}");
  }
  fs::remove(inst.store() / "active.json");
  // A folder in place of active.json makes the write fail with the OS error.
  fs::create_directories(inst.store() / "active.json");
  EXPECT_EQ(outcome(ctx->project(inst.data_root(), v1().committed(inst.data_root().string()))),
            "Is a directory (os error 21)");
}

// check_pins reads conversations.json and never changes it. The index version must be the integer
// 1 or 2. Entries that are not objects are skipped. A dialog counts as finished only when build is
// an object whose finished is true. A stage hand-off or an unfinished build keeps the dialog in
// progress. The first failing dialog decides the result.
TEST_F(SkillStore, PinsOfSavedDialogsInProgress) {
  const update::Release target = v2().verified(inst.data_root().string());
  const std::string compatible = fixtures::skill_set_id(v2().skills_doc());
  const std::string stranded = fixtures::skill_set_id(v1().skills_doc());
  auto index = [](const std::string& dialogs, const std::string& version = "2") {
    return "{\"version\":" + version + ",\"conversations\":" + dialogs + "}";
  };
  auto dialog = [](const std::string& members) { return "[{\"id\":\"d1\"," + members + "}]"; };
  const std::string building = "\"build\":{\"finished\":false}";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no index
    std::string message;
    bool target_without_compatibility = false;
  };
  const std::vector<Case> cases = {
      {"no index", std::nullopt, "ok"},
      {"empty list", index("[]"), "ok"},
      {"version 1", index("[]", "1"), "ok"},
      {"version 1.0", index("[]", "1.0"), "Unsupported conversation format"},
      {"version as text", index("[]", "\"2\""), "Unsupported conversation format"},
      {"version 3", index("[]", "3"), "Unsupported conversation format"},
      {"no version", "{\"conversations\":[]}", "Unsupported conversation format"},
      {"list not an array", index("{}"), "Invalid conversations index"},
      {"not JSON", "{\"version\":2,", "EOF while parsing"},
      {"dialog not an object", index("[1,null,\"x\"]"), "ok"},
      {"unpinned in progress", index(dialog(building)), "ok"},
      {"pinOrigin none in progress", index(dialog("\"pinOrigin\":\"none\"," + building)), "ok"},
      {"pinOrigin set, no pin, in progress", index(dialog("\"pinOrigin\":\"user\"," + building)),
       "Missing saved skill pin"},
      {"null pin in progress", index(dialog("\"skillSetId\":null," + building)),
       "Missing saved skill pin"},
      {"pin not hex", index(dialog("\"skillSetId\":\"ABC\"," + building)), "Invalid SHA256"},
      {"stranded pin, build finished",
       index(dialog("\"skillSetId\":\"" + stranded + "\",\"build\":{\"finished\":true}")), "ok"},
      {"stranded pin, build finished as text",
       index(dialog("\"skillSetId\":\"" + stranded + "\",\"build\":{\"finished\":\"true\"}")),
       "Saved dialog uses incompatible skill set " + stranded},
      {"stranded pin, build not an object",
       index(dialog("\"skillSetId\":\"" + stranded + "\",\"build\":true")), "ok"},
      {"stranded pin, stage hand-off",
       index(dialog("\"skillSetId\":\"" + stranded + "\",\"stageHandoff\":{}")),
       "Saved dialog uses incompatible skill set " + stranded},
      {"stranded pin, build without finished",
       index(dialog("\"skillSetId\":\"" + stranded + "\",\"build\":{}")),
       "Saved dialog uses incompatible skill set " + stranded},
      {"compatible pin in progress",
       index(dialog("\"skillSetId\":\"" + compatible + "\"," + building)), "ok"},
      {"first failing dialog wins",
       index("[{\"skillSetId\":\"" + compatible + "\"," + building + "},{\"skillSetId\":1," +
             building + "},{\"skillSetId\":\"" + stranded + "\"," + building + "}]"),
       "Missing saved skill pin"},
      {"target lists no compatibility",
       index(dialog("\"skillSetId\":\"" + compatible + "\"," + building)), "Missing compatibility",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(inst.data_root() / "conversations.json");
    if (c.file) write_file(inst.data_root() / "conversations.json", *c.file);
    update::Release r = target;
    // Dropping the target's compatible sets makes any pin in progress fail with a missing
    // compatibility.
    if (c.target_without_compatibility) r.catalog.as_object()->erase("compatibleSkillSets");
    std::string message = outcome(ctx->check_pins(inst.data_root(), r));
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    if (c.file) {
      EXPECT_EQ(read_file(inst.data_root() / "conversations.json"), *c.file);
    }
  }
  fs::remove(inst.data_root() / "conversations.json");
  write_file(inst.data_root() / "real.json", index("[]"));
  // A linked index is refused rather than followed, even when its target is a valid empty index.
  fs::create_symlink(inst.data_root() / "real.json", inst.data_root() / "conversations.json");
  EXPECT_EQ(outcome(ctx->check_pins(inst.data_root(), target)), "Linked update path");
}

}  // namespace
