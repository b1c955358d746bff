#include "support/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace support {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::uint8_t kNotSymbol = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kNotSymbol;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

}  // namespace

// Both directions write into a buffer sized once: the engine encodes and
// decodes documents of megabytes several times per update, and a character
// appended at a time costs a capacity check each.
std::string base64_encode(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::string out((n + 2) / 3 * 4, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kPad;
    o[3] = kPad;
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kPad;
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // One left-to-right pass decides every symbol error, so the reported offset
  // is always the earliest byte that cannot belong to a valid text. A pad may
  // only open a run after the second or third symbol of a group; anything but
  // another pad after that run means the run itself was misplaced.
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == kPad) {
      if (pads == 0) {
        if (symbols % 4 < 2) return fail(fmt::format("Invalid symbol {}, offset {}.", byte, i));
        first_pad = i;
      }
      ++pads;
      continue;
    }
    if (kTable[byte] == kNotSymbol)
      return fail(fmt::format("Invalid symbol {}, offset {}.", byte, i));
    if (pads != 0) {
      return fail(
          fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(kPad), first_pad));
    }
    ++symbols;
  }

  const std::size_t tail = symbols % 4;
  if (tail == 1) return fail(fmt::format("Invalid input length: {}", symbols));
  const std::size_t needed = tail == 0 ? 0 : 4 - tail;
  if (pads != needed) return fail("Invalid padding");

  if (tail != 0) {
    const std::size_t last = symbols - 1;
    const auto byte = static_cast<unsigned char>(text[last]);
    const std::uint8_t spare_mask = tail == 2 ? 0x0f : 0x03;
    if ((kTable[byte] & spare_mask) != 0) {
      return fail(fmt::format("Invalid last symbol {}, offset {}.", byte, last));
    }
  }

  std::string out(symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1), '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4, o += 3) {
    std::uint32_t v = (std::uint32_t{kTable[p[i]]} << 18) |
                      (std::uint32_t{kTable[p[i + 1]]} << 12) |
                      (std::uint32_t{kTable[p[i + 2]]} << 6) | kTable[p[i + 3]];
    o[0] = static_cast<char>((v >> 16) & 0xff);
    o[1] = static_cast<char>((v >> 8) & 0xff);
    o[2] = static_cast<char>(v & 0xff);
  }
  if (tail >= 2) {
    std::uint32_t v = (std::uint32_t{kTable[p[i]]} << 18) | (std::uint32_t{kTable[p[i + 1]]} << 12);
    if (tail == 3) v |= std::uint32_t{kTable[p[i + 2]]} << 6;
    o[0] = static_cast<char>((v >> 16) & 0xff);
    if (tail == 3) o[1] = static_cast<char>((v >> 8) & 0xff);
  }
  return out;
}

}  // namespace support
