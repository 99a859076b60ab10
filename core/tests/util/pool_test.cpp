#include "util/pool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>

#include "support/values.hpp"

namespace zelt {
namespace {

using testing::kMiB;

constexpr std::size_t kStack = 4 << 20;

struct RoomCase {
  const char* name;
  ThreadRoom room;
  std::size_t wanted;
  std::uint64_t reserve;
  std::size_t expected;
};

class WorkersWithin : public ::testing::TestWithParam<RoomCase> {};

TEST_P(WorkersWithin, CountsTheThreadsThatFit) {
  const RoomCase& c = GetParam();
  EXPECT_EQ(workers_within(c.room, c.wanted, c.reserve, kStack), c.expected);
}

// A thread takes its 4 MiB stack, a guard page and a 64 MiB malloc arena of address space, and
// its stack, the guard and 1 MiB of data.
INSTANTIATE_TEST_SUITE_P(
    Limits, WorkersWithin,
    ::testing::Values(
        RoomCase{"NoLimit", ThreadRoom{}, 15, 0, 15},
        RoomCase{"NoLimitNothingWanted", ThreadRoom{}, 0, 0, 0},
        RoomCase{"TasksKeepOneSpare", ThreadRoom{8, kNoLimit, kNoLimit}, 15, 0, 7},
        RoomCase{"OneTaskLeftMeansCallerAlone", ThreadRoom{1, kNoLimit, kNoLimit}, 15, 0, 0},
        RoomCase{"NoTaskLeft", ThreadRoom{0, kNoLimit, kNoLimit}, 15, 0, 0},
        RoomCase{"AddressSpaceForThree", ThreadRoom{kNoLimit, 3 * (68 * kMiB + 4096), kNoLimit}, 15,
                 0, 3},
        RoomCase{"AddressSpaceJustShortOfThree",
                 ThreadRoom{kNoLimit, 3 * (68 * kMiB + 4096) - 1, kNoLimit}, 15, 0, 2},
        RoomCase{"ReserveComesFirst",
                 ThreadRoom{kNoLimit, 512 * kMiB + 2 * (68 * kMiB + 4096), kNoLimit}, 15,
                 512 * kMiB, 2},
        RoomCase{"ReserveLargerThanRoom", ThreadRoom{kNoLimit, 100 * kMiB, kNoLimit}, 15,
                 512 * kMiB, 0},
        RoomCase{"DataForFour", ThreadRoom{kNoLimit, kNoLimit, 4 * (5 * kMiB + 4096)}, 15, 0, 4},
        RoomCase{"SmallestLimitWins", ThreadRoom{6, 10 * (68 * kMiB + 4096), 3 * (5 * kMiB + 4096)},
                 15, 0, 3},
        RoomCase{"WantedBelowEveryLimit", ThreadRoom{100, kNoLimit, kNoLimit}, 3, 0, 3}),
    [](const ::testing::TestParamInfo<RoomCase>& info) { return info.param.name; });

TEST(ThreadRoom, AddressSpaceLimitLessTheMappedSizeIsTheRoom) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  // A soft limit far above what is mapped: the room is the limit less the mapped size, so below
  // the limit and above the limit less a generous mapped size.
  const std::uint64_t limit = std::uint64_t{64} << 30;
  rlimit lowered = saved;
  lowered.rlim_cur = limit;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < limit) lowered.rlim_cur = saved.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
  const ThreadRoom room = read_thread_room();
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_LT(room.address_space, lowered.rlim_cur);
  EXPECT_GT(room.address_space, lowered.rlim_cur - (std::uint64_t{16} << 30));
}

TEST(Pool, SizedBeforeTheFirstParallelLoopAndNeverEmpty) {
  prepare_pool();
  EXPECT_GE(pool_concurrency(), 1u);
}

}  // namespace
}  // namespace zelt
