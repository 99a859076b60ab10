// NeuralBraskBrain: the decision of evaluate_and_evolve as a table, stagnation sequences, and the
// SPSA step of optimize_parameters against a scripted energy callback.

#include "zelt/neural/brain/neural_brask_brain.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "support/values.hpp"
#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/strategy/brask_strategy.hpp"
#include "zelt/neural/brain/coin.hpp"

namespace zelt {
namespace {

using testing::kNaN;

constexpr double kLargest = std::numeric_limits<double>::max();

// Turns an action into text, so that a table row can hold its expected answer as a string, such as
// "Add CX [0, 1]" or "Remove 1".
std::string describe(const EvolutionAction& action) {
  if (const auto* add = std::get_if<AddGate>(&action)) {
    std::string text = "Add " + to_string(add->gate) + " [";
    for (std::size_t i = 0; i < add->qubits.size(); ++i) {
      if (i) text += ", ";
      text += std::to_string(add->qubits[i]);
    }
    return text + "]";
  }
  if (const auto* remove = std::get_if<RemoveGate>(&action)) {
    return "Remove " + std::to_string(remove->index);
  }
  if (std::holds_alternative<Keep>(action)) return "Keep";
  return "Converged";
}

// last_energy starts at the largest double, so an ordinary first energy lies far outside the
// stagnation tolerance and is recorded without being counted.
TEST(NeuralBraskBrain, StartsWithTheFixedSchedule) {
  const NeuralBraskBrain brain(0.0001, -1.25);
  EXPECT_EQ(brain.prune_threshold, 0.0001);
  EXPECT_EQ(brain.target_energy, -1.25);
  EXPECT_EQ(brain.last_energy, kLargest);
  EXPECT_EQ(brain.stagnation_count, 0u);
  EXPECT_EQ(brain.step_gain, 0.1);
  EXPECT_EQ(brain.perturbation_gain, 0.1);
  EXPECT_EQ(brain.stability_constant, 10.0);
  EXPECT_EQ(brain.step_decay, 0.602);
  EXPECT_EQ(brain.perturbation_decay, 0.101);
  EXPECT_EQ(brain.iteration, 0u);
}

// Both formulas use k + 1, and the step gain adds the stability constant of 10: k = 0 gives the
// base 11, k = 9 gives 20 and k = 989 gives 1000. Without that offset the perturbation gain starts
// at the full 0.1.
TEST(NeuralBraskBrain, GainSequences) {
  const NeuralBraskBrain brain(0.0001, 0.0);
  EXPECT_DOUBLE_EQ(step_gain_at(brain, 0), 0.1 / std::pow(11.0, 0.602));
  EXPECT_DOUBLE_EQ(perturbation_gain_at(brain, 0), 0.1);
  EXPECT_DOUBLE_EQ(step_gain_at(brain, 9), 0.1 / std::pow(20.0, 0.602));
  EXPECT_DOUBLE_EQ(perturbation_gain_at(brain, 9), 0.1 / std::pow(10.0, 0.101));
  EXPECT_DOUBLE_EQ(step_gain_at(brain, 989), 0.1 / std::pow(1000.0, 0.602));
}

// One evaluate_and_evolve call.

BraskGraph circuit_of(std::uint64_t num_qubits, std::vector<Operation> ops) {
  BraskGraph g{{}, num_qubits};
  g.operations = std::move(ops);
  return g;
}

Operation op(GateType gate, std::vector<std::uint64_t> qubits, std::vector<double> params = {}) {
  return {gate, std::move(qubits), std::move(params)};
}

// One call of evaluate_and_evolve: its input, the stagnation state it starts from, and the answer
// and state it must leave. The test body fixes the target and the threshold.
struct DecisionCase {
  const char* name;
  BraskGraph circuit;
  double energy;
  double last_energy_before;  // kLargest: a fresh strategy
  std::uint64_t count_before;
  std::string answer;
  double last_energy_after;  // NaN compares as "is NaN"
  std::uint64_t count_after;
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, AnswersAndMovesTheStagnationState) {
  const DecisionCase& c = GetParam();
  NeuralBraskBrain brain(0.0001, -1.0);
  brain.last_energy = c.last_energy_before;
  brain.stagnation_count = c.count_before;
  // A start other than zero tells an increment from an assignment of 1.
  brain.iteration = 7;

  const EvolutionAction action = brain.evaluate_and_evolve(c.circuit, c.energy, 0.0);

  EXPECT_EQ(describe(action), c.answer);
  if (std::isnan(c.last_energy_after)) {
    EXPECT_TRUE(std::isnan(brain.last_energy)) << brain.last_energy;
  } else {
    EXPECT_EQ(brain.last_energy, c.last_energy_after);
  }
  EXPECT_EQ(brain.stagnation_count, c.count_after);
  EXPECT_EQ(brain.iteration, 8u);  // advanced whatever the answer
  // The fixed values never move.
  EXPECT_EQ(brain.prune_threshold, 0.0001);
  EXPECT_EQ(brain.target_energy, -1.0);
}

// Hadamards offer nothing to remove, so a call with this circuit that does not converge goes on to
// the stagnation test.
const BraskGraph kTwoHadamards = circuit_of(2, {op(GateType::H(), {0}), op(GateType::H(), {1})});
// A rotation proposed for removal, after a gate that never is.
const BraskGraph kRemovable =
    circuit_of(2, {op(GateType::H(), {0}), op(GateType::RY(5e-5), {1}, {5e-5})});

// The tested gate sits at index 1 behind a Hadamard, so a removal must name its place in the
// circuit; its place among the gates that carry an angle would be 0.
BraskGraph with_param(GateType gate, std::vector<double> params) {
  return circuit_of(2, {op(GateType::H(), {0}), op(gate, {1}, std::move(params))});
}

INSTANTIATE_TEST_SUITE_P(
    NeuralBraskBrain, Decision,
    ::testing::Values(
        // Convergence is tested first, and leaves the stagnation state alone.
        DecisionCase{"BelowTargetConvergesDespiteRemovable", kRemovable, -2.0, 0.5, 3, "Converged",
                     0.5, 3},
        DecisionCase{"EqualToTargetConverges", kTwoHadamards, -1.0, kLargest, 0, "Converged",
                     kLargest, 0},
        DecisionCase{"JustAboveTargetDoesNot", kTwoHadamards, std::nextafter(-1.0, 0.0), kLargest,
                     0, "Keep", std::nextafter(-1.0, 0.0), 0},
        DecisionCase{"NaNNeverConverges", kTwoHadamards, kNaN, 0.5, 3, "Keep", kNaN, 0},
        DecisionCase{"NaNStillSeesRemovable", kRemovable, kNaN, 0.5, 3, "Remove 1", 0.5, 3},
        DecisionCase{"NegativeInfinityConverges", kTwoHadamards,
                     -std::numeric_limits<double>::infinity(), 0.5, 3, "Converged", 0.5, 3},
        // Removal: strictly between 1e-10 and the threshold, either sign, state untouched.
        DecisionCase{"HalfThresholdRemoved", with_param(GateType::RY(5e-5), {5e-5}), 0.0, 2.0, 3,
                     "Remove 1", 2.0, 3},
        DecisionCase{"NegativeHalfThresholdRemoved", with_param(GateType::RY(-5e-5), {-5e-5}), 0.0,
                     2.0, 3, "Remove 1", 2.0, 3},
        DecisionCase{"JustBelowThresholdRemoved", with_param(GateType::RX(9.99e-5), {9.99e-5}), 0.0,
                     2.0, 3, "Remove 1", 2.0, 3},
        DecisionCase{"JustAboveLowerBoundRemoved", with_param(GateType::RZ(1.5e-10), {1.5e-10}),
                     0.0, 2.0, 3, "Remove 1", 2.0, 3},
        DecisionCase{"ExactlyThresholdKept", with_param(GateType::RY(0.0001), {0.0001}), 2.0, 2.0,
                     3, "Keep", 2.0, 4},
        DecisionCase{"NegativeThresholdKept", with_param(GateType::RY(-0.0001), {-0.0001}), 2.0,
                     2.0, 3, "Keep", 2.0, 4},
        DecisionCase{"LowerBoundKept", with_param(GateType::RY(1e-10), {1e-10}), 2.0, 2.0, 3,
                     "Keep", 2.0, 4},
        DecisionCase{"NegativeLowerBoundKept", with_param(GateType::RY(-1e-10), {-1e-10}), 2.0, 2.0,
                     3, "Keep", 2.0, 4},
        DecisionCase{"ZeroKept", with_param(GateType::RY(0.0), {0.0}), 2.0, 2.0, 3, "Keep", 2.0, 4},
        DecisionCase{
            "EarlierOfTwoProposed",
            circuit_of(3, {op(GateType::RY(0.5), {0}, {0.5}), op(GateType::RY(7e-5), {1}, {7e-5}),
                           op(GateType::RX(-3e-5), {2}, {-3e-5})}),
            0.0, 2.0, 3, "Remove 1", 2.0, 3},
        // The effective angle: params[0] first, then a rotation's angle, else 0.
        DecisionCase{"NonRotationParameterCounts", with_param(GateType::X(), {5e-5, 0.5}), 0.0, 2.0,
                     3, "Remove 1", 2.0, 3},
        DecisionCase{"ParameterOverridesSmallAngle", with_param(GateType::RY(5e-5), {0.5}), 2.0,
                     2.0, 3, "Keep", 2.0, 4},
        DecisionCase{"SmallParameterOverridesAngle", with_param(GateType::RY(0.5), {5e-5}), 0.0,
                     2.0, 3, "Remove 1", 2.0, 3},
        DecisionCase{"AngleOfRotationWithoutParameters",
                     circuit_of(2, {op(GateType::H(), {0}), op(GateType::RZ(-5e-5), {1})}), 0.0,
                     2.0, 3, "Remove 1", 2.0, 3},
        DecisionCase{"OnlyFirstParameterCounts", with_param(GateType::RY(0.5), {0.5, 5e-5}), 2.0,
                     2.0, 3, "Keep", 2.0, 4},
        // Stagnation: against the latest recorded energy, strictly within 0.0001.
        DecisionCase{"FreshRecordsEnergy", kTwoHadamards, 0.25, kLargest, 0, "Keep", 0.25, 0},
        DecisionCase{"FreshAtLargestCountsAsUnchanged", kTwoHadamards, kLargest, kLargest, 0,
                     "Keep", kLargest, 1},
        DecisionCase{"WithinToleranceCounts", kTwoHadamards, 0.50009, 0.5, 2, "Keep", 0.50009, 3},
        DecisionCase{"ToleranceIsStrict", kTwoHadamards, 0.0001, 0.0, 4, "Keep", 0.0001, 0},
        DecisionCase{"DownwardMoveResets", kTwoHadamards, -0.0001, 0.0, 4, "Keep", -0.0001, 0},
        DecisionCase{"SixthUnchangedAddsCX", kTwoHadamards, 0.5, 0.5, 5, "Add CX [0, 1]", 0.5, 0},
        DecisionCase{"OneQubitNeverAdds", circuit_of(1, {op(GateType::H(), {0})}), 0.5, 0.5, 5,
                     "Keep", 0.5, 6},
        DecisionCase{"NoQubitsNeverAdds", circuit_of(0, {}), 0.5, 0.5, 9, "Keep", 0.5, 10}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) {
      return std::string(info.param.name);
    });

// Removal follows prune_threshold, stagnation a fixed 0.0001. One threshold above that value and
// one below it would show if either test used the other's limit.
TEST(NeuralBraskBrain, PruneThresholdBoundsRemovalButNotTheStagnationTolerance) {
  NeuralBraskBrain wide(0.01, -1.0);
  EXPECT_EQ(describe(wide.evaluate_and_evolve(with_param(GateType::RY(0.005), {0.005}), 0.0, 0.0)),
            "Remove 1");
  // The removal left the state as constructed, so a starting point is set by hand. The move of
  // 0.005 is under the 0.01 threshold but over the tolerance.
  wide.last_energy = 0.5;
  wide.stagnation_count = 2;
  EXPECT_EQ(describe(wide.evaluate_and_evolve(kTwoHadamards, 0.505, 0.0)), "Keep");
  EXPECT_EQ(wide.stagnation_count, 0u);  // moved by 0.005: more than 0.0001

  NeuralBraskBrain narrow(1e-6, -1.0);
  EXPECT_EQ(describe(narrow.evaluate_and_evolve(with_param(GateType::RY(5e-5), {5e-5}), 0.0, 0.0)),
            "Keep");
  narrow.last_energy = 0.5;
  narrow.stagnation_count = 2;
  EXPECT_EQ(describe(narrow.evaluate_and_evolve(kTwoHadamards, 0.50005, 0.0)), "Keep");
  EXPECT_EQ(narrow.stagnation_count, 3u);  // moved by 0.00005: less than 0.0001
}

// Sequences of calls.

struct SequenceCase {
  const char* name;
  std::uint64_t num_qubits;
  // energies, answers and counts run in parallel: entry i belongs to call i + 1.
  std::vector<double> energies;
  std::vector<std::string> answers;
  std::vector<std::uint64_t> counts;  // stagnation_count after each call
};

class Sequence : public ::testing::TestWithParam<SequenceCase> {};

// One strategy takes all the calls, so its state carries over between them. The target lies below
// every energy in the table and the Hadamard is never removed, which leaves the decision to the
// stagnation test.
TEST_P(Sequence, StagnationCountsUnchangedCalls) {
  const SequenceCase& c = GetParam();
  ASSERT_EQ(c.energies.size(), c.answers.size());
  ASSERT_EQ(c.energies.size(), c.counts.size());
  NeuralBraskBrain brain(0.0001, -100.0);
  BraskGraph g{{}, c.num_qubits};
  g.add_gate(GateType::H(), {0});
  for (std::size_t i = 0; i < c.energies.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i + 1));
    EXPECT_EQ(describe(brain.evaluate_and_evolve(g, c.energies[i], 1.0)), c.answers[i]);
    EXPECT_EQ(brain.stagnation_count, c.counts[i]);
    EXPECT_EQ(brain.last_energy, c.energies[i]);
    EXPECT_EQ(brain.iteration, i + 1);
  }
}

// Expands runs into one answer per call: {{6, "Keep"}, {1, kAdd}} becomes six times Keep and then
// the CX, seven entries in all.
std::vector<std::string> answers(std::vector<std::pair<std::size_t, std::string>> runs) {
  std::vector<std::string> out;
  for (auto& [n, a] : runs) out.insert(out.end(), n, a);
  return out;
}

const std::string kAdd = "Add CX [0, 1]";

// Nineteen constant calls are one that records plus three groups of six. The drift row moves by
// 0.0003 in total, three times the tolerance, but each call is compared with the one before it,
// 0.00005 away. In the reset row the jump to 0.7 at the fifth call sets the count to 0, so the CX
// waits for the eleventh. With one qubit no CX is added and nothing resets the count, so ten calls
// end at 9.
INSTANTIATE_TEST_SUITE_P(
    NeuralBraskBrain, Sequence,
    ::testing::Values(
        // The first call records, six unchanged ones follow; then six more for the next CX.
        SequenceCase{
            "TwoQubitsConstant",
            2,
            std::vector<double>(19, -0.5),
            answers({{6, "Keep"}, {1, kAdd}, {5, "Keep"}, {1, kAdd}, {5, "Keep"}, {1, kAdd}}),
            {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0}},
        // Each step is under the tolerance, so a slow drift counts as unchanged.
        SequenceCase{"TwoQubitsSlowDrift",
                     2,
                     {1.0, 1.00005, 1.0001, 1.00015, 1.0002, 1.00025, 1.0003},
                     answers({{6, "Keep"}, {1, kAdd}}),
                     {0, 1, 2, 3, 4, 5, 0}},
        SequenceCase{"MoveResetsTheCount",
                     2,
                     {0.5, 0.5, 0.5, 0.5, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7},
                     answers({{10, "Keep"}, {1, kAdd}}),
                     {0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 0}},
        SequenceCase{"OneQubitKeepsCounting",
                     1,
                     std::vector<double>(10, -0.5),
                     answers({{10, "Keep"}}),
                     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) {
      return std::string(info.param.name);
    });

// The energies 3.0 and -5.0 would both reset the count if they reached the stagnation test.
// Removal and convergence return earlier, so the fifth call is still compared with 0.5 and counts
// as the second unchanged one.
TEST(NeuralBraskBrain, RemoveAndConvergedLeaveTheStagnationStateAlone) {
  NeuralBraskBrain brain(0.0001, -1.0);
  BraskGraph plain{{}, 2};
  plain.add_gate(GateType::H(), {0});
  BraskGraph removable = plain;
  removable.add_gate_with_params(GateType::RY(5e-5), {1}, {5e-5});

  EXPECT_EQ(describe(brain.evaluate_and_evolve(plain, 0.5, 0.0)), "Keep");  // records 0.5
  EXPECT_EQ(describe(brain.evaluate_and_evolve(plain, 0.5, 0.0)), "Keep");  // count 1
  EXPECT_EQ(describe(brain.evaluate_and_evolve(removable, 3.0, 0.0)), "Remove 1");
  EXPECT_EQ(describe(brain.evaluate_and_evolve(plain, -5.0, 0.0)), "Converged");
  EXPECT_EQ(brain.last_energy, 0.5);
  EXPECT_EQ(brain.stagnation_count, 1u);
  EXPECT_EQ(brain.iteration, 4u);
  EXPECT_EQ(describe(brain.evaluate_and_evolve(plain, 0.5, 0.0)), "Keep");  // still unchanged
  EXPECT_EQ(brain.stagnation_count, 2u);
}

// The SPSA step.

// An energy callback that records every vector it is given.
struct ScriptedEnergy {
  std::function<double(std::span<const double>)> model;
  std::vector<std::vector<double>> calls;

  double operator()(std::span<const double> v) {
    // A copy is needed because the span only views the caller's buffer, and optimize_parameters
    // writes the second shifted vector over the first.
    calls.emplace_back(v.begin(), v.end());
    return model(v);
  }
};

// A bowl with its lowest point at v[i] = 0.1 * i and weight i + 1 on parameter i. The unequal
// weights and places make swapped parameters show: {0.5, 0.3} gives 0.25 + 2 * 0.04 = 0.33, {0.3,
// 0.5} gives 0.09 + 2 * 0.16 = 0.41.
double quadratic(std::span<const double> v) {
  double e = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double d = v[i] - 0.1 * static_cast<double>(i);
    e += static_cast<double>(i + 1) * d * d;
  }
  return e;
}

// Hands out the signs it was given, in order, again from the start when they run out.
class ScriptedSigns final : public SignSource {
 public:
  explicit ScriptedSigns(std::vector<double> signs) : signs_(std::move(signs)) {}
  // The list must hold at least one sign, since its size is the divisor here. fill is not
  // overridden, so the base class takes a step's signs from here one at a time, in parameter
  // order.
  double draw() override { return signs_[next_++ % signs_.size()]; }

 private:
  std::vector<double> signs_;
  std::size_t next_ = 0;
};

class SpsaSingleParameter : public ::testing::TestWithParam<double> {};

// Flipping the sign swaps the two energies and also the direction of the move, so the result is
// the same. At k = 0 the perturbation is 0.1: the energies are 0.36 at 0.6 and 0.16 at 0.4, the
// slope (0.36 - 0.16) / 0.2 is 1, and the parameter goes from 0.5 to 0.5 - a0, about 0.476.
TEST_P(SpsaSingleParameter, StepsTheSameWayWhateverTheDraw) {
  const double sign = GetParam();
  const double a0 = 0.1 / std::pow(11.0, 0.602);
  const double expected =
      0.5 - a0 * (quadratic(std::vector<double>{0.6}) - quadratic(std::vector<double>{0.4})) / 0.2;
  // Declared before the strategy, which keeps a pointer to it and so must not outlive it.
  ScriptedSigns signs({sign});
  NeuralBraskBrain brain(0.0001, -1.0, &signs);
  BraskGraph g{{}, 1};
  g.add_gate_with_params(GateType::RY(0.5), {0}, {0.5});
  ScriptedEnergy energy{quadratic, {}};
  brain.optimize_parameters(g, EnergyCallback(energy));

  ASSERT_EQ(energy.calls.size(), 2u);
  ASSERT_EQ(energy.calls[0].size(), 1u);
  ASSERT_EQ(energy.calls[1].size(), 1u);
  // The first evaluation adds the signed shift, so a sign of -1 asks for 0.4 before 0.6.
  EXPECT_DOUBLE_EQ(energy.calls[0][0], sign > 0 ? 0.6 : 0.4);
  EXPECT_DOUBLE_EQ(energy.calls[1][0], sign > 0 ? 0.4 : 0.6);
  ASSERT_EQ(g.operations[0].params.size(), 1u);
  EXPECT_NEAR(g.operations[0].params[0], expected, 1e-15);
  EXPECT_EQ(g.operations[0].gate.angle, g.operations[0].params[0]);
  EXPECT_EQ(g.operations[0].gate.kind, GateKind::RY);
  EXPECT_EQ(brain.iteration, 0u);  // optimisation does not advance k
  EXPECT_EQ(brain.last_energy, kLargest);
}

INSTANTIATE_TEST_SUITE_P(Signs, SpsaSingleParameter, ::testing::Values(1.0, -1.0),
                         [](const auto& info) { return info.param > 0 ? "Plus" : "Minus"; });

TEST(NeuralBraskBrainSpsa, AdvanceScheduleMovesTheGainsOn) {
  // The sign +1 makes the first evaluation the upward one, which the last check relies on.
  ScriptedSigns signs({1.0});
  NeuralBraskBrain stepped(0.0001, -1.0, &signs);
  stepped.advance_schedule();
  stepped.advance_schedule();
  EXPECT_EQ(stepped.iteration, 2u);
  BraskGraph g{{}, 1};
  g.add_gate_with_params(GateType::RY(0.5), {0}, {0.5});
  ScriptedEnergy energy{quadratic, {}};
  stepped.optimize_parameters(g, EnergyCallback(energy));
  // c_2 = 0.1 / 3^0.101 is the perturbation of the third step.
  EXPECT_DOUBLE_EQ(energy.calls[0][0], 0.5 + 0.1 / std::pow(3.0, 0.101));
}

TEST(NeuralBraskBrainSpsa, PerturbsAndUpdatesEveryParameterAtTheCurrentIteration) {
  // Parameters in collection order: RY {0.5}; X {2.0}; RZ {0.3, 0.7}; the H and the RX without
  // params contribute none.
  NeuralBraskBrain brain(0.0001, -1.0);
  // k = 4 puts 10 + 5 = 15 under the step gain's power and 5 under the perturbation's.
  brain.iteration = 4;
  const double a4 = 0.1 / std::pow(15.0, 0.602);
  const double c4 = 0.1 / std::pow(5.0, 0.101);
  BraskGraph g{{}, 2};
  g.add_gate_with_params(GateType::RY(0.5), {0}, {0.5});
  g.add_gate(GateType::H(), {1});
  g.add_gate_with_params(GateType::X(), {1}, {2.0});
  g.add_gate(GateType::RX(0.25), {0});
  // The angle 0.9 disagrees with the first parameter 0.3: the step must start from 0.3, and
  // afterwards the angle must equal the updated parameter.
  g.add_gate_with_params(GateType::RZ(0.9), {1, 0}, {0.3, 0.7});
  const std::vector<double> theta{0.5, 2.0, 0.3, 0.7};

  ScriptedEnergy energy{quadratic, {}};
  brain.optimize_parameters(g, EnergyCallback(energy));

  ASSERT_EQ(energy.calls.size(), 2u);
  ASSERT_EQ(energy.calls[0].size(), theta.size());
  ASSERT_EQ(energy.calls[1].size(), theta.size());
  // No source was lent, so the signs are random and are read back from the first evaluation: a
  // parameter that moved up had +1. The second evaluation must mirror the first around theta.
  std::vector<double> delta(theta.size());
  for (std::size_t i = 0; i < theta.size(); ++i) {
    SCOPED_TRACE("parameter " + std::to_string(i));
    const double up = energy.calls[0][i] - theta[i];
    const double down = energy.calls[1][i] - theta[i];
    EXPECT_NEAR(std::abs(up), c4, 1e-15);
    EXPECT_NEAR(down, -up, 1e-15);
    delta[i] = up > 0 ? 1.0 : -1.0;
  }
  // Repeats the step's arithmetic from the recorded vectors. One energy difference serves all four
  // parameters; only the sign differs between them.
  const double g_hat = (quadratic(energy.calls[0]) - quadratic(energy.calls[1])) / (2 * c4) * a4;
  const std::vector<double> got{g.operations[0].params[0], g.operations[2].params[0],
                                g.operations[4].params[0], g.operations[4].params[1]};
  for (std::size_t i = 0; i < theta.size(); ++i) {
    EXPECT_NEAR(got[i], theta[i] - delta[i] * g_hat, 1e-14) << "parameter " << i;
  }

  // Rotations carry their new first parameter as angle; nothing else changes.
  EXPECT_EQ(g.operations[0].gate.angle, g.operations[0].params[0]);
  EXPECT_EQ(g.operations[4].gate.angle, g.operations[4].params[0]);
  EXPECT_EQ(g.operations[3].gate.angle, 0.25);
  EXPECT_TRUE(g.operations[3].params.empty());
  EXPECT_TRUE(g.operations[1].params.empty());
  ASSERT_EQ(g.operations.size(), 5u);
  EXPECT_EQ(g.operations[1].gate, GateType::H());
  EXPECT_EQ(g.operations[2].gate.kind, GateKind::X);
  EXPECT_EQ(g.operations[4].qubits, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(g.num_qubits, 2u);
  EXPECT_EQ(brain.iteration, 4u);
}

// An angle alone is not a parameter: the RY(0.3) has no params, so theta is empty and the step
// returns before it draws signs or asks for an energy.
TEST(NeuralBraskBrainSpsa, NoParametersMeansNoCallbackCallAndNoChange) {
  NeuralBraskBrain brain(0.0001, -1.0);
  for (const BraskGraph& start :
       {BraskGraph{{}, 2}, circuit_of(2, {op(GateType::H(), {0}), op(GateType::CX(), {0, 1}),
                                          op(GateType::RY(0.3), {1})})}) {
    BraskGraph g = start;
    ScriptedEnergy energy{quadratic, {}};
    brain.optimize_parameters(g, EnergyCallback(energy));
    EXPECT_TRUE(energy.calls.empty());
    ASSERT_EQ(g.operations.size(), start.operations.size());
    for (std::size_t i = 0; i < g.operations.size(); ++i) {
      EXPECT_EQ(g.operations[i].gate, start.operations[i].gate);
      EXPECT_TRUE(g.operations[i].params.empty());
    }
  }
}

// One factor is shared by the whole step, so a NaN energy turns every parameter into NaN, and the
// RX's angle with it, since that follows the first parameter.
TEST(NeuralBraskBrainSpsa, NaNEnergyPropagatesIntoEveryParameter) {
  NeuralBraskBrain brain(0.0001, -1.0);
  BraskGraph g{{}, 2};
  g.add_gate_with_params(GateType::RX(0.5), {0}, {0.5});
  g.add_gate_with_params(GateType::Z(), {1}, {1.5});
  ScriptedEnergy energy{[](std::span<const double>) { return kNaN; }, {}};
  brain.optimize_parameters(g, EnergyCallback(energy));
  EXPECT_TRUE(std::isnan(g.operations[0].params[0]));
  EXPECT_TRUE(std::isnan(g.operations[0].gate.angle));
  EXPECT_TRUE(std::isnan(g.operations[1].params[0]));
}

TEST(Coin, ForkedChildDrawsDifferFromItsParent) {
  (void)draw_sign();  // the parent's generator is seeded before the fork
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  constexpr int kDraws = 64;
  if (child == 0) {
    char drawn[kDraws];
    // The fork handler raised the generation in this process, so the first draw here reseeds the
    // copied generator.
    for (char& d : drawn) d = draw_sign() > 0 ? '+' : '-';
    const bool whole = ::write(pipe_fds[1], drawn, kDraws) == kDraws;
    ::_exit(whole ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // The parent goes on with the generator it seeded before the fork, from the very state the child
  // got a copy of. With the parent's write end closed, a child that dies early shows up as a short
  // read and not as an endless wait.
  std::string parent(kDraws, ' ');
  for (char& d : parent) d = draw_sign() > 0 ? '+' : '-';
  std::string in_child(kDraws, ' ');
  ASSERT_EQ(::read(pipe_fds[0], in_child.data(), kDraws), kDraws);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Equal by chance with probability 2^-64; equal always if the child kept the parent's state.
  EXPECT_NE(in_child, parent);
}

TEST(Coin, DrawsAreFairSigns) {
  int plus = 0;
  // The count of plus signs has a standard deviation of sqrt(10000 * 0.25) = 50, so both bounds
  // lie ten deviations from the mean of 5000.
  constexpr int kDraws = 10000;
  for (int i = 0; i < kDraws; ++i) {
    const double s = draw_sign();
    ASSERT_TRUE(s == 1.0 || s == -1.0) << s;
    plus += s > 0;
  }
  // A fair coin lands outside 4500..5500 of 10000 with probability below 1e-22.
  EXPECT_GT(plus, 4500);
  EXPECT_LT(plus, 5500);
}

}  // namespace
}  // namespace zelt
