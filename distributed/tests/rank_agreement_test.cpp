// The ranks' agreement: the digest's sensitivity to order and to every bit, the meeting's one order
// (a mismatch of known digests, then the lowest failing rank, with its kind, message and name on
// every rank), and the failures raised as their exceptions. Run under mpirun with 1, 2, 4 and 8
// ranks; every rank builds its arrival from its rank alone.
#include "zelt/distributed/rank_agreement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelt/core/util/error.hpp"
#include "zelt/distributed/communicator.hpp"

namespace zelt::distributed {
namespace {

using Kind = RankFailure::Kind;

// The strings stay fixed and only the coefficients are arguments, so two_terms(0.5, 0.25) and
// two_terms(0.25, 0.5) hold the same numbers and differ only in which string each one scales.
PauliSum two_terms(double first, double second) {
  PauliSum sum;
  sum.add_term({{0, Pauli::Z}, {1, Pauli::X}}, first);
  sum.add_term({{1, Pauli::Y}}, second);
  return sum;
}

// The gate's own angle stays 0.0 and the real angle travels as a parameter, so two rotations
// differ only if the digest reads the parameter list. The register has three qubits, which keeps
// both qubit 1 and qubit 2 inside it.
BraskGraph rotation(double angle, std::uint64_t qubit) {
  BraskGraph circuit{{}, 3};
  circuit.add_gate_with_params(GateType::RY(0.0), {qubit}, {angle});
  return circuit;
}

// Pairs of inputs that must digest differently: the same values in another order, values whose
// bits differ (signed zeros, NaN payloads), texts split differently.
struct DigestPair {
  // Also becomes the suffix of the test's name, so it must be unique in the list and hold only
  // letters, digits and underscores.
  const char* name;
  std::function<void(Digest&)> a, b;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in DigestPair's namespace;
// without it a failing case would be printed as raw bytes.
void PrintTo(const DigestPair& pair, std::ostream* os) { *os << pair.name; }

class DigestsDiffer : public ::testing::TestWithParam<DigestPair> {};

TEST_P(DigestsDiffer, ForInputsThatMayChangeTheWork) {
  Digest a, b;
  GetParam().a(a);
  GetParam().b(b);
  EXPECT_NE(a.value(), b.value());
  // And the same inputs digest alike.
  Digest again;
  // A digest that varied from one run to the next would pass the inequality above; replaying `a`
  // on a fresh object rules that out.
  GetParam().a(again);
  EXPECT_EQ(again.value(), a.value());
}

const double kQuietNan = std::numeric_limits<double>::quiet_NaN();

// Several pairs look equal to ordinary comparison: 0.0 == -0.0 holds, and the explicit length 4
// keeps a trailing NUL that a plain literal would lose. nextafter gives the smallest possible
// change of angle, one unit in the last place of 0.5.
INSTANTIATE_TEST_SUITE_P(
    Digest, DigestsDiffer,
    ::testing::Values(
        DigestPair{"order", [](Digest& d) { d.add(std::uint64_t{1}).add(std::uint64_t{2}); },
                   [](Digest& d) { d.add(std::uint64_t{2}).add(std::uint64_t{1}); }},
        DigestPair{"signed_zero", [](Digest& d) { d.add(0.0); }, [](Digest& d) { d.add(-0.0); }},
        DigestPair{"nan_payload", [](Digest& d) { d.add(kQuietNan); },
                   [](Digest& d) {
                     // Setting the lowest mantissa bit leaves the exponent all ones, so the value
                     // is still a NaN and only its payload changes.
                     d.add(std::bit_cast<double>(std::bit_cast<std::uint64_t>(kQuietNan) | 1));
                   }},
        DigestPair{"nothing_and_zero", [](Digest&) {}, [](Digest& d) { d.add(std::uint64_t{0}); }},
        DigestPair{"text_split", [](Digest& d) { d.add("ab").add("c"); },
                   [](Digest& d) { d.add("a").add("bc"); }},
        DigestPair{"text_padding", [](Digest& d) { d.add(std::string_view("abc")); },
                   [](Digest& d) { d.add(std::string_view("abc\0", 4)); }},
        DigestPair{"term_order", [](Digest& d) { d.add(two_terms(0.5, 0.25)); },
                   [](Digest& d) { d.add(two_terms(0.25, 0.5)); }},
        DigestPair{"rotation_angle", [](Digest& d) { d.add(rotation(0.5, 1)); },
                   [](Digest& d) { d.add(rotation(std::nextafter(0.5, 1.0), 1)); }},
        DigestPair{"rotation_qubit", [](Digest& d) { d.add(rotation(0.5, 1)); },
                   [](Digest& d) { d.add(rotation(0.5, 2)); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes 65 digests, one for each single-bit flip and one for the unflipped value. If a bit were
// ignored, its flipped value would digest like the unflipped one; sorting puts such duplicates
// side by side, where adjacent_find sees them.
TEST(Digest, EveryBitOfAValueCounts) {
  std::vector<std::uint64_t> seen;
  for (int bit = 0; bit < 64; ++bit) {
    seen.push_back(
        Digest().add(std::uint64_t{0x0123456789abcdefu} ^ (std::uint64_t{1} << bit)).value());
  }
  seen.push_back(Digest().add(std::uint64_t{0x0123456789abcdefu}).value());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// One rank's arrival at a meeting.
struct Arrival {
  // The defaults let a case name only what it needs: Arrival{7} is a rank with digest 7, no
  // failure and no mark.
  Arrival(std::optional<std::uint64_t> d, std::optional<RankFailure> f = std::nullopt,
          bool m = false)
      : digest(d), failure(std::move(f)), marked(m) {}
  // Empty for a rank that failed before it had a digest. No number could stand for that, since 0
  // and kMax are valid digests too.
  std::optional<std::uint64_t> digest;
  std::optional<RankFailure> failure;
  bool marked;
};

// What every rank must learn when each rank arrives with arrive(rank, size).
struct MeetingCase {
  const char* name;
  // Depends on rank and job size alone, so each rank can work out the expected outcome without
  // communicating.
  std::function<Arrival(int rank, int size)> arrive;
  // The expected outcome for this job size: whether the digests differ, the failing rank (or -1).
  std::function<bool(int size)> differ;
  // -1 means that the outcome must carry no failure, even where a rank arrived with one that a
  // mismatch overrides.
  std::function<int(int size)> failing;
  std::function<bool(int size)> marked = [](int) { return false; };
};

// Built from the rank number, so every rank can rebuild the failing rank's text and compare it
// with what it received. The failure's own rank field is not set here, yet the test expects it in
// the outcome, so meet has to supply it.
RankFailure failure_on(int rank) {
  return {Kind::kNamed, "failed on rank " + std::to_string(rank), "KeyboardInterrupt"};
}

void PrintTo(const MeetingCase& c, std::ostream* os) { *os << c.name; }

class Meeting : public ::testing::TestWithParam<MeetingCase> {};

TEST_P(Meeting, EveryRankLearnsTheSameOutcome) {
  const Communicator comm = Communicator::duplicate_world();
  const MeetingCase& c = GetParam();
  const Arrival arrival = c.arrive(comm.rank(), comm.size());
  const MeetingOutcome outcome = meet(comm, arrival.digest, arrival.failure, arrival.marked);
  EXPECT_EQ(outcome.digests_differ, c.differ(comm.size()));
  EXPECT_EQ(outcome.any_marked, c.marked(comm.size()));
  const int failing = c.failing(comm.size());
  // Must be an ASSERT: the checks below dereference the failure, which is empty when this does not
  // hold.
  ASSERT_EQ(outcome.failure.has_value(), failing >= 0);
  // A mark plays no part in agreement: in one_rank_marked the ranks still agree.
  EXPECT_EQ(outcome.agreed(), !outcome.digests_differ && failing < 0);
  if (failing >= 0) {
    const RankFailure expected = failure_on(failing);
    EXPECT_EQ(outcome.failure->rank, failing);
    EXPECT_EQ(outcome.failure->kind, expected.kind);
    EXPECT_EQ(outcome.failure->message, expected.message);
    EXPECT_EQ(outcome.failure->name, expected.name);
  }
}

constexpr std::uint64_t kMax = ~std::uint64_t{0};

INSTANTIATE_TEST_SUITE_P(
    RankAgreement, Meeting,
    ::testing::Values(
        MeetingCase{"same_digests", [](int, int) { return Arrival{7}; }, [](int) { return false; },
                    [](int) { return -1; }},
        // The digests that mark "none" inside the reduction are digests like any other.
        MeetingCase{"largest_digest", [](int, int) { return Arrival{kMax}; },
                    [](int) { return false; }, [](int) { return -1; }},
        MeetingCase{"zero_digest", [](int, int) { return Arrival{0}; }, [](int) { return false; },
                    [](int) { return -1; }},
        MeetingCase{"last_rank_differs",
                    [](int rank, int size) {
                      // With 4 ranks the digests are 0, 0, 0 and kMax, the two ends of the range.
                      // A single rank has nobody to differ from and arrives with 0.
                      return Arrival{rank == size - 1 && size > 1 ? kMax : std::uint64_t{0}};
                    },
                    [](int size) { return size > 1; }, [](int) { return -1; }},
        // Ranks that failed before taking a digest: the lowest of them, whatever the others'
        // digests say.
        MeetingCase{"lowest_failing_rank",
                    [](int rank, int size) {
                      // With 4 ranks, rank 0 brings a digest and ranks 1, 2 and 3 fail, so 1 is
                      // reported; a lone rank 0 must fail itself, so 0 is.
                      if (rank == 0 && size > 1) return Arrival{5};
                      return Arrival{std::nullopt, failure_on(rank)};
                    },
                    [](int) { return false; }, [](int size) { return size > 1 ? 1 : 0; }},
        MeetingCase{"failure_among_different_digests",
                    [](int rank, int size) {
                      // With 4 ranks the digests 0, 1 and 2 differ, but rank 3 has none, so its
                      // failure is the outcome and no mismatch is reported.
                      if (rank == size - 1) return Arrival{std::nullopt, failure_on(rank)};
                      return Arrival{static_cast<std::uint64_t>(rank)};
                    },
                    [](int) { return false; }, [](int size) { return size - 1; }},
        // Failing ranks that know their digests: a mismatch comes first.
        MeetingCase{"mismatch_before_failure",
                    [](int rank, int) {
                      // With 4 ranks the digests are 0, 1, 0, 1 and ranks 1 and 3 fail; the
                      // expected outcome is the mismatch alone, with no failure attached.
                      return Arrival{
                          static_cast<std::uint64_t>(rank % 2),
                          rank % 2 == 1 ? std::optional(failure_on(rank)) : std::nullopt};
                    },
                    [](int size) { return size > 1; }, [](int) { return -1; }},
        MeetingCase{
            "failure_with_digests_alike",
            [](int rank, int size) {
              // The failing rank is 4 of 8, 2 of 4, 1 of 2, or 0 when alone, so it is not tied to
              // either end of a larger job.
              return Arrival{3, rank == size / 2 ? std::optional(failure_on(rank)) : std::nullopt};
            },
            [](int) { return false; }, [](int size) { return size / 2; }},
        MeetingCase{"one_rank_marked",
                    [](int rank, int size) {
                      return Arrival{1, std::nullopt, rank == size - 1};
                    },
                    [](int) { return false; }, [](int) { return -1; }, [](int) { return true; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The last rank fails, so in a job of several ranks the failure has to reach rank 0 and the rest
// from elsewhere. The message is 313 characters long, which would expose a text cut short on the
// way.
TEST(RankAgreement, FailuresOfEveryKindTravelWhole) {
  const Communicator comm = Communicator::duplicate_world();
  const int root = comm.size() - 1;
  for (Kind kind : {Kind::kInternal, Kind::kOutOfMemory, Kind::kBadAlloc, Kind::kInvalidArgument,
                    Kind::kWrongType, Kind::kRuntime, Kind::kNamed}) {
    std::optional<RankFailure> mine;
    if (comm.rank() == root) {
      mine = RankFailure{kind, "a message of " + std::string(300, 'x'),
                         kind == Kind::kNamed ? "OverflowError" : ""};
    }
    // No rank offers a digest, so a mismatch cannot take the place of the failure.
    const MeetingOutcome outcome = meet(comm, std::nullopt, mine);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->kind, kind);
    EXPECT_EQ(outcome.failure->message, "a message of " + std::string(300, 'x'));
    EXPECT_EQ(outcome.failure->name, kind == Kind::kNamed ? "OverflowError" : "");
    EXPECT_EQ(outcome.failure->rank, root);
  }
}

// The message of what raise_failure throws, checked to be of type E.
template <class E>
std::string raised(const RankFailure& failure) {
  try {
    raise_failure(failure);
  } catch (const E& e) {
    return e.what();
  } catch (...) {
    // Matches no expected message, so a wrong exception type shows up as a failed comparison
    // instead of escaping the test.
    return "<another type>";
  }
}

TEST(RankAgreement, FailuresAreRaisedAsTheirExceptions) {
  EXPECT_EQ(raised<InternalError>({Kind::kInternal, "broken"}), "broken");
  EXPECT_EQ(raised<OutOfMemory>({Kind::kOutOfMemory, "no room for 16 bytes"}),
            "no room for 16 bytes");
  // std::bad_alloc carries no text of its own, so the failure's message is lost and the library's
  // what() is expected.
  EXPECT_EQ(raised<std::bad_alloc>({Kind::kBadAlloc, "out of memory"}), std::bad_alloc().what());
  EXPECT_EQ(raised<std::invalid_argument>({Kind::kInvalidArgument, "bad angle"}), "bad angle");
  EXPECT_EQ(raised<std::runtime_error>({Kind::kRuntime, "ranks differ"}), "ranks differ");
  // A named failure comes back as a runtime_error whose text gains the name and the rank in front
  // of the message.
  EXPECT_EQ(raised<std::runtime_error>({Kind::kNamed, "stop", "KeyboardInterrupt", 3}),
            "KeyboardInterrupt on MPI rank 3: stop");
}

// The failure that capture_current_failure makes of an exception thrown as `raise` throws.
RankFailure captured(const std::function<void()>& raise) {
  try {
    raise();
  } catch (...) {
    // Takes no argument, so it has to be called inside the handler, while the exception is still
    // being handled.
    return capture_current_failure();
  }
  return {};
}

// Capturing and raising are not mirror images: a std::runtime_error is captured as kInternal, not
// kRuntime. A thrown int has no what(), so it gets a fixed text, as bad_alloc does.
TEST(RankAgreement, CapturesTheExceptionsOfASearch) {
  struct Case {
    std::function<void()> raise;
    Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {[] { throw InternalError("Invalid qubit index"); }, Kind::kInternal, "Invalid qubit index"},
      {[] { throw OutOfMemory("no room"); }, Kind::kOutOfMemory, "no room"},
      {[] { throw std::bad_alloc(); }, Kind::kBadAlloc, "out of memory"},
      {[] { throw std::runtime_error("odd"); }, Kind::kInternal, "odd"},
      {[] { throw 5; }, Kind::kInternal, "unknown C++ exception"},
  };
  for (const Case& c : cases) {
    const RankFailure failure = captured(c.raise);
    // The message doubles as the label that tells which case of the loop failed.
    EXPECT_EQ(failure.kind, c.kind) << c.message;
    EXPECT_EQ(failure.message, c.message);
  }
}

}  // namespace
}  // namespace zelt::distributed
