#pragma once

#include <oneapi/tbb/enumerable_thread_specific.h>

#include <array>
#include <cstdint>
#include <vector>

#include "zelt/core/observable/pauli_masks.hpp"

namespace zelt {

// The working memory of the grouped energy, owned by whoever evaluates (a search's evaluation
// context, or one call of PauliSum::expectation_value) and reused from one evaluation to the next,
// so that steady-state evaluations allocate nothing. One scratch serves one evaluation at a time.
class EnergyScratch {
 public:
  // Terms of one work item at most, and binary-counter levels of its fold:
  // log2(leaves per superleaf) + 1.
  static constexpr std::size_t kBlockTerms = 64;
  static constexpr std::size_t kMaxLevels = 48;

  // A run of positions in `order`; its terms may have several flip masks.
  struct Block {
    std::uint32_t begin;
    std::uint32_t end;
  };

  // The open subtree sums of one work item, per level and term. Kept per worker thread, off the
  // stack: a work item may run on a thread with a small stack.
  using Levels = std::array<std::array<double, kBlockTerms>, kMaxLevels>;

  std::vector<PauliMasks> masks;           // per term, table order
  std::vector<std::uint32_t> order;        // term indices grouped by flip mask
  std::vector<std::uint64_t> phase_masks;  // per position in order
  std::vector<std::uint32_t> base_turns;   // per position in order
  std::vector<std::uint64_t> flip_masks;   // per position in order
  std::vector<Block> blocks;
  // The masks and block size that order, the per-position masks and blocks were built for: the
  // same sum evaluated again (every evaluation of a search) reuses them instead of sorting anew.
  std::vector<PauliMasks> planned_masks;
  std::size_t planned_block_terms = 0;
  std::vector<double> partial;  // [term * superleaves + superleaf]
  oneapi::tbb::enumerable_thread_specific<Levels> levels;
};

}  // namespace zelt
