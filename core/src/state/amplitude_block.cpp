#include "state/amplitude_block.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zelt {
namespace {

// Blocks from 2 MiB up come straight from the kernel: anonymous pages are zero-filled on first
// touch, so a new state costs no clearing pass, and they can be backed by huge pages.
constexpr std::size_t kMapThreshold = std::size_t{2} << 20;

void* map_block(std::size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(block, size, MADV_HUGEPAGE);
#endif
  return block;
}

// One kept block per power-of-two size; exchanged atomically, so any thread may allocate or
// release.
std::array<std::atomic<void*>, 64> g_kept{};

std::atomic<void*>& kept_slot(std::size_t size) {
  return g_kept[static_cast<std::size_t>(std::countr_zero(size)) & 63];
}

bool cacheable(std::size_t size) { return size >= kMapThreshold && std::has_single_bit(size); }

void* heap_block(const Layout& layout) {
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (layout.size + layout.align - 1) / layout.align * layout.align;
  void* block = std::aligned_alloc(layout.align, rounded == 0 ? layout.align : rounded);
  if (block == nullptr) throw std::bad_alloc();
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
  if (cacheable(layout.size)) {
    if (void* kept = kept_slot(layout.size).exchange(nullptr, std::memory_order_acquire)) {
      return kept;
    }
  }
  if (layout.size >= kMapThreshold) return map_block(layout.size);
  return heap_block(layout);
}

void release_block(void* block, const Layout& layout) noexcept {
  if (block == nullptr) return;
  if (cacheable(layout.size)) {
    void* expected = nullptr;
    if (kept_slot(layout.size)
            .compare_exchange_strong(expected, block, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  if (layout.size >= kMapThreshold) {
    munmap(block, layout.size);
  } else {
    std::free(block);
  }
}

void release_cached_blocks() noexcept {
  for (std::size_t k = 0; k < g_kept.size(); ++k) {
    if (void* kept = g_kept[k].exchange(nullptr, std::memory_order_acquire)) {
      munmap(kept, std::size_t{1} << k);
    }
  }
}

}  // namespace zelt
