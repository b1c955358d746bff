// Writes the hand-made seeds that need computed digests: complete, valid
// committed states (with and without legacy proofs, from an update and from
// the app's seed) for fuzz_release, and the documents inside them for the
// other targets. Run once after changing the material; its output is kept in
// fuzz/seeds/. Usage: fuzz_seed_material <fuzz/seeds directory>

#include <fstream>
#include <iostream>
#include <string>

#include "fuzz/material.hpp"
#include "tests/fixtures/update_material.hpp"

namespace {

// Writes the bytes to dir/name in binary mode; any failure to open or write ends the process with
// status 1.
void put(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out << bytes;
  if (!out) {
    std::cerr << "cannot write " << dir << "/" << name << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seed_material <seeds directory>\n";
    return 2;
  }
  const std::string seeds = argv[1];
  const update::Trust& trust = fuzz::signer().trust;

  // Each case sets the committed state's origin and whether legacy proofs are attached; empty_seed
  // also makes the seed document a copy of the skills document.
  struct Case {
    std::string name;
    std::string origin;
    bool proofs;
    bool empty_seed;
  };
  for (const Case& c :
       {Case{"committed", "update", false, false}, Case{"committed-proofs", "update", true, false},
        Case{"committed-app-seed", "app-seed", false, true}}) {
    fixtures::Material m;
    m.trust = trust;
    m.origin = c.origin;
    m.empty_seed = c.empty_seed;
    if (c.empty_seed) m.seed_doc = m.skills_doc;
    if (c.proofs) m.proofs = {m.primary_proof(), m.additional_proof()};
    m.build();
    // build() assembles the state, then make_consistent recomputes digests, ids and signatures
    // with the fuzz signer so verify_release below accepts it; a case that still fails stops the
    // run with status 1, writing no further seeds.
    fuzz::make_consistent(m.committed);
    auto verified = update::verify_release(m.committed, trust);
    if (!verified) {
      std::cerr << c.name << " does not verify: " << verified.error() << "\n";
      return 1;
    }
    // The same committed JSON seeds both the release and the records targets.
    put(seeds + "/release", c.name + ".json", update::to_json(m.committed));
    put(seeds + "/records", c.name + ".json", update::to_json(m.committed));
    // Only the plain case also seeds the envelope, skills and files targets, and builds a journal
    // holding the committed state twice and an installer intent holding it once.
    if (c.name == "committed") {
      put(seeds + "/envelope", c.name + "-envelope.json", json::write(m.committed.envelope));
      put(seeds + "/envelope", c.name + "-catalog.json", m.payload);
      put(seeds + "/skills", c.name + "-skills.json", m.skills_bytes);
      put(seeds + "/files", c.name + "-app.json", m.app_bytes);
      update::Journal journal{1,
                              "0f8fad5b-d9cb-469f-a165-70867728950e",
                              m.committed,
                              m.committed,
                              "prepared",
                              "install-identity",
                              "data-identity"};
      put(seeds + "/records", "journal.json", update::to_json(journal));
      update::installer::Intent intent{1, "copying", "install-identity", "data-identity",
                                       m.committed};
      put(seeds + "/records", "intent.json", update::to_json(intent));
    }
    // One record file per legacy proof, numbered from 0, so the records target can read each as a
    // LegacyProvenance.
    if (c.proofs) {
      for (std::size_t i = 0; i < m.committed.legacy_provenance.size(); ++i) {
        put(seeds + "/records", "proof-" + std::to_string(i) + ".json",
            update::to_json(m.committed.legacy_provenance[i]));
      }
    }
  }
  return 0;
}
