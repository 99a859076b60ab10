/*
 * Checks that a range cut into slices for parallel work is covered exactly once, and that the
 * cache size reported for the pool follows the thread limit. The slice cases run the same body
 * under both partition choices, selected by the byte count they pass.
 */
#include "util/parallel.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "util/pool.hpp"

namespace zelt {
namespace {

struct SliceCase {
  const char* name;
  std::uint64_t begin;
  std::uint64_t end;
  std::uint64_t grain;
  std::uint64_t bytes;  // 0: cache-resident (static partition); huge: balanced pieces
};

class ForEachSlice : public ::testing::TestWithParam<SliceCase> {};

// Every element is handled exactly once, in pieces of consecutive elements, whichever way the
// range is cut.
TEST_P(ForEachSlice, HandlesEveryElementOnce) {
  const SliceCase& c = GetParam();
  // Counters start at index 0 rather than at begin, so a slice that strays below the range shows
  // too. They are atomic because slices may run on several threads at once.
  std::vector<std::atomic<int>> seen(c.end);
  std::atomic<bool> empty_piece{false};
  PoolPolicy::for_each_slice(c.begin, c.end, c.grain, c.bytes,
                             [&](std::uint64_t b, std::uint64_t e) {
                               // For the empty range 9..9 this means the body must not be called
                               // at all.
                               if (b >= e) empty_piece = true;
                               for (std::uint64_t i = b; i < e; ++i) seen[i].fetch_add(1);
                             });
  EXPECT_FALSE(empty_piece);
  for (std::uint64_t i = 0; i < c.end; ++i) {
    ASSERT_EQ(seen[i].load(), i >= c.begin ? 1 : 0) << "element " << i;
  }
}

constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;

// The odd lengths leave a remainder: 12345 - 17 = 12328 elements are 1761 grains of 7 and one
// element over.
INSTANTIATE_TEST_SUITE_P(
    Cuts, ForEachSlice,
    ::testing::Values(SliceCase{"ResidentManyPieces", 0, 100000, 64, 0},
                      SliceCase{"ResidentFewerPiecesThanThreads", 0, 300, 128, 0},
                      SliceCase{"ResidentOffsetOddLength", 17, 12345, 7, 0},
                      SliceCase{"StreamedManyPieces", 0, 100000, 64, kHuge},
                      SliceCase{"StreamedOffsetOddLength", 17, 12345, 7, kHuge},
                      SliceCase{"SinglePiece", 5, 69, 64, 0}, SliceCase{"Empty", 9, 9, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The cache the partition choice compares against follows the threads a loop may use.
TEST(PoolCacheBytes, ScalesWithTheParallelismLimit) {
  const std::uint64_t all = pool_cache_bytes();
  ASSERT_GT(all, 0u);
  {
    // The limit holds only while this object lives, so the inner block ends it before the last
    // check.
    oneapi::tbb::global_control one(oneapi::tbb::global_control::max_allowed_parallelism, 1);
    const std::uint64_t single = pool_cache_bytes();
    EXPECT_GT(single, 0u);
    // Equality is allowed, since the full pool may itself have just one thread.
    EXPECT_LE(single, all);
  }
  EXPECT_EQ(pool_cache_bytes(), all);
}

}  // namespace
}  // namespace zelt
