// The blocks a parsed tree is carved from, and their huge-page mappings.

#include "support/json.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/json/internal.hpp"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace json {

namespace detail {

namespace {

constexpr std::int64_t kReaderHold = std::int64_t{1} << 48;

// Large blocks are mapped on their own, aligned to and asking for huge
// pages where the system offers them on request. A large document is read
// once per process start, and there the tree's first touch of every 4 KiB
// page costs more than the parse itself; a 2 MiB page takes one fault.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

bool huge_pages_on_request() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  static const bool offered = [] {
    char text[64] = {};
    const int fd = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    // "always [madvise] never": the bracketed word is the one in force.
    return n > 0 && std::strstr(text, "[never]") == nullptr;
  }();
  return offered;
#else
  return false;
#endif
}

std::atomic<std::size_t> g_mapped_bytes{0};

// A mapping of `size` bytes (a multiple of kHugePage) starting on a huge
// page boundary, or nullptr where there is none to be had.
void* map_block(std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  void* raw =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned != start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + size;
  if (tail != start + size + kHugePage)
    ::munmap(reinterpret_cast<void*>(tail), start + size + kHugePage - tail);
  auto* block = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the block still works, a page at a time.
  (void)::madvise(block, size, MADV_HUGEPAGE);
  g_mapped_bytes.fetch_add(size, std::memory_order_relaxed);
  return block;
#else
  (void)size;
  return nullptr;
#endif
}

// A block for `size` bytes, mapped when it is large enough to fill huge pages.
Block* new_block(std::size_t size, std::int64_t live) {
  std::size_t mapped = 0;
  void* raw = nullptr;
  if (size >= kHugePage && huge_pages_on_request()) {
    mapped = (size + kHugePage - 1) & ~(kHugePage - 1);
    raw = map_block(mapped);
    if (raw == nullptr) mapped = 0;
  }
  if (raw == nullptr) raw = std::malloc(size);
  if (raw == nullptr) throw std::bad_alloc();
  return new (raw) Block{{live}, mapped};
}

}  // namespace

void free_block(Block* block) noexcept {
  const std::size_t mapped = block->mapped;
  block->~Block();
  if (mapped == 0) {
    std::free(block);
    return;
  }
#if defined(__linux__)
  ::munmap(block, mapped);
  g_mapped_bytes.fetch_sub(mapped, std::memory_order_relaxed);
#endif
}

char* Carver::take_alone(std::size_t bytes, std::size_t& offset) {
  const std::size_t size = sizeof(Block) + bytes;
  const std::size_t whole = (size + kHugePage - 1) & ~(kHugePage - 1);
  if (size < kHugePage || whole - size > size / 8 || !huge_pages_on_request()) return nullptr;
  Block* block = new_block(size, 1);
  if (block->mapped == 0) {
    free_block(block);
    return nullptr;
  }
  offset = sizeof(Block);
  return reinterpret_cast<char*>(block) + offset;
}

void Carver::open(std::size_t bytes) {
  retire();
  const std::size_t size = std::max(next_, bytes + sizeof(Block));
  block_ = new_block(size, kReaderHold);
  size_ = size;
  used_ = sizeof(Block);
  pieces_ = 0;
  next_ = std::min(next_ * 2, kBlockMax);
}

void Carver::retire() noexcept {
  if (block_ == nullptr) return;
  const auto pieces = static_cast<std::int64_t>(pieces_);
  if (block_->live.fetch_add(pieces - kReaderHold, std::memory_order_acq_rel) ==
      kReaderHold - pieces) {
    free_block(block_);
  }
  block_ = nullptr;
  size_ = used_ = 0;
}

}  // namespace detail

std::size_t mapped_tree_bytes() noexcept {
  return detail::g_mapped_bytes.load(std::memory_order_relaxed);
}

}  // namespace json
