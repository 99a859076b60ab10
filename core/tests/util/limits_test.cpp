/*
 * Checks how limits written as text become byte counts, how a memory refusal is worded and how the
 * huge page size is chosen. For the limit readers, malformed text, a missing file or field and an
 * overflowing count all come out as kNoLimit. The file-based tests share one fixture, which writes
 * the text to a temporary file and hands its path to the reader.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/values.hpp"
#include "util/process_limits.hpp"
#include "zelt/core/util/memory_limits.hpp"

namespace zelt {
namespace {

using testing::kMiB;

struct ParseCase {
  const char* text;
  std::uint64_t value;
};

class ParseLimitTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLimitTest, ReadsDigitsAloneAndTreatsAnythingElseAsNoLimit) {
  EXPECT_EQ(parse_limit(GetParam().text), GetParam().value);
}

// "0" is a real limit of zero bytes, distinct from no limit, and the value one below kNoLimit must
// still read exactly. A number with a sign, prefix or suffix is refused whole, so "12kB" does not
// read as 12.
INSTANTIATE_TEST_SUITE_P(Texts, ParseLimitTest,
                         ::testing::Values(ParseCase{"0", 0},
                                           ParseCase{"1073741824", std::uint64_t{1} << 30},
                                           ParseCase{"18446744073709551614", kNoLimit - 1},
                                           ParseCase{"max", kNoLimit}, ParseCase{"", kNoLimit},
                                           ParseCase{"1e12", kNoLimit}, ParseCase{"12kB", kNoLimit},
                                           ParseCase{"-5", kNoLimit}, ParseCase{"+5", kNoLimit},
                                           ParseCase{"0x10", kNoLimit},
                                           // Past 64 bits: saturated, not wrapped.
                                           ParseCase{"18446744073709551616", kNoLimit},
                                           ParseCase{"99999999999999999999999", kNoLimit}));

// A file of the test's own, removed at the end.
class LimitFileTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // reader opens the file. Opening truncates, so a second write replaces the first.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  void TearDown() override { std::remove(path_.c_str()); }
  // The process id keeps test processes that run at the same time from sharing a file.
  std::string path_ = ::testing::TempDir() + "zelt_limit_" + std::to_string(getpid());
};

TEST_F(LimitFileTest, ACgroupFileReadsWholeNumbersOnly) {
  write("536870912\n");
  EXPECT_EQ(read_limit_file(path_), std::uint64_t{512} << 20);
  // Reading digits up to the first other character would give a limit of 1 byte here.
  write("1e12\n");
  EXPECT_EQ(read_limit_file(path_), kNoLimit);
  write("max\n");
  EXPECT_EQ(read_limit_file(path_), kNoLimit);
  EXPECT_EQ(read_limit_file(path_ + ".missing"), kNoLimit);
}

struct KibCase {
  const char* line;
  std::uint64_t bytes;
};

// Adds the parameter through WithParamInterface because LimitFileTest already brings the
// ::testing::Test base, which TestWithParam would bring a second time.
class ProcFieldTest : public LimitFileTest, public ::testing::WithParamInterface<KibCase> {};

TEST_P(ProcFieldTest, ConvertsKibToBytesWithoutWrapping) {
  // The tested line stands between two others, so the field has to be found by its label, and a
  // label without a number must not borrow the 1 from the Buffers line.
  write(std::string("MemTotal:       16318480 kB\n") + GetParam().line + "\nBuffers: 1 kB\n");
  EXPECT_EQ(proc_kib_field(path_.c_str(), "MemAvailable:"), GetParam().bytes);
}

// 18014398509481983 is 2^54 - 1, which gives 2^64 - 1024 bytes; one more kB would be 2^64 and wrap
// to 0.
INSTANTIATE_TEST_SUITE_P(
    Fields, ProcFieldTest,
    ::testing::Values(KibCase{"MemAvailable:    4096 kB", 4096u * 1024u},
                      // The largest count of kB whose bytes fit, and the first that does not.
                      KibCase{"MemAvailable: 18014398509481983 kB", 18014398509481983u * 1024u},
                      KibCase{"MemAvailable: 18014398509481984 kB", kNoLimit},
                      KibCase{"MemAvailable: 99999999999999999999 kB", kNoLimit},
                      KibCase{"MemAvailable: 1e9 kB", kNoLimit}, KibCase{"MemAvailable:", kNoLimit},
                      KibCase{"MemFree: 5 kB", kNoLimit}));

struct RefusalCase {
  std::uint64_t needed;
  std::uint64_t available;
  const char* sizes;
};

class MemoryRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Both sizes share one unit, and a smaller unit is taken when they would print alike: 1100 and
// 1090 bytes are both 1.1 KiB, so they appear in bytes.
TEST_P(MemoryRefusalTest, NamesSizesInAUnitThatShowsThem) {
  EXPECT_EQ(memory_refusal("a search", GetParam().needed, GetParam().available),
            std::string("a search needs ") + GetParam().sizes + " of memory is available");
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

INSTANTIATE_TEST_SUITE_P(
    Sizes, MemoryRefusalTest,
    ::testing::Values(RefusalCase{16 * kGiB, 11 * kGiB + 600 * kMiB, "16.0 GiB but only 11.6 GiB"},
                      RefusalCase{kGiB, 100 * kMiB, "1.0 GiB but only 0.1 GiB"},
                      RefusalCase{128 * kMiB, 48 * kMiB, "128.0 MiB but only 48.0 MiB"},
                      RefusalCase{32 * kMiB, 0, "32.0 MiB but only 0.0 MiB"},
                      // Sizes that round to one text in GiB.
                      RefusalCase{kGiB + 20 * kMiB, kGiB + 10 * kMiB,
                                  "1044.0 MiB but only 1034.0 MiB"},
                      RefusalCase{3000, 1000, "2.9 KiB but only 1.0 KiB"},
                      RefusalCase{1100, 1090, "1100 bytes but only 1090 bytes"}));

struct HugePageCase {
  const char* mode;
  const char* pmd_size;
  std::uint64_t bytes;
};

class HugePageTest : public ::testing::TestWithParam<HugePageCase> {};

TEST_P(HugePageTest, CountsHugePagesOnlyWhereTheBlocksCanGetThem) {
  EXPECT_EQ(huge_page_bytes(GetParam().mode, GetParam().pmd_size), GetParam().bytes);
}

// The brackets mark the mode in force. Both always and madvise give the size that was read, while
// never gives 0 even beside a valid size.
INSTANTIATE_TEST_SUITE_P(
    Modes, HugePageTest,
    ::testing::Values(HugePageCase{"always [madvise] never\n", "2097152\n", 2 * kMiB},
                      HugePageCase{"[always] madvise never\n", "1073741824\n", kGiB},
                      HugePageCase{"always madvise [never]\n", "2097152\n", 0},
                      // No huge pages in the kernel: neither file.
                      HugePageCase{"", "", 0},
                      // A mode that allows them beside a size that does not read: 2 MiB.
                      HugePageCase{"always [madvise] never\n", "", 2 * kMiB},
                      HugePageCase{"[always] madvise never\n", "2M\n", 2 * kMiB}));

}  // namespace
}  // namespace zelt
