#include "zelt/neural/brain/coin.hpp"

#include <sys/random.h>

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

}  // namespace

double draw_sign() {
  thread_local std::mt19937_64 generator = seeded_generator();
  // The top bit of a 64-bit output is a fair coin.
  return (generator() >> 63) != 0 ? 1.0 : -1.0;
}

}  // namespace zelt
