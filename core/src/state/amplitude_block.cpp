#include "zelt/core/state/amplitude_block.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "zelt/core/util/memory_limits.hpp"

namespace zelt {
namespace {

// Blocks from 64 KiB (4096 amplitudes) up come straight from the kernel: anonymous pages are
// zero-filled on first touch, so a new state costs no clearing pass, and large ones can be backed
// by huge pages. A search keeps its evaluation state for reuse (EvaluationContext), so that its
// copies do not fault in fresh pages.
constexpr std::size_t kMapThreshold = std::size_t{64} << 10;

// Blocks from 1 GiB up are checked against the memory that can still be had before mapping.
constexpr std::size_t kCheckThreshold = std::size_t{1} << 30;

[[noreturn]] void throw_allocation_failed(std::size_t size) {
  throw OutOfMemory("could not allocate a state vector of " + std::to_string(size) + " bytes");
}

void* map_block(std::size_t size) {
  if (size >= kCheckThreshold) ensure_memory_for(size, "a state vector");
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw_allocation_failed(size);
#ifdef MADV_HUGEPAGE
  madvise(block, size, MADV_HUGEPAGE);
#endif
  return block;
}

void* heap_block(const Layout& layout) {
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (layout.size + layout.align - 1) / layout.align * layout.align;
  void* block = std::aligned_alloc(layout.align, rounded == 0 ? layout.align : rounded);
  if (block == nullptr) throw_allocation_failed(layout.size);
  return block;
}

}  // namespace

void* allocate_zeroed_block(const Layout& layout) {
  if (layout.size >= kMapThreshold) return map_block(layout.size);
  void* block = heap_block(layout);
  std::memset(block, 0, layout.size);
  return block;
}

void* allocate_block(const Layout& layout) {
  if (layout.size >= kMapThreshold) return map_block(layout.size);
  return heap_block(layout);
}

void release_block(void* block, const Layout& layout) noexcept {
  if (block == nullptr) return;
  if (layout.size >= kMapThreshold) {
    munmap(block, layout.size);
  } else {
    std::free(block);
  }
}

}  // namespace zelt
