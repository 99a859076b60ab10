#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zelt/core/util/error.hpp"
#include "zelt/core/util/memory_limits.hpp"

namespace zelt {

// The alignment and byte size with which an amplitude block was obtained; the block is released
// with exactly these values.
struct Layout {
  std::size_t align = 64;
  std::size_t size = 0;
};

// Obtains a block of layout.size bytes aligned to layout.align (64), filled with zero bytes.
// Throws OutOfMemory, naming the bytes, when the memory cannot be had (also for large blocks that
// the machine cannot hold).
void* allocate_zeroed_block(const Layout& layout);

// Obtains a block like allocate_zeroed_block whose contents the caller overwrites at once.
void* allocate_block(const Layout& layout);

// Releases a block obtained with the same layout. Null is ignored.
void release_block(void* block, const Layout& layout) noexcept;

}  // namespace zelt
