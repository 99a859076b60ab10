#include "magnitude.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "support/values.hpp"

namespace zelt::variational {
namespace {

using testing::kInf;
using testing::kNaN;
__extension__ typedef unsigned __int128 Wide;

// Whether h is sqrt(x^2 + y^2) correctly rounded, for x and y in [1, 2): exactly, in integers.
// With x = X 2^-52 and y = Y 2^-52, h (in [1, 4)) lies in the rounding interval of sqrt(s) when
// (h - u/2)^2 <= s <= (h + u/2)^2, u its unit in the last place.
bool correctly_rounded(std::uint64_t X, std::uint64_t Y, double h) {
  const int binade = std::ilogb(h);  // 0 or 1
  const auto H = static_cast<std::uint64_t>(std::ldexp(h, 52 - binade));
  // Both sides times 2^106: s = (X^2 + Y^2) 2^-104, (H +- 1/2)^2 2^(2 binade - 104).
  const Wide s = (Wide{X} * X + Wide{Y} * Y) << 2;
  const Wide below = Wide{2 * H - 1} * (2 * H - 1) << (2 * binade);
  const Wide above = Wide{2 * H + 1} * (2 * H + 1) << (2 * binade);
  return below <= s && s <= above;
}

TEST(Magnitude, IsCorrectlyRoundedOnRandomPairsInEveryBinadeScale) {
  std::mt19937_64 rng(2027);
  for (int k = 0; k < 200000; ++k) {
    const std::uint64_t X = (rng() >> 11) | (std::uint64_t{1} << 52);
    const std::uint64_t Y = (rng() >> 11) | (std::uint64_t{1} << 52);
    const double x = std::ldexp(static_cast<double>(X), -52);
    const double y = std::ldexp(static_cast<double>(Y), -52);
    const double h = magnitude(x, y);
    ASSERT_TRUE(correctly_rounded(X, Y, h)) << x << ", " << y << " gave " << h;
    // Signs, order and a power-of-two scale (far from overflow and underflow alike) change
    // nothing but the scale.
    const int scale = static_cast<int>(rng() % 2001) - 1000;
    ASSERT_EQ(magnitude(-std::ldexp(y, scale), std::ldexp(x, scale)), std::ldexp(h, scale));
  }
}

struct Case {
  double x, y, expected;
};

class MagnitudeEdges : public ::testing::TestWithParam<Case> {};

TEST_P(MagnitudeEdges, GivesTheExactResult) {
  const Case c = GetParam();
  EXPECT_EQ(magnitude(c.x, c.y), c.expected);
  EXPECT_EQ(magnitude(c.y, c.x), c.expected);
}

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

INSTANTIATE_TEST_SUITE_P(Cases, MagnitudeEdges,
                         ::testing::Values(Case{0.0, 0.0, 0.0}, Case{-0.0, 0.0, 0.0},
                                           Case{3.0, -4.0, 5.0}, Case{0.125, 0.0, 0.125},
                                           Case{-0.5, 0.0, 0.5},
                                           // A ratio of 2^-30 and below leaves the larger one.
                                           Case{1.0, 0x1p-31, 1.0}, Case{kTiny, 1.0, 1.0},
                                           // No overflow or underflow of the squares.
                                           Case{0x3p999, 0x4p999, 0x5p999},
                                           Case{3 * kTiny, 4 * kTiny, 5 * kTiny},
                                           Case{kMax, kMax, kInf}, Case{kMax, 1.0, kMax},
                                           // An infinity wins over a NaN.
                                           Case{kInf, kNaN, kInf}, Case{-kInf, 1.0, kInf}));

TEST(Magnitude, NaNWithAFiniteValueIsNaN) {
  EXPECT_TRUE(std::isnan(magnitude(kNaN, 1.0)));
  EXPECT_TRUE(std::isnan(magnitude(0.0, kNaN)));
}

}  // namespace
}  // namespace zelt::variational
