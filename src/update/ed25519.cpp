/*
 * Turns a DER SubjectPublicKeyInfo into a raw Ed25519 key and checks detached signatures with
 * libsodium. public_key_from_spki walks nested elements with next_element, which returns what
 * follows each element so that trailing bytes can be refused. It then confirms that the 32 key
 * bytes decode to a curve point. Both entry points go through sodium_ready, which runs sodium_init
 * once and caches the result.
 */
#include "update/ed25519.hpp"

#include <sodium.h>

#include <cstdint>
#include <string>

namespace update::ed25519 {

namespace {

constexpr std::string_view prefix = "Invalid Ed25519 public key: ";

// Every refusal carries the same prefix, so each message names the key as the thing refused.
Result<PublicKey> refuse(std::string_view why) {
  return fail(std::string(prefix) + std::string(why));
}

// One DER element: its tag and content; `rest` is what follows it.
struct Element {
  unsigned char tag;
  std::string_view content;
  std::string_view rest;
};

// Reads one tag-length header. In short form a length byte below 0x80 is the length itself, so
// 0x20 gives 32. In long form the low seven bits count the length bytes. A leading zero byte or a
// total below 0x80 is refused, because DER allows only the minimal encoding.
Result<Element> next_element(std::string_view in) {
  if (in.size() < 2) return fail("truncated DER");
  auto tag = static_cast<unsigned char>(in[0]);
  auto first = static_cast<unsigned char>(in[1]);
  std::size_t length = 0;
  std::size_t header = 2;
  if (first < 0x80) {
    length = first;
  } else if (first == 0x80) {
    return fail("indefinite DER length");
  } else {
    std::size_t count = first & 0x7f;
    // Capping count at sizeof(size_t) keeps the shift loop from overflowing length.
    if (count > sizeof(std::size_t) || in.size() < 2 + count) return fail("truncated DER");
    if (static_cast<unsigned char>(in[2]) == 0) return fail("non-minimal DER length");
    for (std::size_t i = 0; i < count; ++i)
      length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
    if (length < 0x80) return fail("non-minimal DER length");
    header += count;
  }
  // header never exceeds in.size() here, so the subtraction cannot wrap, and it avoids overflowing
  // header + length for a huge length.
  if (in.size() - header < length) return fail("truncated DER");
  return Element{tag, in.substr(header, length), in.substr(header + length)};
}

constexpr unsigned char sequence_tag = 0x30;
constexpr unsigned char oid_tag = 0x06;
constexpr unsigned char bit_string_tag = 0x03;
// 1.3.101.112, id-Ed25519
constexpr std::string_view ed25519_oid = "\x2b\x65\x70";

bool sodium_ready() {
  // Function-local static initialization runs sodium_init once, even across threads. A failure (a
  // negative result) is remembered and makes every later check fail.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Whether the key decodes to a point of the curve at all, by the same
// decoding the verifier applies (y read modulo p, a zero x with either sign).
// crypto_core_ed25519_is_valid_point is no help here: it also refuses
// small-order, mixed-order and non-canonical points, which are keys a
// signature check must get to see and refuse itself. Adding a point to the
// identity decodes it and nothing more.
bool decodes_to_a_point(const PublicKey& key) {
  static constexpr unsigned char identity[crypto_core_ed25519_BYTES] = {1};
  unsigned char sum[crypto_core_ed25519_BYTES];
  // The sum is discarded. Only the return value matters, and it is nonzero when an input does not
  // decode.
  return sodium_ready() && crypto_core_ed25519_add(sum, key.data(), identity) == 0;
}

}  // namespace

Result<PublicKey> public_key_from_spki(std::string_view der) {
  if (der.empty() || static_cast<unsigned char>(der[0]) != sequence_tag) {
    return refuse("not a DER SubjectPublicKeyInfo (expected a SEQUENCE)");
  }
  auto spki = next_element(der);
  if (!spki) return refuse(spki.error());
  if (spki->tag != sequence_tag)
    return refuse("not a DER SubjectPublicKeyInfo (expected a SEQUENCE)");
  // The outer SEQUENCE must span all of der. Bytes after it are refused, not ignored.
  if (!spki->rest.empty()) return refuse("trailing bytes after the SubjectPublicKeyInfo");

  auto algorithm = next_element(spki->content);
  if (!algorithm) return refuse(algorithm.error());
  if (algorithm->tag != sequence_tag) return refuse("algorithm identifier is not a SEQUENCE");
  auto oid = next_element(algorithm->content);
  if (!oid) return refuse(oid.error());
  if (oid->tag != oid_tag) return refuse("algorithm identifier holds no object identifier");
  if (oid->content != ed25519_oid) return refuse("algorithm is not Ed25519 (1.3.101.112)");
  if (!oid->rest.empty()) return refuse("Ed25519 algorithm identifier must have no parameters");

  auto key = next_element(algorithm->rest);
  if (!key) return refuse(key.error());
  if (key->tag != bit_string_tag) return refuse("subject public key is not a BIT STRING");
  if (!key->rest.empty()) return refuse("trailing data after the subject public key");
  if (key->content.empty()) return refuse("empty BIT STRING");
  // The first content byte of a BIT STRING counts the unused bits in its last byte, and a key
  // needs zero.
  if (key->content[0] != 0) return refuse("BIT STRING has unused bits");
  std::string_view raw = key->content.substr(1);
  if (raw.size() != 32) {
    return refuse("key must be 32 bytes, found " + std::to_string(raw.size()));
  }
  PublicKey out;
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(raw[i]);
  if (!decodes_to_a_point(out)) return refuse("not the encoding of a curve point");
  return out;
}

bool verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  // A signature that is not exactly 64 bytes, or a library that failed to initialize, yields false
  // without calling the verifier.
  if (signature.size() != crypto_sign_BYTES || !sodium_ready()) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

}  // namespace update::ed25519
