// The key decoder takes exactly the 32-byte strings that decode to a point of
// the curve (RFC 8032, 5.1.3, with the leniency the verifier itself has:
// y is read modulo p and a zero x may carry either sign). Whether such a
// point is then good enough to verify with is the verifier's business.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "update/ed25519.hpp"

namespace {

std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A DER SubjectPublicKeyInfo around a raw 32-byte key.
std::string spki(const std::string& raw) { return hex_to_bytes("302a300506032b6570032100") + raw; }

const std::string not_a_point = "Invalid Ed25519 public key: not the encoding of a curve point";

TEST(PublicKeyDecoder, TakesEveryPointAndRefusesWhatIsNone) {
  struct Case {
    const char* name;
    const char* key;  // hex, little-endian y with the sign of x in the top bit
    bool point;
  } cases[] = {
      {"RFC 8032 test 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"identity (small order)", "0100000000000000000000000000000000000000000000000000000000000000",
       true},
      {"order 2, y = -1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"order 2 with x = 0 signed negative",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true},
      {"order 4, y = 0", "0000000000000000000000000000000000000000000000000000000000000000", true},
      {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", true},
      {"mixed order", "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43", true},
      {"y = p + 1, read as the identity",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = 2", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 2, x signed negative",
       "0200000000000000000000000000000000000000000000000000000000000080", false},
      {"y = 7", "0700000000000000000000000000000000000000000000000000000000000000", false},
      {"y = p + 2, read as y = 2",
       "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = hex_to_bytes(c.key);
    auto key = update::ed25519::public_key_from_spki(spki(raw));
    if (c.point) {
      ASSERT_TRUE(key.has_value()) << key.error();
      EXPECT_EQ(std::string(key->begin(), key->end()), raw);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), not_a_point);
    }
  }
}

// Independent of the library behind the decoder: y names a point exactly when
// (y^2 - 1) / (d y^2 + 1) is a square modulo p (Euler's criterion).
bool names_a_point(const update::ed25519::PublicKey& key) {
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  auto bn = [] { return Bn(BN_new(), &BN_free); };
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  Bn p = bn(), d = bn(), y = bn(), t = bn(), u = bn(), v = bn(), e = bn(), one = bn();
  BN_one(one.get());
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // d = -121665 / 121666
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());

  unsigned char be[32];
  for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
  be[0] &= 0x7f;
  BN_bin2bn(be, 32, y.get());
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), t.get(), d.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(u.get(), u.get(), v.get(), p.get(), ctx.get());
  if (BN_is_zero(u.get())) return true;
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), u.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

TEST(PublicKeyDecoder, AgreesWithTheCurveEquationOnArbitraryStrings) {
  std::mt19937_64 rng(25519);
  int points = 0, refused = 0;
  for (int i = 0; i < 400; ++i) {
    update::ed25519::PublicKey raw;
    for (auto& b : raw) b = static_cast<unsigned char>(rng());
    const bool expected = names_a_point(raw);
    auto key = update::ed25519::public_key_from_spki(spki(std::string(raw.begin(), raw.end())));
    EXPECT_EQ(key.has_value(), expected) << "key #" << i;
    if (!key) {
      EXPECT_EQ(key.error(), not_a_point);
    }
    (expected ? points : refused) += 1;
  }
  // About half of all strings are points: both sides were exercised.
  EXPECT_GT(points, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
