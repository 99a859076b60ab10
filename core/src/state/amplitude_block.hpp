#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace zelt {

// The alignment and byte size with which an amplitude block was obtained; the block is released
// with exactly these values.
struct Layout {
  std::size_t align = 64;
  std::size_t size = 0;
};

// Raised instead of allocating when memory that will be written cannot be had: Linux overcommits,
// so an oversized mapping would succeed and the process be killed later, when the pages are
// touched.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The bytes this process can still obtain: the smaller of the system's available memory and what
// its memory cgroup has left.
std::uint64_t available_memory_bytes();

// Throws OutOfMemory when `bytes` (for `what`, e.g. "a 34-qubit search") exceed
// available_memory_bytes().
void ensure_memory_for(std::uint64_t bytes, const std::string& what);

// Obtains a block of layout.size bytes aligned to layout.align (64), filled with zero bytes.
// Throws std::bad_alloc when the memory cannot be had (OutOfMemory for large blocks that the
// machine cannot hold).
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
