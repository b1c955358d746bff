#include <cstddef>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/base64.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------- Base64

TEST(Base64, EncodesTheStandardVectors) {
  // RFC 4648 section 10.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(support::base64_encode(plain), encoded) << plain;
    auto decoded = support::base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, RoundTripsEveryByteValueAndEveryTailLength) {
  std::mt19937 rng(7);
  for (std::size_t length = 0; length < 70; ++length) {
    std::string bytes(length, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng() & 0xff);
    const std::string text = support::base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = support::base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, bytes);
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(support::base64_decode(support::base64_encode(all)).value(), all);
  // The two symbols beyond letters and digits are the standard ones.
  EXPECT_EQ(support::base64_encode("\xfb\xff"), "+/8=");
}

struct DecodeFailure {
  std::string text;
  std::string message;
};

class Base64Refusal : public testing::TestWithParam<DecodeFailure> {};

TEST_P(Base64Refusal, GivesTheDecodersMessage) {
  auto result = support::base64_decode(GetParam().text);
  ASSERT_FALSE(result.has_value()) << "decoded to " << testing::PrintToString(*result);
  EXPECT_EQ(result.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Base64Refusal,
    testing::Values(
        // Bytes outside the alphabet, reported at their own offset.
        DecodeFailure{"Zm9v*mFy", "Invalid symbol 42, offset 4."},
        DecodeFailure{"Zm9vYmF-", "Invalid symbol 45, offset 7."},    // URL-safe minus
        DecodeFailure{"Zm9vYmF_", "Invalid symbol 95, offset 7."},    // URL-safe underline
        DecodeFailure{"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},  // line break
        DecodeFailure{"Zm9v YmFy", "Invalid symbol 32, offset 4."},
        DecodeFailure{"Zm\0v"s, "Invalid symbol 0, offset 2."},
        DecodeFailure{"Zm9\xc3\xa9", "Invalid symbol 195, offset 3."},  // non-ASCII byte value
        DecodeFailure{"*Q", "Invalid symbol 42, offset 0."},
        // A foreign byte after a pad is still that byte's fault.
        DecodeFailure{"QQ=*", "Invalid symbol 42, offset 3."},
        // Misplaced pads: opening a group, after one symbol, or followed by data.
        DecodeFailure{"Q=Q=", "Invalid symbol 61, offset 1."},
        DecodeFailure{"====", "Invalid symbol 61, offset 0."},
        DecodeFailure{"Q===", "Invalid symbol 61, offset 1."},
        DecodeFailure{"Zm9v=", "Invalid symbol 61, offset 4."},
        DecodeFailure{"QQ=Q", "Invalid symbol 61, offset 2."},
        DecodeFailure{"QQ==QQ==", "Invalid symbol 61, offset 2."},
        DecodeFailure{"QUI=QQ==", "Invalid symbol 61, offset 3."},
        // A lone symbol in the last group, counted in symbols.
        DecodeFailure{"Q", "Invalid input length: 1"},
        DecodeFailure{"Zm9vY", "Invalid input length: 5"},
        // Pads missing or too many.
        DecodeFailure{"QQ", "Invalid padding"}, DecodeFailure{"QQ=", "Invalid padding"},
        DecodeFailure{"QUI", "Invalid padding"}, DecodeFailure{"QQ===", "Invalid padding"},
        DecodeFailure{"QUI==", "Invalid padding"}, DecodeFailure{"QUI===", "Invalid padding"},
        // Spare bits of the last symbol set.
        DecodeFailure{"QR==", "Invalid last symbol 82, offset 1."},
        DecodeFailure{"Zm9=", "Invalid last symbol 57, offset 2."},
        DecodeFailure{"Zm9vYh==", "Invalid last symbol 104, offset 5."}));

TEST(Base64, AcceptsTheEmptyText) {
  auto result = support::base64_decode("");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
}

// ---------------------------------------------------------------- SHA-256

// FIPS 180-4 examples (and the empty message).
TEST(Sha256, MatchesTheStandardVectors) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(support::sha256_hex(message), expected) << message;
    EXPECT_EQ(support::hex(support::sha256(message)), expected);
    support::Sha256 stream;
    stream.update(message);
    EXPECT_EQ(stream.finish_hex(), expected);
  }
}

TEST(Sha256, StreamsOneMillionAInUnevenChunks) {
  constexpr std::string_view kExpected =
      "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  const std::string block(4099, 'a');
  support::Sha256 stream;
  std::size_t fed = 0;
  std::size_t step = 1;
  while (fed < 1000000) {
    const std::size_t n = std::min({step, block.size(), 1000000 - fed});
    stream.update(std::string_view(block.data(), n));
    fed += n;
    step = step * 7 % 4099 + 1;  // 1, 8, 57, ... sizes straddling the 64-byte block edge
  }
  EXPECT_EQ(stream.finish_hex(), kExpected);
  EXPECT_EQ(support::sha256_hex(std::string(1000000, 'a')), kExpected);
}

TEST(Sha256, StartsOverAfterFinishAndAfterAMove) {
  support::Sha256 stream;
  stream.update("ab");
  stream.update("");
  stream.update("c");
  EXPECT_EQ(stream.finish_hex(), support::sha256_hex("abc"));
  // Nothing of "abc" survives into the next digest.
  EXPECT_EQ(stream.finish_hex(), support::sha256_hex(""));
  stream.update("a");
  support::Sha256 moved(std::move(stream));
  moved.update("bc");
  EXPECT_EQ(moved.finish_hex(), support::sha256_hex("abc"));
}

TEST(Hex, WritesLowercaseMostSignificantNibbleFirst) {
  EXPECT_EQ(support::hex("\x00\x01\xab\xff\x10"s), "0001abff10");
  EXPECT_EQ(support::hex(""), "");
}

// ---------------------------------------------------------------- Unicode

TEST(Unicode, NfcCheckCompares) {
  EXPECT_TRUE(support::is_nfc(""));
  EXPECT_TRUE(support::is_nfc("plain/ascii.txt"));
  EXPECT_TRUE(support::is_nfc("caf\xc3\xa9"));    // precomposed e-acute
  EXPECT_FALSE(support::is_nfc("cafe\xcc\x81"));  // e + combining acute
  EXPECT_FALSE(support::is_nfc("\xe2\x84\xab"));  // angstrom sign, a singleton
  EXPECT_TRUE(support::is_nfc("\xef\xac\x81"));   // fi ligature: compatibility only
  EXPECT_TRUE(support::is_nfc("a\0b"s));
  EXPECT_TRUE(support::is_nfc("\xf0\x9f\x98\x80"));  // above U+FFFF
  // Invalid UTF-8 is never NFC.
  EXPECT_FALSE(support::is_nfc("\xff"));
  EXPECT_FALSE(support::is_nfc("caf\xc3"));
  EXPECT_FALSE(support::is_nfc("\xed\xa0\x80"));  // encoded surrogate
}

TEST(Unicode, LowerCasesWithTheFullDefaultMapping) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"ABC/Def.TXT", "abc/def.txt"},
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // final sigma
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},                                  // sigma not final
      {"\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2",
       "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"\xc4\xb0", "i\xcc\x87"},  // capital I with dot: expands to two characters
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret, above U+FFFF
  };
  for (const auto& [text, lowered] : cases) {
    auto result = support::to_lower(text);
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_EQ(*result, lowered) << text;
  }
  EXPECT_FALSE(support::to_lower("A\xc0\xaf").has_value());
}

// Plain ASCII takes a short road past ICU; with one character beside it
// that is not ASCII, the same text goes through ICU. Both must agree for
// every ASCII character.
TEST(Unicode, PlainAsciiAgreesWithTheFullMapping) {
  const std::string other = "\xc3\x89";  // E-acute, lower-cased to \xc3\xa9
  for (int c = 0; c < 128; ++c) {
    const std::string text = "a" + std::string(1, static_cast<char>(c)) + "Z";
    SCOPED_TRACE(c);
    auto fast = support::to_lower(text);
    auto full = support::to_lower(text + other);
    ASSERT_TRUE(fast && full);
    EXPECT_EQ(*fast + "\xc3\xa9", *full);
    EXPECT_EQ(support::is_nfc(text), support::is_nfc(text + other));
  }
}

TEST(Unicode, Utf8ValidityAgreesWithAWalkOnRandomText) {
  // Bytes from the edges of every range the rules draw, so that random
  // texts are often just valid and often just not.
  const unsigned char alphabet[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                    0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                    0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  const char32_t edges[] = {0x7F,   0x80,   0x7FF,   0x800,   0xFFF,   0x1000,  0xD7FF,
                            0xE000, 0xFFFF, 0x10000, 0x3FFFF, 0x40000, 0x10FFFF};
  std::mt19937 rng(17);
  int valid = 0;
  for (int round = 0; round < 20000; ++round) {
    // ASCII runs and multi-byte text, and now and then a few bytes drawn
    // from the alphabet, mostly leads followed by continuations.
    std::string text;
    const std::size_t size = 64 + rng() % 100;
    while (text.size() < size) {
      const unsigned pick = rng() % 16;
      if (pick < 6) {
        text.append(rng() % 40, 'a');
      } else if (pick < 15) {
        support::utf8::append(text, edges[rng() % std::size(edges)] - rng() % 3);
      } else {
        for (std::size_t j = 0, n = 1 + rng() % 4; j < n; ++j) {
          const bool cont = j > 0 && rng() % 4 != 0;
          text += static_cast<char>(cont ? 0x80 + rng() % 0x40 : alphabet[rng() % sizeof alphabet]);
        }
      }
    }
    const bool expected = support::utf8::valid_by_steps(text);
    valid += expected;
    ASSERT_EQ(support::valid_utf8(text), expected) << testing::PrintToString(text);
  }
  // Both verdicts were put to the test.
  EXPECT_GT(valid, 2000);
  EXPECT_LT(valid, 18000);
}

TEST(Unicode, Utf8ValidityAndUtf16Length) {
  const std::pair<std::string, bool> validity[] = {
      {"", true},
      {"a\0b"s, true},
      {"\x7f", true},
      {"\xc2\x80", true},
      {"\xef\xbf\xbf", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xed\xbf\xbf", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},      // lone continuation
      {"\xe2\x82", false},  // truncated
      {"\xe2\x28\xa1", false},
  };
  for (const auto& [text, valid] : validity) {
    EXPECT_EQ(support::valid_utf8(text), valid) << testing::PrintToString(text);
    EXPECT_EQ(support::utf16_length(text).has_value(), valid);
    // Long texts are checked many bytes at a time: the same verdict wherever
    // the sequence falls against those blocks, after ASCII or after other
    // multi-byte text, and at the very end.
    for (const std::string& before : {"a"s, "\xc3\xa9"s, "\xf0\x9f\x93\xa6"s}) {
      for (std::size_t shift = 0; shift < 70; ++shift) {
        std::string head;
        while (head.size() + before.size() <= shift) head += before;
        head.append(shift - head.size(), 'x');
        const std::string inside = head + text + std::string(80, 'y');
        const std::string at_end = std::string(64, 'z') + head + text;
        EXPECT_EQ(support::valid_utf8(inside), valid)
            << testing::PrintToString(text) << " after " << shift;
        EXPECT_EQ(support::valid_utf8(at_end), valid)
            << testing::PrintToString(text) << " ending after " << shift;
      }
    }
  }
  EXPECT_EQ(support::utf16_length("abc"), 3u);
  EXPECT_EQ(support::utf16_length("\xc3\xa9\xe2\x82\xac"), 2u);
  EXPECT_EQ(support::utf16_length("\xf0\x9f\x98\x80x"), 3u);
}

}  // namespace
