/*
 * Each thread draws signs from its own 64-bit Mersenne Twister, seeded with getrandom. The first
 * draw in the process registers a fork handler, which raises a shared counter in the child. Every
 * draw compares that counter with the value saved at seeding and reseeds on a mismatch, so parent
 * and child part ways.
 */
#include "zelt/neural/brain/coin.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

std::mt19937_64 seeded_generator() {
  std::uint32_t words[8];
  auto* out = reinterpret_cast<unsigned char*>(words);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, so the loop goes on from `filled`.
  while (filled < sizeof words) {
    const ssize_t got = getrandom(out + filled, sizeof words - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw InternalError(std::string("failed to read the entropy source: ") +
                          std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  std::seed_seq seed(std::begin(words), std::end(words));
  return std::mt19937_64(seed);
}

// Advanced in every child process right after a fork: a generator seeded before it is stale there.
std::atomic<unsigned> g_fork_generation{0};

void note_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct ThreadGenerator {
  std::mt19937_64 engine;
  unsigned generation = 0;
  bool seeded = false;
};

}  // namespace

double draw_sign() {
  static const int registered = pthread_atfork(nullptr, nullptr, &note_fork_in_child);
  (void)registered;
  thread_local ThreadGenerator generator;
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (!generator.seeded || generator.generation != generation) {
    generator.engine = seeded_generator();
    // Stored only once seeding has succeeded, so a throw leaves the next draw to try again.
    generator.generation = generation;
    generator.seeded = true;
  }
  // The top bit of a 64-bit output is a fair coin.
  return (generator.engine() >> 63) != 0 ? 1.0 : -1.0;
}

double SystemSignSource::draw() { return draw_sign(); }

}  // namespace zelt
