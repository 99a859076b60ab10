// The text notation of Pauli strings ("Z0 X1 Y2"), parsed from UTF-8: tokens split on Unicode
// White_Space, the index read (and checked) before the letter.

#include "observable/pauli_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

// Each failure test compares against one of these two messages in full, so the message shows which
// check stopped the parser. The index is checked first, so kOperatorError also implies that the
// failing token had a valid index.
const std::string kIndexError = "Invalid qubit index";
const std::string kOperatorError = "Invalid Pauli operator (use I, X, Y, Z)";

// Encodes one code point by hand: its range selects one to four bytes, the lead byte carries the
// high bits and each following byte carries six more. For example, 0x0663 takes the two-byte
// branch: 0xC0 | 0x19 gives 0xD9, then 0x80 | 0x23 gives 0xA3.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // For 0x1F600 the four bytes come out as F0 9F 98 80. The lead byte gets no payload bits here
    // because the code point is below 0x40000.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The message of the InvalidInput thrown, or "" when parsing succeeds.
std::string failure_of(const std::string& text) {
  try {
    // The factors are dropped because only the exception matters here. An exception of another
    // type is not caught and fails the calling test.
    parse_pauli_string(text);
  } catch (const InvalidInput& e) {
    return e.what();
  }
  return "";
}

// These 25 code points serve twice: each becomes a Separator parameter, and the whole list is the
// reference for the sweep over all code points. A change here therefore moves both tests.
const std::vector<char32_t> kWhiteSpace = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
                                           0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                           0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                           0x2029, 0x202F, 0x205F, 0x3000};

// The argument order is the reverse of the text: "Z1000" is written f(1000, Z).
constexpr PauliFactor f(std::uint64_t qubit, Pauli op) { return {qubit, op}; }

// The name becomes the suffix of the generated test name, so it must be unique within its table
// and use only letters, digits and underscores, as GoogleTest requires.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<PauliFactor> factors;
};

class Parses : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parses, ToTheseFactorsInOrder) {
  // Vector equality covers length and order, so a parser that sorted the factors, merged repeated
  // qubits or dropped identities would fail.
  EXPECT_EQ(parse_pauli_string(GetParam().text), GetParam().factors);
}

constexpr Pauli I = Pauli::I;
constexpr Pauli X = Pauli::X;
constexpr Pauli Y = Pauli::Y;
constexpr Pauli Z = Pauli::Z;

// The largest accepted index is 2^64 - 1. LargestWithManyZeros writes the same value with far more
// than twenty digits, so overflow has to be judged by the value and not by the length of the text.
INSTANTIATE_TEST_SUITE_P(
    Parser, Parses,
    ::testing::Values(
        ParseCase{"ThreeFactors", "Z0 X1 Y2", {f(0, Z), f(1, X), f(2, Y)}},
        ParseCase{"AllLetters", "I0 X1 Y2 Z3", {f(0, I), f(1, X), f(2, Y), f(3, Z)}},
        ParseCase{"Empty", "", {}}, ParseCase{"WhitespaceOnly", " \t\n", {}},
        ParseCase{"MixedRuns", "  Z0\tX1\n", {f(0, Z), f(1, X)}},
        ParseCase{"TwoSpaces", "Z0  X1", {f(0, Z), f(1, X)}},
        ParseCase{"LineBreaks", "\r\nZ0\r\n\r\nX1\v\fY2\r", {f(0, Z), f(1, X), f(2, Y)}},
        ParseCase{"Plus", "Z+3", {f(3, Z)}}, ParseCase{"PlusZero", "X+0", {f(0, X)}},
        ParseCase{"LeadingZeros", "Z007", {f(7, Z)}}, ParseCase{"AllZeros", "Y000", {f(0, Y)}},
        ParseCase{"MultiDigit", "X42 Z1000", {f(42, X), f(1000, Z)}},
        ParseCase{"Largest", "Z18446744073709551615", {f(18446744073709551615u, Z)}},
        ParseCase{"LargestWithPlus", "X+18446744073709551615", {f(18446744073709551615u, X)}},
        ParseCase{"LargestWithManyZeros",
                  "Y000000000000000000000018446744073709551615",
                  {f(18446744073709551615u, Y)}},
        ParseCase{"IdentityKept", "I3", {f(3, I)}},
        ParseCase{"RepeatedQubitKept", "Z0 Z0", {f(0, Z), f(0, Z)}},
        ParseCase{"OrderKept", "X5 I2 Z5 Y0", {f(5, X), f(2, I), f(5, Z), f(0, Y)}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Whitespace is exactly the White_Space set.

class Separator : public ::testing::TestWithParam<char32_t> {};

TEST_P(Separator, SplitsAndTrimsLikeASpace) {
  const std::string ws = utf8(GetParam());
  const std::vector<PauliFactor> two{f(0, Z), f(1, X)};
  // All bytes of a multi-byte separator must be consumed together. If U+3000 lost only its first
  // byte, the other two would end up in a neighbouring token and the result would no longer be the
  // two factors.
  EXPECT_EQ(parse_pauli_string("Z0" + ws + "X1"), two);
  // Separators at both ends and a doubled one in the middle must not produce empty tokens.
  EXPECT_EQ(parse_pauli_string(ws + "Z0" + ws + ws + "X1" + ws), two);
  EXPECT_EQ(parse_pauli_string(ws), std::vector<PauliFactor>{});
  EXPECT_EQ(parse_pauli_string("Z0" + ws + " " + ws + "X1"), two);
}

INSTANTIATE_TEST_SUITE_P(Parser, Separator, ::testing::ValuesIn(kWhiteSpace));

class NotASeparator : public ::testing::TestWithParam<char32_t> {};

TEST_P(NotASeparator, StaysInsideTheToken) {
  // The index text of the single token becomes "0<char>X1".
  const std::string ch = utf8(GetParam());
  // If the character did split the text, "Z0" and "X1" would both parse and no message would come
  // back.
  EXPECT_EQ(failure_of("Z0" + ch + "X1"), kIndexError);
  // At the start of a token it is the (invalid) operator letter.
  EXPECT_EQ(failure_of(ch + "1"), kOperatorError);
}

// Several of these sit right beside the accepted set: 0x0008 is just below 0x0009, and 0x200B is
// just above 0x200A. A range check that is off by one would let them through.
INSTANTIATE_TEST_SUITE_P(Parser, NotASeparator,
                         ::testing::Values(char32_t{0x200B},  // zero-width space
                                           char32_t{0x001C}, char32_t{0x001D}, char32_t{0x001E},
                                           char32_t{0x001F},    // information separators
                                           char32_t{0x180E},    // Mongolian vowel separator
                                           char32_t{0xFEFF},    // zero-width no-break space
                                           char32_t{0x2060},    // word joiner
                                           char32_t{0x0008},    // backspace
                                           char32_t{0x00AD}));  // soft hyphen

// Calls the classifier directly with code points, so the sweep also covers surrogates, which have
// no valid UTF-8 form.
TEST(Parser, WhitespaceClassIsExactlyTheWhiteSpaceSet) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const bool listed = std::find(kWhiteSpace.begin(), kWhiteSpace.end(), cp) != kWhiteSpace.end();
    // Catches both a missing and an extra character. ADD_FAILURE does not end the test, so one run
    // reports every mismatch.
    if (is_unicode_whitespace(cp) != listed) {
      // The cast makes the code point print as a hexadecimal number; standard streams do not
      // accept char32_t from C++20 on.
      ADD_FAILURE() << "code point U+" << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
}

// Failures: the first bad token decides, the index before the letter.

struct FailureCase {
  // The driver tests define their own FailureCase with other fields; the unnamed namespace keeps
  // the two types apart if both files are linked into one program.
  const char* name;
  std::string text;
  std::string message;
};

class Rejects : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Rejects, WithTheMessageOfTheFirstBadToken) {
  EXPECT_EQ(failure_of(GetParam().text), GetParam().message);
}

// The overflow cases reach the limit in different ways. For 18446744073709551616,
// 1844674407370955161 * 10 still fits in 64 bits and adding 6 overflows; for 18446744073709551620
// the multiplication by ten already overflows, and a wrapped result would look like the valid
// index 4. In the multi-byte cases the whole character must be taken as the letter: U+00F1 is C3
// B1, and a parser that took only C3 would leave B1 in the index text and report kIndexError
// instead. "Z 1" fails on its first token, a "Z" with no index.
INSTANTIATE_TEST_SUITE_P(
    Parser, Rejects,
    ::testing::Values(
        // index text
        FailureCase{"LetterAlone", "Z", kIndexError}, FailureCase{"Negative", "Z-1", kIndexError},
        FailureCase{"LonePlus", "Z+", kIndexError}, FailureCase{"LoneMinus", "Z-", kIndexError},
        FailureCase{"TwoPluses", "Z++1", kIndexError},
        FailureCase{"PlusMinus", "Z+-1", kIndexError},
        FailureCase{"NegativeZero", "Z-0", kIndexError}, FailureCase{"Letter", "Zx", kIndexError},
        FailureCase{"DigitThenLetter", "1Z", kIndexError},
        FailureCase{"Comma", "Z0,X1", kIndexError},
        FailureCase{"TrailingLetter", "Z0x", kIndexError},
        FailureCase{"Decimal", "Z1.0", kIndexError}, FailureCase{"InnerPlus", "Z1+2", kIndexError},
        FailureCase{"OneTooLarge", "Z18446744073709551616", kIndexError},
        FailureCase{"FarTooLarge", "Z99999999999999999999", kIndexError},
        FailureCase{"TooLargeLowDigits", "Z18446744073709551620", kIndexError},
        FailureCase{"TwentyOneDigits", "Z100000000000000000000", kIndexError},
        FailureCase{"ArabicIndicDigit", "Z" + utf8(0x0663), kIndexError},
        FailureCase{"FullwidthDigit", "Z" + utf8(0xFF11), kIndexError},
        FailureCase{"SuperscriptDigit", "Z" + utf8(0x00B9), kIndexError},
        FailureCase{"SpaceBeforeIndex", "Z 1", kIndexError},
        FailureCase{"IndexCheckedBeforeLetter", "Qx", kIndexError},
        FailureCase{"BadLetterWithoutIndex", "Q", kIndexError},
        FailureCase{"BadLetterBadIndex", "q-1", kIndexError},
        // operator letter
        FailureCase{"LowerCase", "z0", kOperatorError},
        FailureCase{"LowerCaseI", "i0", kOperatorError},
        FailureCase{"OtherLetter", "Q1", kOperatorError},
        FailureCase{"Hadamard", "H0", kOperatorError},
        FailureCase{"PlusAsLetter", "+1", kOperatorError},
        FailureCase{"MinusAsLetter", "-1", kOperatorError},
        FailureCase{"DigitAsLetter", "01", kOperatorError},
        // a first letter of two, three and four bytes is one character
        FailureCase{"TwoByteLetter", utf8(0x00F1) + "1", kOperatorError},
        FailureCase{"ThreeByteLetter", utf8(0x65E5) + "1", kOperatorError},
        FailureCase{"FourByteLetter", utf8(0x1F600) + "1", kOperatorError},
        FailureCase{"GreekCapitalZeta", utf8(0x0396) + "0", kOperatorError},
        FailureCase{"FullwidthZ", utf8(0xFF3A) + "0", kOperatorError},
        FailureCase{"MultiByteLetterAlone", utf8(0x00F1), kIndexError},
        // the first failing token decides
        FailureCase{"GoodThenBadLetter", "Z0 Q1", kOperatorError},
        FailureCase{"BadLetterThenBadIndex", "Q1 Zx", kOperatorError},
        FailureCase{"BadIndexThenBadLetter", "Zx Q1", kIndexError},
        FailureCase{"ZeroWidthSpaceJoins", "Z0" + utf8(0x200B) + "X1", kIndexError}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelt
