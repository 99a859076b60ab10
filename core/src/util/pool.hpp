#pragma once

#include <cstddef>
#include <cstdint>

#include "util/process_limits.hpp"

// The set-up of the process-wide oneTBB pool that PoolPolicy runs on.
//
// oneTBB creates its worker threads lazily, on pool threads as well as on the caller, and aborts
// the process when pthread_create fails there. So the pool is never allowed more workers than the
// process can still create: before its first parallel loop the pool is capped (a
// global_control on max_allowed_parallelism) to what the pids cgroups, the user's process limit,
// the address-space limit and the data limit leave, down to the calling thread alone. A scheduler
// handle keeps the workers between searches, and lets a fork join them first, so that the child
// (and the parent) start a full pool afresh instead of the child inheriting a scheduler whose
// threads it does not have.
namespace zelt {

// What the process may still take, from its limits; kNoLimit where there is none.
struct ThreadRoom {
  // The smallest of pids.max - pids.current on the pids cgroup paths and of RLIMIT_NPROC less the
  // user's tasks.
  std::uint64_t tasks = kNoLimit;
  std::uint64_t address_space = kNoLimit;  // RLIMIT_AS less the mapped size (VmSize)
  std::uint64_t data = kNoLimit;           // RLIMIT_DATA less the data size (VmData)
};

// Reads this process's room from /proc and its cgroups.
ThreadRoom read_thread_room();

// How many of `wanted` worker threads fit into `room` once `reserve_bytes` of it are kept for
// memory the caller is about to allocate, each thread taking a stack of `stack_bytes`.
std::size_t workers_within(const ThreadRoom& room, std::size_t wanted, std::uint64_t reserve_bytes,
                           std::size_t stack_bytes);

// Sizes the pool, if it has not been sized since the process started (or forked), to the workers
// that fit beside `reserve_bytes` still to be allocated. PoolPolicy calls it with nothing
// reserved before every parallel loop; a search whose blocks are large calls it first with their
// size (when they cannot fit at all, the sizing is left to a later call). Cheap once sized.
// Throws std::bad_alloc if the pool's own objects cannot be made.
void prepare_pool(std::uint64_t reserve_bytes = 0);

// The concurrency (calling thread included) the pool was last sized to; 0 before that.
std::size_t pool_concurrency();

// The concurrency (calling thread included) that a parallel loop started now runs at, at most:
// the pool's when it is sized, otherwise oneTBB's default (the sizing can only lower it).
std::size_t expected_pool_concurrency();

// Half the second-level cache of the threads a parallel loop started now may run on (the per-core
// L2 as the C library reports it, 1 MiB where it reports none, times the smaller of the current
// arena's concurrency and the global parallelism limit). A loop whose data fits in this is worth
// cutting the same way every time, so that each piece stays in the cache of the core that last
// touched it.
std::uint64_t pool_cache_bytes();

}  // namespace zelt
