// Signed catalog envelopes (update::verify_envelope) against a fixed trust
// record. The input is tried as an envelope as it is, and as a catalog
// payload that the harness signs with the trusted key, so the catalog rules
// behind the signature are reached too.

#include "fuzz/fuzz.hpp"
#include "fuzz/material.hpp"
#include "support/sha256.hpp"
#include "update/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Signer& signer = fuzz::signer();
  const std::string_view input = fuzz::text(data, size);
  if (auto value = update::strict_json(input, 1u << 20)) {
    (void)update::verify_envelope(*value, signer.trust);
    signer.resign(*value);
    (void)update::verify_envelope(*value, signer.trust);
  }

  json::Object envelope;
  envelope["keyId"] = json::Value(signer.trust.key_id);
  envelope["payloadBase64"] = json::Value(support::base64_encode(input));
  envelope["signatureBase64"] = json::Value(signer.sign(input));
  auto verified = update::verify_envelope(json::Value(std::move(envelope)), signer.trust);
  if (verified) {
    auto catalog = update::strict_json(input, update::catalog_limit);
    fuzz::check(catalog && *catalog == verified->catalog,
                "the verified catalog is not the signed payload");
    fuzz::check(verified->digest == support::sha256_hex(input),
                "the catalog digest is not the payload's");
  } else {
    fuzz::check(!verified.error().empty(), "empty failure message");
    fuzz::check(verified.error() != "Invalid update signature",
                "a correctly signed payload was refused");
  }
  return 0;
}
