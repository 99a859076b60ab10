#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/partitioner.h>

#include <cstdint>

#include "util/pool.hpp"

// Execution policies for the data-parallel loops. Every loop is written once against a policy:
// SerialPolicy runs it on the calling thread, PoolPolicy on the process-wide oneTBB pool (sized by
// util/pool.hpp before its first loop). Both cut a range the same way, so the two give
// bit-identical sums.
//
// The cut is fixed: a range longer than `grain` is halved at begin + (end - begin) / 2,
// recursively, and each leaf adds its elements in index order to a running sum that starts at -0.0;
// the two halves' sums are then added, left + right. This is exactly the split of
// tbb::blocked_range under a simple_partitioner, which parallel_deterministic_reduce keeps
// independent of the core count, so a result depends only on its inputs and the grain.
namespace zelt {

struct SerialPolicy {
  // leaf(b, e) returns the sum of elements [b, e) in index order, started from -0.0.
  template <class Leaf>
  static double tree_sum(std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
                         const Leaf& leaf) {
    if (end - begin <= grain) return leaf(begin, end);
    const std::uint64_t middle = begin + (end - begin) / 2;
    const double left = tree_sum(begin, middle, grain, leaf);
    return left + tree_sum(middle, end, grain, leaf);
  }

  // body(b, e) handles elements [b, e); pieces are disjoint and cover the range once.
  template <class Body>
  static void for_each(std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
                       const Body& body) {
    (void)grain;
    if (begin < end) body(begin, end);
  }

  // for_each over a loop that touches `bytes` bytes of data, each piece its own slice.
  template <class Body>
  static void for_each_slice(std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
                             std::uint64_t bytes, const Body& body) {
    (void)bytes;
    for_each(begin, end, grain, body);
  }
};

struct PoolPolicy {
  template <class Leaf>
  static double tree_sum(std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
                         const Leaf& leaf) {
    // A single leaf needs no pool: same arithmetic, no fork/join.
    if (end - begin <= grain) return leaf(begin, end);
    prepare_pool();
    using Range = oneapi::tbb::blocked_range<std::uint64_t>;
    return oneapi::tbb::parallel_deterministic_reduce(
        Range(begin, end, grain), -0.0,
        // The value handed to a leaf is always the identity -0.0, and -0.0 + x == x bit for bit.
        [&leaf](const Range& r, double running) { return running + leaf(r.begin(), r.end()); },
        [](double left, double right) { return left + right; }, oneapi::tbb::simple_partitioner());
  }

  template <class Body>
  static void for_each(std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
                       const Body& body) {
    if (end - begin <= grain) {
      if (begin < end) body(begin, end);
      return;
    }
    prepare_pool();
    using Range = oneapi::tbb::blocked_range<std::uint64_t>;
    oneapi::tbb::parallel_for(
        Range(begin, end, grain), [&body](const Range& r) { body(r.begin(), r.end()); },
        oneapi::tbb::simple_partitioner());
  }

  // for_each over a loop that touches `bytes` bytes of data, each piece its own slice. When the
  // data fits in the pool's caches, the range is cut into at most one contiguous piece per thread,
  // handed to the same thread every time (a static partition), so that consecutive loops over one
  // state find their slice in the core's cache instead of another core's; larger data is cut by
  // `grain` and balanced across the threads, since each piece streams from memory anyway and a
  // balanced loop does not wait for its slowest thread. Either way every element is handled once.
  template <class Body>
  static void for_each_slice(std::uint64_t begin, std::uint64_t end, std::uint64_t grain,
                             std::uint64_t bytes, const Body& body) {
    if (end - begin <= grain) {
      if (begin < end) body(begin, end);
      return;
    }
    prepare_pool();
    if (bytes > pool_cache_bytes()) {
      for_each(begin, end, grain, body);
      return;
    }
    using Range = oneapi::tbb::blocked_range<std::uint64_t>;
    oneapi::tbb::parallel_for(
        Range(begin, end, grain), [&body](const Range& r) { body(r.begin(), r.end()); },
        oneapi::tbb::static_partitioner());
  }
};

// Below these sizes a loop on the pool costs more in fork and join than it saves, so the work runs
// with SerialPolicy on the calling thread. The policy changes no bit of any result, only where the
// work runs. The measurements behind the sizes are in bench/README.md.
//   single-gate kernels: amplitudes the gate reads and writes (kernels::touched_amplitudes)
inline constexpr std::uint64_t kPoolKernelDimension = std::uint64_t{1} << 15;
//   blocked walks of a circuit over the state (the evaluation copy): amplitudes of the state; a
//   smaller copy gains nothing from more threads, and spread over other cores' caches it would
//   make the next loop on the calling thread fetch its lines from those cores
inline constexpr std::uint64_t kPoolBlockedDimension = std::uint64_t{1} << 15;
//   one energy evaluation: terms times amplitudes
inline constexpr std::uint64_t kPoolEnergyWork = std::uint64_t{1} << 17;

// The one place where serial or pool is decided: calls fn(PoolPolicy{}) when work exceeds
// `threshold` (one of the k*Pool* sizes above) and fn(SerialPolicy{}) otherwise.
template <class Fn>
decltype(auto) with_policy_for(std::uint64_t work, std::uint64_t threshold, Fn&& fn) {
  if (work >= threshold) return fn(PoolPolicy{});
  return fn(SerialPolicy{});
}

// Leaf size of every sum over amplitudes: states of up to 2^14 amplitudes are summed serially in
// one leaf; larger ones in aligned leaves of this many amplitudes.
inline constexpr std::uint64_t kAmplitudeGrain = std::uint64_t{1} << 14;

// Leaf size of the entropy's sum: a logarithm per amplitude makes it compute-bound, so it is cut
// finer than the energy's.
inline constexpr std::uint64_t kEntropyGrain = std::uint64_t{1} << 12;

// Leaf size of the sum over a Hamiltonian's terms: up to this many terms are added one after the
// other in table order.
inline constexpr std::uint64_t kTermGrain = 64;

// Amplitudes per piece when a gate kernel runs on the pool (64 KiB, so that a 2^16-amplitude
// state already splits sixteen ways).
inline constexpr std::uint64_t kKernelGrain = std::uint64_t{1} << 12;

// Piece sizes of the parallel clear in set_computational_basis (1 MiB) and of the parallel copy
// in clone (256 KiB), in amplitudes.
inline constexpr std::uint64_t kClearGrain = std::uint64_t{1} << 16;
inline constexpr std::uint64_t kCopyGrain = std::uint64_t{1} << 14;

}  // namespace zelt
