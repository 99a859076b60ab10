// The driver loop run with a scripted strategy: the lines it prints (compared whole), the edits it
// carries out, when it calls the strategy, and what the energy callback evaluates.

#include "zelt/core/simulator/driver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "support/values.hpp"
#include "util/float_text.hpp"
#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/strategy/brask_strategy.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

using testing::kInf;
using testing::kNaN;

constexpr double kPi = std::numbers::pi;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// What the strategy was shown in one evaluate_and_evolve call.
struct Decision {
  double energy;
  double entropy;
  std::size_t num_operations;
};

// Answers from a script, one action per decision, then Keep. Records the order of the calls ('O'
// for optimize_parameters, 'E' for evaluate_and_evolve) and what each decision was given.
class ScriptedStrategy final : public BraskStrategy {
 public:
  explicit ScriptedStrategy(std::vector<EvolutionAction> script = {})
      : script_(std::move(script)) {}

  void optimize_parameters(BraskGraph& circuit, const EnergyCallback& energy) override {
    calls.push_back('O');
    if (on_optimize) on_optimize(circuit, energy);
  }

  EvolutionAction evaluate_and_evolve(const BraskGraph& circuit, double energy,
                                      double entropy) override {
    calls.push_back('E');
    decisions.push_back({energy, entropy, circuit.operations.size()});
    if (next_ < script_.size()) return script_[next_++];
    return Keep{};
  }

  std::function<void(BraskGraph&, const EnergyCallback&)> on_optimize;
  std::string calls;
  std::vector<Decision> decisions;

 private:
  std::vector<EvolutionAction> script_;
  std::size_t next_ = 0;
};

std::vector<EvolutionAction> keeps(std::size_t n) {
  return std::vector<EvolutionAction>(n, Keep{});
}

BraskState basis_state(std::uint64_t num_qubits, std::uint64_t index) {
  BraskState state(num_qubits);
  state.set_computational_basis(index);
  return state;
}

PauliSum sum_of(std::vector<std::pair<std::vector<PauliFactor>, double>> terms) {
  PauliSum sum;
  for (auto& [ops, coefficient] : terms) sum.add_term(std::move(ops), coefficient);
  return sum;
}

PauliSum z0(double coefficient = 1.0) { return sum_of({{{{0, Pauli::Z}}, coefficient}}); }

// A readable form of a circuit for comparisons: "RY(0.5)[0]{0.5} CX[0,1]{} | n=2".
std::string describe(const BraskGraph& circuit) {
  std::string text;
  for (const Operation& op : circuit.operations) {
    text += to_string(op.gate) + "[";
    for (std::size_t i = 0; i < op.qubits.size(); ++i) {
      if (i) text += ',';
      text += std::to_string(op.qubits[i]);
    }
    text += "]{";
    for (std::size_t i = 0; i < op.params.size(); ++i) {
      if (i) text += ',';
      text += format_shortest_debug(op.params[i]);
    }
    text += "} ";
  }
  return text + "| n=" + std::to_string(circuit.num_qubits);
}

struct LoopResult {
  std::string output;
  BraskGraph circuit;
  double energy;
};

LoopResult run_captured(BraskState start, const PauliSum& hamiltonian, BraskStrategy& strategy,
                        BraskGraph circuit, std::uint64_t max_iters) {
  ::testing::internal::CaptureStdout();
  try {
    auto [final_circuit, energy] =
        run_brask_loop(std::move(start), hamiltonian, strategy, std::move(circuit), max_iters);
    return {::testing::internal::GetCapturedStdout(), std::move(final_circuit), energy};
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
}

std::string start_line(const std::string& energy) {
  return "Starting Brask Loop. Initial Energy: " + energy + "\n";
}
std::string iter_line(std::uint64_t k, const std::string& energy, const std::string& entropy) {
  return "Iter " + std::to_string(k) + ": Energy = " + energy + " | Entropy = " + entropy + "\n";
}
const std::string kConvergedLine = "Strategy: Converged. Halting.\n";

// Same value, telling -0.0 from 0.0 and letting NaN equal NaN.
bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// max_iters = 0: the start evaluation and its line only.

struct StartCase {
  const char* name;
  std::uint64_t num_qubits;
  std::uint64_t basis;
  std::function<void(BraskGraph&)> build;
  PauliSum hamiltonian;
  const char* printed;
  double energy;
};

class StartOnly : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartOnly, PrintsOnlyTheStartLineAndNeverCallsTheStrategy) {
  const StartCase& c = GetParam();
  BraskGraph circuit{{}, c.num_qubits};
  c.build(circuit);
  const std::string before = describe(circuit);
  ScriptedStrategy strategy({Converged{}});

  LoopResult r =
      run_captured(basis_state(c.num_qubits, c.basis), c.hamiltonian, strategy, circuit, 0);

  EXPECT_EQ(r.output, start_line(c.printed));
  EXPECT_EQ(strategy.calls, "");
  EXPECT_EQ(describe(r.circuit), before);
  EXPECT_TRUE(same_double(r.energy, c.energy)) << r.energy;
}

INSTANTIATE_TEST_SUITE_P(
    Driver, StartOnly,
    ::testing::Values(
        StartCase{"BasisOneUnderZ0", 1, 1, [](BraskGraph&) {}, z0(), "-1.000000", -1.0},
        StartCase{"EmptyHamiltonianIsNegativeZero", 2, 0,
                  [](BraskGraph& g) {
                    g.add_gate(GateType::H(), {0});
                    g.add_gate(GateType::H(), {1});
                  },
                  PauliSum{}, "-0.000000", -0.0},
        StartCase{"ParameterisedCircuitLeftAlone", 1, 0,
                  [](BraskGraph& g) {
                    g.add_gate(GateType::X(), {0});
                    g.add_gate_with_params(GateType::RY(0.0), {0}, {0.0});
                  },
                  z0(), "-1.000000", -1.0},
        StartCase{"NaNPassesThrough", 1, 0, [](BraskGraph&) {}, z0(kNaN), "NaN", kNaN},
        StartCase{"PositiveInfinity", 1, 0, [](BraskGraph&) {}, z0(kInf), "inf", kInf},
        StartCase{"NegativeInfinity", 1, 1, [](BraskGraph&) {}, z0(kInf), "-inf", -kInf}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// Iterations and progress lines.

TEST(Driver, OneIterationEndsWithTheProgressLineOfIterationZero) {
  // Two Hadamards from |00>: entropy 2 (up to rounding), and every energy of an empty sum is -0.0.
  BraskGraph circuit{{}, 2};
  circuit.add_gate(GateType::H(), {0});
  circuit.add_gate(GateType::H(), {1});
  ScriptedStrategy strategy;

  LoopResult r = run_captured(BraskState(2), PauliSum{}, strategy, circuit, 1);

  EXPECT_EQ(r.output, start_line("-0.000000") + iter_line(0, "-0.000000", "2.0000"));
  EXPECT_EQ(strategy.calls, "E");  // no parameters: no optimisation step
  ASSERT_EQ(strategy.decisions.size(), 1u);
  // Iteration 0 of a parameter-free circuit sees the start measurements.
  EXPECT_TRUE(same_double(strategy.decisions[0].energy, -0.0));
  EXPECT_NEAR(strategy.decisions[0].entropy, 2.0, 1e-12);
  EXPECT_TRUE(same_double(r.energy, -0.0));
}

TEST(Driver, ProgressEveryFiftiethIterationWithValuesMeasuredAfterTheEdit) {
  // 120 iterations; the edit of iteration 50 flips the energy, and the line of iteration 50
  // already shows the new value.
  std::vector<EvolutionAction> script = keeps(50);
  script.push_back(AddGate{GateType::X(), {0}});
  ScriptedStrategy strategy(script);

  LoopResult r = run_captured(BraskState(1), z0(), strategy, BraskGraph{{}, 1}, 120);

  EXPECT_EQ(r.output, start_line("1.000000") + iter_line(0, "1.000000", "0.0000") +
                          "Strategy: Adding X on qubits [0]\n" +
                          iter_line(50, "-1.000000", "0.0000") +
                          iter_line(100, "-1.000000", "0.0000"));
  EXPECT_EQ(strategy.decisions.size(), 120u);
  EXPECT_EQ(strategy.calls, std::string(120, 'E'));
  EXPECT_EQ(strategy.decisions[50].energy, 1.0);   // before its own edit
  EXPECT_EQ(strategy.decisions[51].energy, -1.0);  // measured after the edit of iteration 50
  EXPECT_EQ(r.energy, -1.0);
  EXPECT_EQ(describe(r.circuit), "X[0]{} | n=1");
}

TEST(Driver, ConvergedHaltsWithoutProgressLineAndReturnsTheEnergyGivenToTheStrategy) {
  // One RY parameter: the optimisation step runs every iteration. In iteration 50 it turns the
  // angle to pi and the strategy answers Converged.
  BraskGraph circuit{{}, 1};
  circuit.add_gate_with_params(GateType::RY(0.0), {0}, {0.0});
  std::vector<EvolutionAction> script = keeps(50);
  script.push_back(Converged{});
  script.push_back(AddGate{GateType::X(), {0}});  // never reached
  ScriptedStrategy strategy(script);
  int optimisations = 0;
  strategy.on_optimize = [&](BraskGraph& g, const EnergyCallback&) {
    if (++optimisations == 51) {
      g.operations.set_parameter(0, 0, kPi);
    }
  };

  LoopResult r = run_captured(BraskState(1), z0(), strategy, circuit, 200);

  EXPECT_EQ(r.output, start_line("1.000000") + iter_line(0, "1.000000", "0.0000") + kConvergedLine);
  std::string expected_calls;
  for (int k = 0; k <= 50; ++k) expected_calls += "OE";
  EXPECT_EQ(strategy.calls, expected_calls);
  ASSERT_EQ(strategy.decisions.size(), 51u);
  EXPECT_NEAR(strategy.decisions[50].energy, -1.0, 1e-12);  // measured after the optimisation step
  EXPECT_EQ(r.energy, strategy.decisions[50].energy);
  ASSERT_EQ(r.circuit.operations.size(), 1u);
  EXPECT_EQ(r.circuit.operations[0].params, std::vector<double>{kPi});
}

TEST(Driver, ConvergedInIterationZeroReturnsTheStartCircuit) {
  BraskGraph circuit{{}, 2};
  circuit.add_gate(GateType::X(), {0});
  const std::string before = describe(circuit);
  ScriptedStrategy strategy({Converged{}});

  LoopResult r = run_captured(BraskState(2), z0(), strategy, circuit, 10);

  EXPECT_EQ(r.output, start_line("-1.000000") + kConvergedLine);
  EXPECT_EQ(describe(r.circuit), before);
  EXPECT_EQ(r.energy, -1.0);
}

// The loop keeps its circuit prepared between changes: every energy a strategy is shown must be
// the bits of evaluating the circuit it sees afresh, through appended pairs, lone gates, removals
// and a parameter changed by the optimisation.
TEST(Driver, EveryDecisionSeesTheEnergyOfItsCircuit) {
  const PauliSum hamiltonian = sum_of(
      {{{{0, Pauli::Z}}, 0.7}, {{{0, Pauli::X}, {1, Pauli::X}}, -0.4}, {{{2, Pauli::Y}}, 0.3}});
  // Rounds without parameters (so nothing is re-prepared by an optimisation), then a rotation that
  // the optimisation turns, removed again.
  const std::vector<EvolutionAction> steps = {AddGate{GateType::CX(), {0, 1}},
                                              AddGate{GateType::CX(), {0, 1}},
                                              AddGate{GateType::X(), {2}},
                                              RemoveGate{0},
                                              AddGate{GateType::CX(), {1, 2}},
                                              AddGate{GateType::H(), {0}},
                                              AddGate{GateType::CX(), {1, 2}},
                                              AddGate{GateType::SWAP(), {0, 2}},
                                              RemoveGate{1},
                                              AddGate{GateType::SWAP(), {0, 2}}};
  std::vector<EvolutionAction> script;
  for (int round = 0; round < 3; ++round) script.insert(script.end(), steps.begin(), steps.end());
  for (const EvolutionAction& step :
       {EvolutionAction{AddGate{GateType::RY(0.6), {1}}}, EvolutionAction{Keep{}},
        EvolutionAction{AddGate{GateType::CX(), {0, 1}}}, EvolutionAction{RemoveGate{0}},
        EvolutionAction{Keep{}}}) {
    script.push_back(step);
  }
  ScriptedStrategy strategy(script);
  std::vector<double> fresh;
  std::vector<double> shown;
  strategy.on_optimize = [&](BraskGraph& g, const EnergyCallback&) {
    for (std::size_t j = 0; j < g.operations.size(); ++j) {
      const std::vector<double>& params = g.operations[j].params;
      if (!params.empty()) g.operations.set_parameter(j, 0, params[0] + 0.125);
    }
  };
  struct Checking final : BraskStrategy {
    ScriptedStrategy& inner;
    const PauliSum& h;
    std::vector<double>& fresh;
    std::vector<double>& shown;
    Checking(ScriptedStrategy& s, const PauliSum& hh, std::vector<double>& f,
             std::vector<double>& w)
        : inner(s), h(hh), fresh(f), shown(w) {}
    void optimize_parameters(BraskGraph& circuit, const EnergyCallback& energy) override {
      inner.optimize_parameters(circuit, energy);
    }
    EvolutionAction evaluate_and_evolve(const BraskGraph& circuit, double energy,
                                        double entropy) override {
      fresh.push_back(evaluate_circuit_energy(BraskState(3), circuit, h));
      shown.push_back(energy);
      return inner.evaluate_and_evolve(circuit, energy, entropy);
    }
  } checking(strategy, hamiltonian, fresh, shown);

  (void)run_captured(BraskState(3), hamiltonian, checking, BraskGraph{{}, 3}, script.size() + 2);

  ASSERT_EQ(shown.size(), script.size() + 2);
  for (std::size_t k = 0; k < shown.size(); ++k) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(shown[k]), std::bit_cast<std::uint64_t>(fresh[k]))
        << "decision " << k;
  }
}

TEST(Driver, OptimisesOncePerIterationOnlyWhileSomeOperationHasParameters) {
  // Iteration 0: no parameters, then RX(0.25) is added. Iterations 1 and 2 optimise (the first of
  // them turns the angle to pi, and the decision sees the energy measured after that). Iteration 2
  // removes the rotation, so iteration 3 does not optimise.
  ScriptedStrategy strategy({AddGate{GateType::RX(0.25), {0}}, Keep{}, RemoveGate{0}, Keep{}});
  int optimisations = 0;
  strategy.on_optimize = [&](BraskGraph& g, const EnergyCallback&) {
    if (++optimisations == 1) {
      g.operations.set_parameter(0, 0, kPi);
    }
  };

  LoopResult r = run_captured(BraskState(1), z0(), strategy, BraskGraph{{}, 1}, 4);

  EXPECT_EQ(strategy.calls, "EOEOEE");
  EXPECT_EQ(r.output, start_line("1.000000") + "Strategy: Adding RX(0.25) on qubits [0]\n" +
                          iter_line(0, "0.968912", "0.1156") +
                          "Strategy: Removing gate at index 0\n");
  ASSERT_EQ(strategy.decisions.size(), 4u);
  EXPECT_EQ(strategy.decisions[0].energy, 1.0);
  EXPECT_NEAR(strategy.decisions[1].energy, -1.0, 1e-12);
  EXPECT_NEAR(strategy.decisions[2].energy, -1.0, 1e-12);
  EXPECT_EQ(strategy.decisions[3].energy, 1.0);
  EXPECT_EQ(r.energy, 1.0);
}

// Edits.

struct AddCase {
  const char* name;
  GateType gate;
  std::vector<std::uint64_t> qubits;
  const char* line;
  std::vector<double> params;
  const char* energy;
  const char* entropy;
};

class AddGateEdit : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddGateEdit, PrintsTheGateAndAppendsItWithItsParameterList) {
  const AddCase& c = GetParam();
  BraskGraph circuit{{}, 2};
  circuit.add_gate(GateType::I(), {0});
  ScriptedStrategy strategy({AddGate{c.gate, c.qubits}});

  LoopResult r = run_captured(BraskState(2), z0(), strategy, circuit, 1);

  EXPECT_EQ(r.output, start_line("1.000000") + c.line + "\n" + iter_line(0, c.energy, c.entropy));
  ASSERT_EQ(r.circuit.operations.size(), 2u);
  const Operation& added = r.circuit.operations[1];
  EXPECT_EQ(added.gate, c.gate);
  EXPECT_EQ(added.gate.angle, c.gate.angle);
  EXPECT_EQ(added.qubits, c.qubits);
  EXPECT_EQ(added.params, c.params);
  EXPECT_EQ(r.circuit.num_qubits, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, AddGateEdit,
    ::testing::Values(
        AddCase{"RX",
                GateType::RX(0.25),
                {0},
                "Strategy: Adding RX(0.25) on qubits [0]",
                {0.25},
                "0.968912",
                "0.1156"},
        AddCase{"CX",
                GateType::CX(),
                {0, 1},
                "Strategy: Adding CX on qubits [0, 1]",
                {},
                "1.000000",
                "0.0000"},
        AddCase{"RYTiny",
                GateType::RY(1e-5),
                {1},
                "Strategy: Adding RY(1e-5) on qubits [1]",
                {1e-5},
                "1.000000",
                "0.0000"},
        AddCase{"RZNegativeZero",
                GateType::RZ(-0.0),
                {1},
                "Strategy: Adding RZ(-0.0) on qubits [1]",
                {-0.0},
                "1.000000",
                "0.0000"},
        AddCase{
            "H", GateType::H(), {1}, "Strategy: Adding H on qubits [1]", {}, "1.000000", "1.0000"}),
    [](const ::testing::TestParamInfo<AddCase>& info) { return std::string(info.param.name); });

struct RemoveCase {
  const char* name;
  std::uint64_t index;
  const char* line;  // empty: nothing printed
  const char* remaining;
  const char* energy;
};

class RemoveGateEdit : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveGateEdit, RemovesInRangeIndicesAndIgnoresOthersSilently) {
  // X on qubit 0 decides the energy under Z0; Y and Z on qubit 1 keep it a basis state up to phase.
  const RemoveCase& c = GetParam();
  BraskGraph circuit{{}, 2};
  circuit.add_gate(GateType::X(), {0});
  circuit.add_gate(GateType::Y(), {1});
  circuit.add_gate(GateType::Z(), {1});
  ScriptedStrategy strategy({RemoveGate{c.index}});

  LoopResult r = run_captured(BraskState(2), z0(), strategy, circuit, 1);

  EXPECT_EQ(r.output, start_line("-1.000000") + c.line + iter_line(0, c.energy, "0.0000"));
  EXPECT_EQ(describe(r.circuit), c.remaining);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, RemoveGateEdit,
    ::testing::Values(RemoveCase{"First", 0, "Strategy: Removing gate at index 0\n",
                                 "Y[1]{} Z[1]{} | n=2", "1.000000"},
                      RemoveCase{"Middle", 1, "Strategy: Removing gate at index 1\n",
                                 "X[0]{} Z[1]{} | n=2", "-1.000000"},
                      RemoveCase{"Last", 2, "Strategy: Removing gate at index 2\n",
                                 "X[0]{} Y[1]{} | n=2", "-1.000000"},
                      RemoveCase{"EqualToLength", 3, "", "X[0]{} Y[1]{} Z[1]{} | n=2", "-1.000000"},
                      RemoveCase{"Largest", kMaxU64, "", "X[0]{} Y[1]{} Z[1]{} | n=2",
                                 "-1.000000"}),
    [](const ::testing::TestParamInfo<RemoveCase>& info) { return std::string(info.param.name); });

TEST(Driver, OutOfRangeRemovalStillPrintsProgressAtMultiplesOfFifty) {
  std::vector<EvolutionAction> script = keeps(50);
  script.push_back(RemoveGate{1});
  ScriptedStrategy strategy(script);
  BraskGraph circuit{{}, 1};
  circuit.add_gate(GateType::X(), {0});

  LoopResult r = run_captured(BraskState(1), z0(), strategy, circuit, 51);

  EXPECT_EQ(r.output, start_line("-1.000000") + iter_line(0, "-1.000000", "0.0000") +
                          iter_line(50, "-1.000000", "0.0000"));
}

// Failures inside a measurement stop the loop; nothing more is printed.

struct FailureCase {
  const char* name;
  std::uint64_t num_qubits;
  PauliSum hamiltonian;
  EvolutionAction action;
  const char* output;
};

class FailingRun : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailingRun, StopsWithInternalErrorAndPrintsNothingFurther) {
  const FailureCase& c = GetParam();
  ScriptedStrategy strategy({c.action});
  ::testing::internal::CaptureStdout();
  bool internal_error = false;
  try {
    run_brask_loop(BraskState(c.num_qubits), c.hamiltonian, strategy, BraskGraph{{}, c.num_qubits},
                   5);
  } catch (const InternalError&) {
    internal_error = true;
  } catch (...) {
  }
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(internal_error);
  EXPECT_EQ(output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, FailingRun,
    ::testing::Values(FailureCase{"AddedGateBeyondRegister", 1, z0(), AddGate{GateType::X(), {5}},
                                  "Starting Brask Loop. Initial Energy: 1.000000\n"
                                  "Strategy: Adding X on qubits [5]\n"},
                      FailureCase{"AddedCXWithOneQubit", 2, z0(), AddGate{GateType::CX(), {0}},
                                  "Starting Brask Loop. Initial Energy: 1.000000\n"
                                  "Strategy: Adding CX on qubits [0]\n"},
                      FailureCase{"HamiltonianOnMissingQubit", 2, sum_of({{{{5, Pauli::X}}, 1.0}}),
                                  Keep{}, ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(Driver, FailedWriteToStandardOutputIsAnInternalError) {
  // /dev/full refuses every write with ENOSPC.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0) << "this test needs /dev/full";
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ::dup2(full, 1);
  std::string message;
  ScriptedStrategy strategy;
  try {
    run_brask_loop(BraskState(1), z0(), strategy, BraskGraph{{}, 1}, 3);
  } catch (const InternalError& e) {
    message = e.what();
  } catch (...) {
    message = "(another exception)";
  }
  ::dup2(saved, 1);
  ::close(saved);
  ::close(full);
  EXPECT_EQ(message, std::string("failed printing to stdout: ") + std::strerror(ENOSPC));
  EXPECT_EQ(strategy.calls, "");  // the start line already failed
}

// The energy callback handed to optimize_parameters.

// Start |q1 q0> = |10>, Hamiltonian Z0 + 0.5 Z1, circuit
//   RY(0.2) q0 (no params) ; RY(0.3) q0 {0.3} ; X q1 {9.0} ; RX(0.7) q1 {0.7}
// so for a parameter vector (a, x, b) the energy is cos(0.2 + a) + 0.5 cos(b): the X parameter
// occupies a slot of the vector but changes nothing, and the parameterless RY keeps its angle.
double callback_model(double a, double b) { return std::cos(0.2 + a) + 0.5 * std::cos(b); }

class EnergyCallbackTest : public ::testing::Test {
 protected:
  static BraskGraph circuit() {
    BraskGraph g{{}, 2};
    g.add_gate(GateType::RY(0.2), {0});
    g.add_gate_with_params(GateType::RY(0.3), {0}, {0.3});
    g.add_gate_with_params(GateType::X(), {1}, {9.0});
    g.add_gate_with_params(GateType::RX(0.7), {1}, {0.7});
    return g;
  }
  static PauliSum hamiltonian() { return sum_of({{{{0, Pauli::Z}}, 1.0}, {{{1, Pauli::Z}}, 0.5}}); }
};

TEST_F(EnergyCallbackTest, PutsTheVectorInPlaceOfTheSnapshotParameters) {
  ScriptedStrategy strategy;
  std::vector<double> got;  // energies in call order
  std::string circuit_before, circuit_after;
  strategy.on_optimize = [&](BraskGraph& g, const EnergyCallback& energy) {
    circuit_before = describe(g);
    const std::vector<double> full{1.0, 5.0, 2.0};
    const std::vector<double> one{1.0};
    const std::vector<double> longer{1.0, 5.0, 2.0, 42.0, -3.0};
    got.push_back(energy(full));
    got.push_back(energy(one));                            // b keeps its snapshot value 0.7
    got.push_back(energy(std::vector<double>{1.0, 5.0}));  // still b = 0.7
    got.push_back(energy(std::vector<double>{}));          // the snapshot itself
    got.push_back(energy(longer));                         // extras ignored
    circuit_after = describe(g);
  };

  run_captured(basis_state(2, 2), hamiltonian(), strategy, circuit(), 1);

  ASSERT_EQ(got.size(), 5u);
  EXPECT_NEAR(got[0], callback_model(1.0, 2.0), 1e-12);
  EXPECT_NEAR(got[1], callback_model(1.0, 0.7), 1e-12);
  EXPECT_NEAR(got[2], callback_model(1.0, 0.7), 1e-12);
  EXPECT_NEAR(got[3], callback_model(0.3, 0.7), 1e-12);
  EXPECT_NEAR(got[4], got[0], 1e-12);
  EXPECT_EQ(circuit_after, circuit_before);  // the strategy's circuit is not touched
}

TEST_F(EnergyCallbackTest, EvaluatesTheSnapshotWhateverTheStrategyDoesToItsOwnCircuit) {
  ScriptedStrategy strategy;
  std::vector<std::vector<double>> got;  // per optimisation step
  strategy.on_optimize = [&](BraskGraph& g, const EnergyCallback& energy) {
    const std::vector<double> v{1.0, 5.0, 2.0};
    const std::vector<double> none;
    std::vector<double> step{energy(v), energy(none)};
    if (got.empty()) {
      // Edit the loop's circuit in ways the callback must not see during this step.
      g.operations.set_parameter(1, 0, 2.5);
      g.operations.erase(g.operations.begin());
      g.add_gate(GateType::X(), {0});
    }
    step.push_back(energy(v));
    step.push_back(energy(none));
    got.push_back(step);
  };

  LoopResult r = run_captured(basis_state(2, 2), hamiltonian(), strategy, circuit(), 2);

  ASSERT_EQ(got.size(), 2u);
  // Step of iteration 0: the same vector gives the same energy before and after the edits.
  EXPECT_NEAR(got[0][0], callback_model(1.0, 2.0), 1e-12);
  EXPECT_NEAR(got[0][1], callback_model(0.3, 0.7), 1e-12);
  EXPECT_NEAR(got[0][2], got[0][0], 1e-12);
  EXPECT_NEAR(got[0][3], got[0][1], 1e-12);
  // Step of iteration 1 snapshots the edited circuit RY(2.5) q0 {2.5}; X q1 {9}; RX(0.7) q1 {0.7};
  // X q0: energy -cos(a) + 0.5 cos(b).
  EXPECT_NEAR(got[1][0], -std::cos(1.0) + 0.5 * std::cos(2.0), 1e-12);
  EXPECT_NEAR(got[1][1], -std::cos(2.5) + 0.5 * std::cos(0.7), 1e-12);
  EXPECT_NEAR(got[1][2], got[1][0], 1e-12);
  EXPECT_NEAR(got[1][3], got[1][1], 1e-12);
  // The loop measured the edited circuit after the step.
  ASSERT_EQ(strategy.decisions.size(), 2u);
  EXPECT_NEAR(strategy.decisions[0].energy, -std::cos(2.5) + 0.5 * std::cos(0.7), 1e-12);
  EXPECT_EQ(describe(r.circuit), "RY(2.5)[0]{2.5} X[1]{9.0} RX(0.7)[1]{0.7} X[0]{} | n=2");
}

}  // namespace
}  // namespace zelt
