#pragma once

// SHA-256 digests, whole or incremental, and their hexadecimal form.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace support {

using Sha256Digest = std::array<unsigned char, 32>;

// Lowercase hexadecimal, most significant nibble first.
std::string hex(std::string_view bytes);
std::string hex(const Sha256Digest& digest);

Sha256Digest sha256(std::string_view bytes);
// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces (files, trees). The
// context is allocated once and reused after finish(), so hashing many files
// costs one allocation.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything given since construction or the last finish();
  // the object then starts over with no input.
  Sha256Digest finish();
  std::string finish_hex() { return hex(finish()); }

 private:
  void* ctx_;  // EVP_MD_CTX, kept opaque so that users need no OpenSSL headers
};

}  // namespace support
