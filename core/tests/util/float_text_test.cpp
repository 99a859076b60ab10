// Text forms of floats: the fixed-point form of the progress lines and the gate-angle form of the
// "Adding" line.

#include "util/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "support/values.hpp"

namespace zelt {
namespace {

using testing::kInf;
using testing::kNaN;

// The largest finite double, about 1.8e308. At zero digits its fixed form is 309 digits long, so
// it checks that no digit is cut off and no exponent appears.
const double kMax = std::numeric_limits<double>::max();
// The smallest positive double, 2^-1074. It rounds to zero in fixed form, where only a minus sign
// survives ("-0.0000"), while the shortest form needs a single digit, "5e-324".
const double kDenormMin = std::numeric_limits<double>::denorm_min();

struct FixedCase {
  double value;
  // Digits after the point. With 0 the point goes too: 2.5 gives "2", not "2.".
  int digits;
  // Compared whole, so the sign of a zero and the trailing zeros count: "-0.000000" and "0.000000"
  // are different results although the values compare equal.
  std::string text;
};

class FormatFixed : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FormatFixed, IsCorrectlyRoundedFixedPoint) {
  const FixedCase& c = GetParam();
  // The value is streamed because FixedCase has no printer of its own, and rounded text alone may
  // not tell which row failed: 5e-7, 1e-7 and the smallest double all expect "0.000000".
  EXPECT_EQ(format_fixed(c.value, c.digits), c.text) << "value " << c.value;
}

// The exact binary values decide: 1.0000005 is slightly above the half, 5e-7 and 1.0000015
// slightly below; 0.0078125 = 2^-7, 0.03125 = 2^-5 and friends are exact ties.
INSTANTIATE_TEST_SUITE_P(
    Text, FormatFixed,
    ::testing::Values(
        FixedCase{-1.0, 6, "-1.000000"}, FixedCase{0.9689124217106447, 6, "0.968912"},
        FixedCase{1.9999999999999998, 4, "2.0000"},
        // exact ties go to the even digit
        FixedCase{0.125, 2, "0.12"}, FixedCase{0.375, 2, "0.38"}, FixedCase{2.5, 0, "2"},
        FixedCase{3.5, 0, "4"}, FixedCase{9.5, 0, "10"}, FixedCase{0.5, 0, "0"},
        FixedCase{-2.5, 0, "-2"}, FixedCase{0.0078125, 6, "0.007812"},
        FixedCase{0.0234375, 6, "0.023438"}, FixedCase{0.03125, 4, "0.0312"},
        FixedCase{0.09375, 4, "0.0938"},
        // near-ties decided by the exact binary value
        FixedCase{1.0000005, 6, "1.000001"}, FixedCase{5e-7, 6, "0.000000"},
        FixedCase{1.0000015, 6, "1.000001"}, FixedCase{0.9999995, 6, "1.000000"},
        // signs
        FixedCase{-0.0, 6, "-0.000000"}, FixedCase{-1e-9, 6, "-0.000000"}, FixedCase{-0.5, 0, "-0"},
        FixedCase{0.0, 4, "0.0000"},
        // NaN and the infinities
        FixedCase{kNaN, 6, "NaN"}, FixedCase{std::copysign(kNaN, -1.0), 4, "NaN"},
        FixedCase{kInf, 6, "inf"}, FixedCase{-kInf, 4, "-inf"},
        // magnitudes far from 1: every digit, never an exponent
        FixedCase{1e20, 6, "100000000000000000000.000000"},
        FixedCase{1180591620717411303424.0, 4, "1180591620717411303424.0000"},
        FixedCase{1e23, 0, "99999999999999991611392"},
        FixedCase{kMax, 0,
                  "1797693134862315708145274237317043567980705675258449965989174768031572607800285"
                  "3876058955863276687817154045895351438246423432132688946418276846754670353751698"
                  "6049910576551282076245490090389328944075868508455133942304583236903222948165808"
                  "559332123348274797826204144723168738177180919299881250404026184124858368"},
        FixedCase{1e-7, 6, "0.000000"}, FixedCase{kDenormMin, 6, "0.000000"},
        FixedCase{-kDenormMin, 4, "-0.0000"}, FixedCase{1.5e-6, 6, "0.000002"}));

struct ShortestCase {
  double value;
  // The fewest digits that still identify the double, so 0.1 stays "0.1" while pi / 2 takes 17
  // digits.
  std::string text;
};

class FormatShortestDebug : public ::testing::TestWithParam<ShortestCase> {};

TEST_P(FormatShortestDebug, WritesTheGateAngleForm) {
  EXPECT_EQ(format_shortest_debug(GetParam().value), GetParam().text);
}

// The rows pin both ends of the plain notation. 0.0001 is plain but 9.999999999999999e-5 takes an
// exponent; 9999999999999998.0, the last double below 1e16, is plain but 1e16 is not. Plain whole
// numbers keep a ".0" ("100.0"), exponent forms do not ("1e16"), and zero is plain with its sign
// kept.
INSTANTIATE_TEST_SUITE_P(
    Text, FormatShortestDebug,
    ::testing::Values(
        ShortestCase{0.5, "0.5"}, ShortestCase{0.25, "0.25"}, ShortestCase{1.0, "1.0"},
        ShortestCase{100.0, "100.0"}, ShortestCase{0.0, "0.0"}, ShortestCase{-0.0, "-0.0"},
        ShortestCase{0.1, "0.1"}, ShortestCase{0.0001, "0.0001"},
        ShortestCase{9.999999999999999e-5, "9.999999999999999e-5"}, ShortestCase{1e-5, "1e-5"},
        ShortestCase{1.5e-5, "1.5e-5"}, ShortestCase{-1e-5, "-1e-5"}, ShortestCase{1e16, "1e16"},
        ShortestCase{9999999999999998.0, "9999999999999998.0"},
        ShortestCase{1.2345e20, "1.2345e20"}, ShortestCase{-2.75, "-2.75"},
        ShortestCase{kDenormMin, "5e-324"},
        ShortestCase{std::numbers::pi / 2, "1.5707963267948966"}, ShortestCase{kNaN, "NaN"},
        ShortestCase{kInf, "inf"}, ShortestCase{-kInf, "-inf"}));

}  // namespace
}  // namespace zelt
