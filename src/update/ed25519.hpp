#pragma once

// Strict Ed25519 signature verification of the update catalogs.

#include <array>
#include <string_view>

#include "support/result.hpp"

namespace update::ed25519 {

using PublicKey = std::array<unsigned char, 32>;

// The raw key of a DER SubjectPublicKeyInfo that holds an Ed25519 public
// key (the 44-byte form: algorithm 1.3.101.112 without parameters and a
// 32-byte BIT STRING) whose 32 bytes decode to a point of the curve.
// Anything else is refused with a message that says what was wrong. A point
// of small or mixed order decodes: `verify` is what refuses to use it.
Result<PublicKey> public_key_from_spki(std::string_view der);

// Ed25519 in its strict form: canonical S, R and the key not of small order,
// a canonical key, the cofactorless equation with R compared encoded.
// `signature` must be 64 bytes.
bool verify(const PublicKey& key, std::string_view message, std::string_view signature);

}  // namespace update::ed25519
