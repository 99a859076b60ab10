// The OpenQASM form of an angle: shortest round-trip digits, positional, spelled out in full.

#include "qasm/angle_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numbers>
#include <string>

#include "support/values.hpp"

namespace zelt {
namespace {

using testing::kInf;
using testing::kNaN;

// The two ends of the positive double range, where positional text is longest: 309 digits before
// the point, or 324 after it.
const double kMax = std::numeric_limits<double>::max();
const double kDenormMin = std::numeric_limits<double>::denorm_min();

struct ShortestCase {
  double value;
  std::string text;
};

class AngleText : public ::testing::TestWithParam<ShortestCase> {};

TEST_P(AngleText, WritesShortestDigitsPositionally) {
  // Starting from a non-empty string shows that the function appends and leaves earlier text
  // alone.
  std::string appended = "rx(";
  append_angle(appended, GetParam().value);
  EXPECT_EQ(appended, "rx(" + GetParam().text);
}

// The smallest positive double is about 4.94e-324, but the single digit 5 already reads back as
// it, so the text is 323 zeros and a 5 after the point. The largest is 1.7976931348623157e308: 17
// digits, then 292 zeros to fill 309 places.
INSTANTIATE_TEST_SUITE_P(
    Values, AngleText,
    ::testing::Values(ShortestCase{2.0, "2"}, ShortestCase{0.0, "0"}, ShortestCase{-0.0, "-0"},
                      ShortestCase{0.5, "0.5"}, ShortestCase{-0.25, "-0.25"},
                      ShortestCase{100.0, "100"}, ShortestCase{1e-7, "0.0000001"},
                      ShortestCase{1.5e-5, "0.000015"},
                      ShortestCase{1e22, "10000000000000000000000"},
                      // shortest digits, not the exact binary value 99999999999999991611392
                      ShortestCase{1e23, "100000000000000000000000"},
                      ShortestCase{std::numbers::pi / 2, "1.5707963267948966"},
                      ShortestCase{-123.456, "-123.456"},
                      ShortestCase{kDenormMin, "0." + std::string(323, '0') + "5"},
                      ShortestCase{kMax, "17976931348623157" + std::string(292, '0')},
                      ShortestCase{kNaN, "NaN"}, ShortestCase{kInf, "inf"},
                      ShortestCase{-kInf, "-inf"}));

}  // namespace
}  // namespace zelt
