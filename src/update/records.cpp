/*
 * Supplies the field tables that drive the generic record codec for each engine record, and
 * flattens a keyed map of legacy proofs. Each shape_of overload is found by argument-dependent
 * lookup on std::type_identity, so it sits in its record's namespace. The order of the fields
 * fixes both the member order written out and the element order of the positional form.
 */
#include "update/records.hpp"

namespace update {

using record::Absent;
using record::field;
using record::Omit;
using record::Unknown;

// Built once on the first call and returned by reference. Unlike the other shapes it refuses an
// unknown key, and all three fields are required.
const record::Shape<LegacyProvenance>& shape_of(std::type_identity<LegacyProvenance>) {
  static const record::Shape<LegacyProvenance> shape{
      "LegacyProvenance",
      Unknown::refuse,
      {
          field<&LegacyProvenance::envelope>("envelope"),
          field<&LegacyProvenance::reference>("reference"),
          field<&LegacyProvenance::baseline_base64>("baselineBase64"),
      }};
  return shape;
}

const record::Shape<Committed>& shape_of(std::type_identity<Committed>) {
  // A keyed form missing any of the first seven keys fails with "missing field". A positional form
  // of 5 elements fails as "invalid length 5, expected struct Committed with 11 elements". One of
  // 7 elements leaves the last four members at their defaults.
  static const record::Shape<Committed> shape{
      "Committed",
      Unknown::skip,
      {
          field<&Committed::schema>("schema"),
          field<&Committed::data_root>("dataRoot"),
          field<&Committed::app_release_id>("appReleaseId"),
          field<&Committed::skill_set_id>("skillSetId"),
          field<&Committed::envelope>("envelope"),
          field<&Committed::app_base64>("appBase64"),
          field<&Committed::skills_base64>("skillsBase64"),
          field<&Committed::seed_skills_base64>("seedSkillsBase64", Absent::use_default),
          field<&Committed::origin>("origin", Absent::use_default),
          field<&Committed::receipt>("receipt", Absent::use_default),
          field<&Committed::legacy_provenance>("legacyProvenance", Absent::use_default,
                                               Omit::when_empty),
      }};
  return shape;
}

const record::Shape<Journal>& shape_of(std::type_identity<Journal>) {
  // Every field is required; old and target are read as whole Committed records with the same
  // options, so their errors are Committed's own.
  static const record::Shape<Journal> shape{
      "Journal",
      Unknown::skip,
      {
          field<&Journal::schema>("schema"),
          field<&Journal::tx_id>("txId"),
          field<&Journal::old>("old"),
          field<&Journal::target>("target"),
          field<&Journal::phase>("phase"),
          field<&Journal::install_identity>("installIdentity"),
          field<&Journal::data_identity>("dataIdentity"),
      }};
  return shape;
}

const record::Shape<Trust>& shape_of(std::type_identity<Trust>) {
  // allowInsecure uses the default Absent::refuse, so a document without it fails even though the
  // member starts false.
  static const record::Shape<Trust> shape{"Trust",
                                          Unknown::skip,
                                          {
                                              field<&Trust::key_id>("keyId"),
                                              field<&Trust::public_key>("publicKey"),
                                              field<&Trust::channel>("channel"),
                                              field<&Trust::platform>("platform"),
                                              field<&Trust::base_url>("baseUrl"),
                                              field<&Trust::allow_insecure>("allowInsecure"),
                                          }};
  return shape;
}

namespace installer {

// target is read as a full Committed record, and as in the journal every key must be present.
const record::Shape<Intent>& shape_of(std::type_identity<Intent>) {
  static const record::Shape<Intent> shape{"Intent",
                                           Unknown::skip,
                                           {
                                               field<&Intent::schema>("schema"),
                                               field<&Intent::phase>("phase"),
                                               field<&Intent::install_identity>("installIdentity"),
                                               field<&Intent::data_identity>("dataIdentity"),
                                               field<&Intent::target>("target"),
                                           }};
  return shape;
}

}  // namespace installer

std::vector<LegacyProvenance> gather_proofs(
    const std::map<std::string, LegacyProvenance, std::less<>>& proofs) {
  std::vector<LegacyProvenance> out;
  out.reserve(proofs.size());
  // Map iteration supplies the ascending key order; the keys are dropped and each proof is copied.
  for (const auto& [key, proof] : proofs) out.push_back(proof);
  return out;
}

}  // namespace update
