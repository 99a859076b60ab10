#pragma once

#include <cstddef>

namespace zelt {

// The alignment and byte size with which an amplitude block was obtained; the block is released
// with exactly these values.
struct Layout {
  std::size_t align = 64;
  std::size_t size = 0;
};

// Obtains a block of layout.size bytes aligned to layout.align (64), filled with zero bytes.
// Throws std::bad_alloc when the memory cannot be had.
void* allocate_zeroed_block(const Layout& layout);

// Obtains a block like allocate_zeroed_block whose contents the caller overwrites at once.
void* allocate_block(const Layout& layout);

// Releases a block obtained with the same layout. Null is ignored. A large block is kept for the
// next allocate_block of the same size (one per size), so that the copies a search makes for
// every evaluation reuse pages that are already mapped instead of faulting in fresh ones.
void release_block(void* block, const Layout& layout) noexcept;

// Returns every kept block to the system.
void release_cached_blocks() noexcept;

}  // namespace zelt
