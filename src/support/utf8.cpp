#include "support/utf8.hpp"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QOR_UTF8_AVX2 1
#endif

namespace support::utf8 {

namespace {

#if defined(QOR_UTF8_AVX2)

// Thirty-two bytes at a time, after the classification of byte pairs by
// their nibbles (Keiser and Lemire, "Validating UTF-8 in less than one
// instruction per byte", 2021). Each table gives, for one nibble, the set
// of faults a pair with that nibble may belong to; a pair is at fault when
// all three nibbles that decide it agree on one fault. Two continuations in
// a row are a fault unless a lead two or three bytes back asked for them.
enum : std::uint8_t {
  kTooShort = 1 << 0,   // a lead not followed by a continuation
  kTooLong = 1 << 1,    // a continuation after ASCII
  kOverlong3 = 1 << 2,  // E0 80..9F
  kTooLarge = 1 << 3,   // F4 90..BF, F5..FF
  kSurrogate = 1 << 4,  // ED A0..BF
  kOverlong2 = 1 << 5,  // C0, C1
  kTooLarge1000 = 1 << 6,
  kOverlong4 = 1 << 6,  // F0 80..8F
  kTwoConts = 1 << 7,   // a continuation after a continuation
  kCarry = kTooShort | kTooLong | kTwoConts,
};

__attribute__((target("avx2"))) inline __m256i table(
    std::uint8_t a0, std::uint8_t a1, std::uint8_t a2, std::uint8_t a3, std::uint8_t a4,
    std::uint8_t a5, std::uint8_t a6, std::uint8_t a7, std::uint8_t a8, std::uint8_t a9,
    std::uint8_t a10, std::uint8_t a11, std::uint8_t a12, std::uint8_t a13, std::uint8_t a14,
    std::uint8_t a15) {
  return _mm256_setr_epi8(
      static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2), static_cast<char>(a3),
      static_cast<char>(a4), static_cast<char>(a5), static_cast<char>(a6), static_cast<char>(a7),
      static_cast<char>(a8), static_cast<char>(a9), static_cast<char>(a10), static_cast<char>(a11),
      static_cast<char>(a12), static_cast<char>(a13), static_cast<char>(a14),
      static_cast<char>(a15), static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2),
      static_cast<char>(a3), static_cast<char>(a4), static_cast<char>(a5), static_cast<char>(a6),
      static_cast<char>(a7), static_cast<char>(a8), static_cast<char>(a9), static_cast<char>(a10),
      static_cast<char>(a11), static_cast<char>(a12), static_cast<char>(a13),
      static_cast<char>(a14), static_cast<char>(a15));
}

// The block shifted by `n` bytes towards its end, the last `n` bytes of
// `before` coming in at its start.
template <int N>
__attribute__((target("avx2"))) inline __m256i earlier(__m256i block, __m256i before) {
  return _mm256_alignr_epi8(block, _mm256_permute2x128_si256(before, block, 0x21), 16 - N);
}

struct Checker {
  __m256i error;
  __m256i before;
  __m256i incomplete;
};

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

__attribute__((target("avx2"))) inline void check_block(Checker& c, __m256i block) {
  if (_mm256_movemask_epi8(block) == 0) {
    // ASCII: only a sequence cut off at the end of the block before is wrong.
    c.error = _mm256_or_si256(c.error, c.incomplete);
    c.before = block;
    return;
  }
  const __m256i prev1 = earlier<1>(block, c.before);
  const __m256i byte_1_high = _mm256_shuffle_epi8(
      table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
            kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
            kTooShort | kOverlong3 | kSurrogate,
            kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      high_nibbles(prev1));
  constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte_1_low = _mm256_shuffle_epi8(
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
            kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
            kLarge | kSurrogate, kLarge, kLarge),
      _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  constexpr std::uint8_t kCont8 =
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
  constexpr std::uint8_t kCont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
  constexpr std::uint8_t kContAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
  const __m256i byte_2_high = _mm256_shuffle_epi8(
      table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
            kCont8, kCont9, kContAB, kContAB, kTooShort, kTooShort, kTooShort, kTooShort),
      high_nibbles(block));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
  // Bytes two or three after a lead of three or four bytes must be
  // continuations: their high bit says so, to be matched with kTwoConts.
  const __m256i third =
      _mm256_subs_epu8(earlier<2>(block, c.before), _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth =
      _mm256_subs_epu8(earlier<3>(block, c.before), _mm256_set1_epi8(0xF0 - 0x80));
  const __m256i must_be_cont =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  c.error = _mm256_or_si256(c.error, _mm256_xor_si256(must_be_cont, special));
  // A lead in the last three bytes whose sequence needs bytes past the block.
  const __m256i last_leads =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                       static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  c.incomplete = _mm256_subs_epu8(block, last_leads);
  c.before = block;
}

__attribute__((target("avx2"))) bool valid_avx2(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  Checker c{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    check_block(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    // Often enough to stop early on a bad document, rarely enough to cost
    // nothing on a good one.
    if ((i & 0xFFFF) == 0 && !_mm256_testz_si256(c.error, c.error)) return false;
  }
  if (i < n) {
    // The tail, padded with ASCII: a sequence cut off by the end of the text
    // then meets a byte that cannot continue it.
    alignas(32) unsigned char last[32] = {};
    std::memcpy(last, p + i, n - i);
    check_block(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  }
  c.error = _mm256_or_si256(c.error, c.incomplete);
  return _mm256_testz_si256(c.error, c.error) != 0;
}

#endif

}  // namespace

bool valid(std::string_view text) {
#if defined(QOR_UTF8_AVX2)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && text.size() >= 64) return valid_avx2(text);
#endif
  return valid_by_steps(text);
}

}  // namespace support::utf8
