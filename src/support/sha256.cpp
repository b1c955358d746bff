/*
 * Computes SHA-256 through OpenSSL's EVP interface and writes digests as lowercase hexadecimal.
 * The algorithm object is fetched once and shared by the one-shot sha256() and by every Sha256
 * context. A Sha256 owns one EVP context, and finish() reinitializes it so the same object can
 * hash again. A moved-from object gets a fresh context on its next update or finish. Library
 * failures abort through broken(), while a failed context allocation throws std::bad_alloc.
 */
#include "support/sha256.hpp"

#include <cstdlib>
#include <new>
#include <string>

#include <openssl/evp.h>

#include "support/diagnostic.hpp"

namespace support {
namespace {

// A failure here means the crypto library cannot give SHA-256 at all; no
// caller could go on verifying anything, so it is not reported as a message.
[[noreturn]] void broken(const char* what) {
  diagnostic(std::string("SHA-256 unavailable: ") + what + " failed");
  std::abort();
}

// Fetched once: looking the algorithm up by name on every init is a
// measurable share of hashing many small files.
const EVP_MD* algorithm() {
  // A function-local static is initialized once even with concurrent callers; the fetched
  // algorithm is not released.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) broken("EVP_MD_fetch");
    return fetched;
  }();
  return md;
}

EVP_MD_CTX* fresh_context() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex2(ctx, algorithm(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    broken("EVP_DigestInit_ex2");
  }
  return ctx;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string hex(std::string_view bytes) {
  // Two digits per byte, high nibble first: byte 0xA5 becomes "a5".
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

std::string hex(const Sha256Digest& digest) {
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int length = 0;
  // A digest of any length other than 32 bytes also counts as a failure.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, algorithm(), nullptr) != 1 ||
      length != out.size()) {
    broken("EVP_Digest");
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

Sha256::Sha256() : ctx_(fresh_context()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha256::update(const void* data, std::size_t size) {
  // A moved-from object has no context; one is made on demand.
  if (ctx_ == nullptr) ctx_ = fresh_context();
  if (size == 0) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) != 1) broken("EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
  if (ctx_ == nullptr) ctx_ = fresh_context();
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != out.size()) {
    broken("EVP_DigestFinal_ex");
  }
  // Reinitializing the same context starts the next digest with no new allocation.
  if (EVP_DigestInit_ex2(ctx, algorithm(), nullptr) != 1) broken("EVP_DigestInit_ex2");
  return out;
}

}  // namespace support
