#pragma once

// What the pieces of the JSON library share: the blocks the reader carves a
// tree from, which values give their pieces back to when they are freed.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace json::detail {

// The reader carves the long strings and the container buffers of one tree
// out of a few large blocks instead of asking the allocator for each: one
// allocation per block, no header or rounding per piece. Each block counts
// the pieces still in use; whoever gives back the last one frees the block.
// A piece stays an ordinary owned buffer: values move, swap and leave their
// tree as before, and a carved buffer that has to grow moves to the heap.
struct Block {
  // Pieces in use, plus kReaderHold while the reader still carves from it.
  std::atomic<std::int64_t> live;
  // The length of the block's own mapping, or 0 for a block from malloc.
  std::size_t mapped;
};

// Frees a block whose pieces have all been given back.
void free_block(Block* block) noexcept;

// Gives one piece back to its block, found `offset` bytes before it.
inline void give_back(const void* piece, std::size_t offset) noexcept {
  auto* block =
      reinterpret_cast<Block*>(const_cast<char*>(static_cast<const char*>(piece)) - offset);
  if (block->live.fetch_sub(1, std::memory_order_acq_rel) == 1) free_block(block);
}

class Carver {
 public:
  // The first block is sized from the document; later ones double.
  explicit Carver(std::size_t document)
      : next_(std::clamp<std::size_t>(document / 2, kFirstMin, kFirstMax)) {}
  Carver(const Carver&) = delete;
  Carver& operator=(const Carver&) = delete;
  ~Carver() { retire(); }

  // `bytes` aligned to `align` (at most 8), or nullptr for a piece that
  // should have an allocation of its own; `offset` is its place in the block.
  char* take(std::size_t bytes, std::size_t align, std::size_t& offset) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + bytes > size_) {
      if (bytes > kLargestPiece) return take_alone(bytes, offset);
      open(bytes);
      at = used_;
    }
    used_ = at + bytes;
    ++pieces_;
    offset = at;
    return reinterpret_cast<char*>(block_) + at;
  }

 private:
  static constexpr std::size_t kFirstMin = 512;
  static constexpr std::size_t kFirstMax = std::size_t{1} << 20;
  static constexpr std::size_t kBlockMax = std::size_t{8} << 20;
  static constexpr std::size_t kLargestPiece = std::size_t{256} << 10;

  // A piece too large to share a block gets a mapped block of its own when
  // it nearly fills whole huge pages (a huge page is held whole once
  // touched), and malloc otherwise (nullptr).
  char* take_alone(std::size_t bytes, std::size_t& offset);
  // Starts a new block with room for `bytes` at least.
  void open(std::size_t bytes);

  // Hands the block over to its pieces: from now on the last one to go
  // frees it (at once when none is left).
  void retire() noexcept;

  Block* block_ = nullptr;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
  std::size_t pieces_ = 0;
  std::size_t next_;
};

}  // namespace json::detail
