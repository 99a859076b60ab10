#include "zelt/core/state/amplitude_block.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <string>

namespace zelt {
namespace {

// Blocks from 64 KiB (4096 amplitudes) up come straight from the kernel: anonymous pages are
// zero-filled on first touch, so a new state costs no clearing pass, large ones can be backed by
// huge pages, and released ones are kept for reuse, so that the copies of a search do not fault
// in fresh pages (on the pool, page faults of one block contend for the process's memory map).
constexpr std::size_t kMapThreshold = std::size_t{64} << 10;

// Blocks from 1 GiB up are checked against the memory that can still be had before mapping.
constexpr std::size_t kCheckThreshold = std::size_t{1} << 30;

std::uint64_t meminfo_available() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return std::numeric_limits<std::uint64_t>::max();
}

// What the process's cgroup (v2) still allows, or no limit.
std::uint64_t cgroup_available() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::uint64_t result = std::numeric_limits<std::uint64_t>::max();
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    const std::string dir = "/sys/fs/cgroup" + line.substr(3);
    std::ifstream max_file(dir + "/memory.max");
    std::ifstream current_file(dir + "/memory.current");
    std::string max_text;
    std::uint64_t current = 0;
    if (max_file >> max_text && max_text != "max" && current_file >> current) {
      const std::uint64_t limit = std::stoull(max_text);
      result = limit > current ? limit - current : 0;
    }
  }
  return result;
}

std::string gib(std::uint64_t bytes) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(1);
  text << static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << 30) << " GiB";
  return text.str();
}

void* map_block(std::size_t size) {
  if (size >= kCheckThreshold) ensure_memory_for(size, "a state vector");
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

std::uint64_t available_memory_bytes() {
  const std::uint64_t system = meminfo_available();
  const std::uint64_t group = cgroup_available();
  return system < group ? system : group;
}

void ensure_memory_for(std::uint64_t bytes, const std::string& what) {
  const std::uint64_t available = available_memory_bytes();
  if (bytes > available) {
    throw OutOfMemory(what + " needs " + gib(bytes) + " but only " + gib(available) +
                      " of memory is available");
  }
}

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
