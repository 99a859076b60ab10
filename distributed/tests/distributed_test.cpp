// The spread state against one process, bit for bit: every gate kind on every qubit and pair of
// qubits, the energy with flip masks on global qubits, the entropy, whole circuits from basis
// states owned by every rank, and the input errors, found alike on every rank. Run under mpirun
// with 1, 2, 4 and 8 ranks; every rank builds the same inputs from the same seeds.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "binding.hpp"
#include "support/random_inputs.hpp"
#include "support/values.hpp"
#include "util/parallel.hpp"
#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/observable/energy_chunk.hpp"
#include "zelt/core/observable/energy_scratch.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/simulator/driver.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/state/prepared_gate.hpp"
#include "zelt/core/util/error.hpp"
#include "zelt/distributed/communicator.hpp"
#include "zelt/distributed/distributed_state.hpp"
#include "zelt/distributed/spread_context.hpp"
#include "zelt/distributed/spread_driver.hpp"

namespace zelt::distributed {
namespace {

using testing::bits_of;
using testing::random_unnormalised_state;

// This rank's block of a whole state.
DistributedState spread(const BraskState& whole, const RankLayout& layout) {
  DistributedState state(layout);
  std::span<Complex> local = state.mutable_local_amplitudes();
  std::memcpy(static_cast<void*>(local.data()), whole.amplitudes().data() + layout.first_index(),
              local.size() * sizeof(Complex));
  return state;
}

// The first local index whose amplitude differs in its bits from the whole state's, or -1.
std::int64_t first_difference(const DistributedState& state, const BraskState& whole) {
  std::span<const Complex> local = state.local_amplitudes();
  const Complex* reference = whole.amplitudes().data() + state.layout().first_index();
  // The whole block in one comparison first (the per-amplitude loop took a quarter of the test
  // program's time), the index only when it differs.
  if (std::memcmp(local.data(), reference, local.size_bytes()) == 0) return -1;
  for (std::size_t i = 0; i < local.size(); ++i) {
    if (std::memcmp(&local[i], &reference[i], sizeof(Complex)) != 0) {
      return static_cast<std::int64_t>(i);
    }
  }
  return -1;
}

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const InternalError& error) {
    return error.message();
  }
  return "";
}

struct Gate {
  GateType type;
  std::vector<std::uint64_t> qubits;
};

// Every kind on every qubit; every two-qubit kind on every ordered pair.
std::vector<Gate> every_gate(std::uint64_t n) {
  const GateType one_qubit[] = {
      GateType::X(),  GateType::Y(), GateType::Z(),      GateType::H(),       GateType::S(),
      GateType::SX(), GateType::T(), GateType::RX(0.37), GateType::RY(-1.21), GateType::RZ(2.5)};
  const GateType two_qubit[] = {GateType::CX(), GateType::CZ(), GateType::SWAP()};
  std::vector<Gate> gates;
  for (std::uint64_t q = 0; q < n; ++q) {
    for (const GateType& g : one_qubit) gates.push_back({g, {q}});
  }
  for (std::uint64_t a = 0; a < n; ++a) {
    for (std::uint64_t b = 0; b < n; ++b) {
      for (const GateType& g : two_qubit) gates.push_back({g, {a, b}});
    }
  }
  return gates;
}

// (qubits, exchange round in amplitudes)
using Shape = std::tuple<std::uint64_t, std::uint64_t>;

class Spread : public ::testing::TestWithParam<Shape> {
 protected:
  std::uint64_t n() const { return std::get<0>(GetParam()); }
  Distribution distribution() const {
    return Distribution(Communicator::duplicate_world(), n(), std::get<1>(GetParam()));
  }
};

TEST_P(Spread, EveryGateGivesTheBitsOfOneProcess) {
  Distribution dist = distribution();
  std::mt19937_64 rng(n());
  BraskState whole = random_unnormalised_state(n(), rng);
  DistributedState state = spread(whole, dist.layout());
  for (const Gate& gate : every_gate(n())) {
    whole.apply_gate(gate.type, gate.qubits, {});
    apply_gate(state, dist, gate.type, gate.qubits, {});
    const std::int64_t at = first_difference(state, whole);
    EXPECT_EQ(at, -1) << to_string(gate.type) << " on " << gate.qubits[0] << ", "
                      << gate.qubits.back() << " at local index " << at;
    // Resynchronise, so one fault is reported once.
    if (at != -1) state = spread(whole, dist.layout());
  }
}

TEST_P(Spread, EnergyAndEntropyGiveTheBitsOfOneProcess) {
  Distribution dist = distribution();
  for (std::size_t terms : {1, 9, 150}) {
    std::mt19937_64 rng(n() * 1000 + terms);
    const BraskState whole = random_unnormalised_state(n(), rng);
    const PauliSum sum = testing::random_pauli_sum(n(), terms, rng);
    const DistributedState state = spread(whole, dist.layout());
    EXPECT_EQ(bits_of(expectation_value(sum, state, dist)), bits_of(sum.expectation_value(whole)))
        << terms << " terms";
    EXPECT_EQ(bits_of(entropy(state, dist)), bits_of(whole.calculate_entropy()));
  }
  // A normalised state, where the entropy's threshold matters: H on every qubit, then a phase.
  BraskState whole(n());
  BraskGraph circuit{{}, n()};
  for (std::uint64_t q = 0; q < n(); ++q) circuit.add_gate(GateType::H(), {q});
  circuit.add_gate_with_params(GateType::RY(0.3), {n() - 1}, {0.3});
  circuit.add_gate(GateType::CX(), {n() - 1, 0});
  const BraskState applied = whole.clone_and_apply(circuit.operations);
  const DistributedState state =
      clone_and_apply(DistributedState(dist.layout()), dist, circuit.operations);
  EXPECT_EQ(first_difference(state, applied), -1);
  EXPECT_EQ(bits_of(entropy(state, dist)), bits_of(applied.calculate_entropy()));
  const PauliSum empty;
  EXPECT_EQ(bits_of(expectation_value(empty, state, dist)), bits_of(-0.0));
}

TEST_P(Spread, CircuitsFromEveryRanksBasisStates) {
  Distribution dist = distribution();
  const RankLayout& layout = dist.layout();
  std::mt19937_64 rng(n() + 77);
  std::uniform_int_distribution<std::uint64_t> qubit(0, n() - 1);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  BraskGraph circuit{{}, n()};
  for (int k = 0; k < 40; ++k) {
    const std::uint64_t a = qubit(rng), b = qubit(rng);
    switch (k % 5) {
      case 0:
        circuit.add_gate(GateType::H(), {a});
        break;
      case 1:
        circuit.add_gate(GateType::CX(), {a, b});
        break;
      case 2:
        circuit.add_gate_with_params(GateType::RX(0.0), {a}, {angle(rng)});
        break;
      case 3:
        circuit.add_gate_with_params(GateType::RZ(0.0), {b}, {angle(rng)});
        break;
      default:
        circuit.add_gate(GateType::SWAP(), {a, b});
        break;
    }
  }
  const PauliSum sum = testing::random_pauli_sum(n(), 30, rng);
  // One basis index inside each rank's block, the last index of the state among them.
  for (std::uint64_t r = 0; r < layout.ranks(); ++r) {
    const std::uint64_t index = r == layout.ranks() - 1
                                    ? bits::bit(n()) - 1
                                    : (r << layout.local_qubits()) + r % layout.local_dimension();
    BraskState whole(n());
    whole.set_computational_basis(index);
    DistributedState start(layout);
    start.set_computational_basis(index);
    EXPECT_EQ(first_difference(start, whole), -1) << "basis state " << index;
    EXPECT_EQ(first_difference(DistributedState(layout, index), whole), -1) << index;
    const BraskState applied = whole.clone_and_apply(circuit.operations);
    const DistributedState state = clone_and_apply(start, dist, circuit.operations);
    EXPECT_EQ(first_difference(state, applied), -1) << "from basis state " << index;
    EXPECT_EQ(bits_of(expectation_value(sum, state, dist)),
              bits_of(sum.expectation_value(applied)));
  }
}

TEST_P(Spread, InputErrorsAreFoundAlikeOnEveryRankBeforeAnyExchange) {
  Distribution dist = distribution();
  DistributedState state(dist.layout());
  BraskState whole(n());
  const std::uint64_t outside = bits::bit(n());
  EXPECT_EQ(error_of([&] { state.set_computational_basis(outside); }),
            "Index out of bounds for state vector");
  EXPECT_EQ(error_of([&] { (void)DistributedState(dist.layout(), outside); }),
            "Index out of bounds for state vector");
  EXPECT_EQ(first_difference(state, whole), -1);
  const std::vector<std::uint64_t> missing{n()};
  EXPECT_EQ(error_of([&] { apply_gate(state, dist, GateType::H(), missing, {}); }),
            error_of([&] { whole.apply_gate(GateType::H(), missing, {}); }));
  // A circuit whose last gate is bad changes nothing, not even by its global gates before it.
  const std::vector<Operation> ops{{GateType::H(), {n() - 1}, {}}, {GateType::X(), {n() + 2}, {}}};
  EXPECT_EQ(error_of([&] { (void)clone_and_apply(state, dist, ops); }),
            error_of([&] { (void)whole.clone_and_apply(ops); }));
  PauliSum sum;
  sum.add_term({{0, Pauli::X}}, 1.0);
  sum.add_term({{n() + 1, Pauli::Y}}, 1.0);
  const std::string expected = error_of([&] { (void)sum.expectation_value(whole); });
  EXPECT_EQ(error_of([&] { (void)expectation_value(sum, state, dist); }), expected);
  EXPECT_NE(expected, "");
  // Every rank is still in step: a collective completes.
  EXPECT_EQ(dist.comm().min_over_ranks(7), 7);
}

// Every instruction-set variant, forced on the spread state directly and through a context, gives
// the bits of the baseline variant in one process.
TEST_P(Spread, EveryVariantGivesTheBitsOfTheBaselineInOneProcess) {
  Distribution dist = distribution();
  std::mt19937_64 rng(n() * 77);
  const BraskState whole = random_unnormalised_state(n(), rng);
  const BraskGraph circuit = testing::random_circuit(n(), 40, rng);
  const PauliSum sum = testing::random_pauli_sum(n(), 40, rng);
  BraskState expected(n());
  whole.clone_and_apply_into(circuit.operations, expected, gate_kernels(Isa::Baseline));
  EnergyScratch scratch;
  const double expected_energy =
      sum.expectation_value(expected, scratch, energy_kernels(Isa::Baseline));
  const DistributedState start = spread(whole, dist.layout());
  for (const Isa isa : supported_isas()) {
    DistributedState state(dist.layout());
    clone_and_apply_into(start, dist, circuit.operations, state, gate_kernels(isa));
    EXPECT_EQ(first_difference(state, expected), -1) << isa_name(isa);
    EXPECT_EQ(bits_of(expectation_value(sum, state, dist, energy_kernels(isa))),
              bits_of(expected_energy))
        << isa_name(isa);

    SpreadContext context(Communicator::duplicate_world(), n());
    context.local().use_isa(isa);
    const auto [energy, entropy] = evaluate_circuit_telemetry(context, start, circuit, sum);
    EXPECT_EQ(bits_of(energy), bits_of(expected_energy)) << isa_name(isa);
    EXPECT_EQ(bits_of(entropy), bits_of(expected.calculate_entropy())) << isa_name(isa);
  }
}

// The two largest split an exchange into several rounds: 18 qubits in rounds of the grain at every
// rank count above one, 19 in rounds of the real size on 2 ranks.
INSTANTIATE_TEST_SUITE_P(QubitsAndRounds, Spread,
                         ::testing::Values(Shape{3, kAmplitudeGrain}, Shape{7, kAmplitudeGrain},
                                           Shape{13, kAmplitudeGrain}, Shape{16, kAmplitudeGrain},
                                           Shape{17, kAmplitudeGrain}, Shape{18, kAmplitudeGrain},
                                           Shape{19, kExchangeRoundAmplitudes}));

TEST(Exchange, SwapsBlocksWithThePartnerInBoundedMessages) {
  const Communicator comm = Communicator::duplicate_world();
  // More than one message's worth, and an odd tail.
  const std::uint64_t count = Communicator::kMaxMessageAmplitudes + 3;
  std::vector<Complex> mine(count), theirs(count);
  // A single rank exchanges with itself.
  const int partner = (comm.rank() ^ 1) < comm.size() ? comm.rank() ^ 1 : comm.rank();
  for (std::uint64_t i = 0; i < count; ++i) {
    mine[i] = {static_cast<double>(comm.rank()), static_cast<double>(i)};
  }
  comm.exchange(mine, theirs, partner);
  std::uint64_t wrong = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    wrong += theirs[i].re != partner || theirs[i].im != static_cast<double>(i);
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(Exchange, GathersAndBroadcasts) {
  const Communicator comm = Communicator::duplicate_world();
  const double mine[2] = {static_cast<double>(comm.rank()), -0.0};
  std::vector<double> all(2 * static_cast<std::size_t>(comm.size()));
  comm.allgather(mine, all);
  for (int r = 0; r < comm.size(); ++r) {
    EXPECT_EQ(all[2 * r], r);
    EXPECT_TRUE(std::signbit(all[2 * r + 1]));
  }
  std::string text = comm.rank() == 0 ? std::string("from rank 0") : std::string();
  comm.broadcast(text, 0);
  EXPECT_EQ(text, "from rank 0");
  EXPECT_EQ(comm.min_over_ranks(10 + comm.rank()), 10);
  EXPECT_GE(comm.processors_for_this_rank(), 1);
}

TEST(RankLayout, RefusesRankCountsThatCannotSplitTheState) {
  EXPECT_EQ(error_of([] { (void)make_rank_layout(5, 3, 0); }),
            "zelt needs a power-of-two number of MPI ranks, not 3");
  EXPECT_EQ(error_of([] { (void)make_rank_layout(2, 8, 0); }),
            "a state of 2 qubits cannot be split over 8 MPI ranks (at most 4)");
  EXPECT_EQ(error_of([] { (void)make_rank_layout(59, 2, 0); }), "Invalid layout");
  const RankLayout layout = make_rank_layout(5, 4, 2);
  EXPECT_EQ(layout.local_qubits(), 3u);
  EXPECT_EQ(layout.first_index(), 16u);
  EXPECT_TRUE(layout.rank_bit(4));
  EXPECT_FALSE(layout.rank_bit(3));
  EXPECT_EQ(layout.partner(3), 3u);
  EXPECT_TRUE(layout.owns(23));
  EXPECT_FALSE(layout.owns(24));
}

TEST(Communicator, TheSmallestOfUnsignedValuesAsUnsigned) {
  const Communicator comm = Communicator::duplicate_world();
  const auto rank = static_cast<std::uint64_t>(comm.rank());
  const auto last = static_cast<std::uint64_t>(comm.size() - 1);
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
  // Values on both sides of 2^63: the last rank holds the smallest of each, but the first of them
  // only as 1 against 2^64 - 1 elsewhere (which a signed comparison takes for -1).
  std::uint64_t values[4] = {rank == last ? 1 : kMax, kTop + 5 - rank, kMax - rank, rank};
  comm.min_over_ranks(values);
  EXPECT_EQ(values[0], 1u);
  EXPECT_EQ(values[1], kTop + 5 - last);
  EXPECT_EQ(values[2], kMax - last);
  EXPECT_EQ(values[3], 0u);
}

struct ConfinementCase {
  int own;
  int launcher;
  int node_ranks;
  const char* share;  // the PE= of the advice, "" for the advice of a rank outside, or nullptr for
                      // no warning
  int outside = 0;    // the rank's processors that its launcher may not use
};

class Confinement : public ::testing::TestWithParam<ConfinementCase> {};

// The parts end to end. (GCC 12 warns, wrongly, of overlapping copies in chains of string
// additions that start from a literal; appending to one string does the same without the warning.)
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

TEST_P(Confinement, WarnsOnlyBelowTheRanksShareOfTheNode) {
  const ConfinementCase c = GetParam();
  const std::string warning = confinement_warning(3, c.own, c.launcher, c.node_ranks, c.outside);
  if (c.share == nullptr) {
    EXPECT_EQ(warning, "");
    return;
  }
  EXPECT_NE(warning.find("--bind-to none"), std::string::npos) << warning;
  if (c.outside > 0) {
    EXPECT_EQ(warning.rfind(
                  joined({"zelt: MPI rank 3 may run on ", std::to_string(c.own), " processor"}), 0),
              0u)
        << warning;
    EXPECT_NE(warning.find(joined({"(", std::to_string(c.outside), " outside the ",
                                   std::to_string(c.launcher), " that its launcher may use"})),
              std::string::npos)
        << warning;
    EXPECT_NE(warning.find("whatever CPU mask it was started with"), std::string::npos) << warning;
  } else {
    EXPECT_EQ(warning.rfind(joined({"zelt: MPI rank 3 may run on ", std::to_string(c.own),
                                    " of the ", std::to_string(c.launcher), " processors"}),
                            0),
              0u)
        << warning;
    EXPECT_NE(warning.find(std::string("--map-by slot:PE=") + c.share + "`"), std::string::npos)
        << warning;
  }
  EXPECT_EQ(warning.back(), '\n');
  EXPECT_EQ(warning.find('\n'), warning.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Bindings, Confinement,
    ::testing::Values(  // Open MPI's default for one or two ranks: one core each
        ConfinementCase{1, 16, 1, "16"}, ConfinementCase{1, 15, 2, "7"},
        // the share, rounded down, or more: no warning
        ConfinementCase{7, 15, 2, nullptr}, ConfinementCase{16, 16, 1, nullptr},
        ConfinementCase{4, 16, 8, nullptr},
        // more ranks than processors: one each is the share
        ConfinementCase{1, 2, 2, nullptr}, ConfinementCase{1, 4, 8, nullptr},
        ConfinementCase{3, 16, 4, "4"},
        // `taskset -c 2,3 mpirun -n 2`: Open MPI's default binding puts the ranks on cores 0 and 1,
        // outside the launcher's mask; and a rank with its full share, partly outside
        ConfinementCase{1, 2, 2, "", 1}, ConfinementCase{8, 8, 1, "", 4}));

}  // namespace
}  // namespace zelt::distributed

// Every rank runs every test; the exit code is the same on all of them (any rank's failure fails
// all), so mpirun reports one outcome.
