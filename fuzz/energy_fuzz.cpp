// Differential fuzzing of the simulator: a random small register, circuit and Hamiltonian are
// evaluated by the production code and by the dense reference model of the tests.
//
// Checked for every input:
//   - clone_and_apply (the evaluation's blocked path) and clone + apply_gate one by one give the
//     same bits, or both fail;
//   - the amplitudes agree with the dense model's gate-by-gate matrices within rounding, and a
//     failing circuit fails in the dense model too;
//   - the energy (grouped evaluation on the pool, with the input's choice of partial budget) equals
//     the per-term definition bit for bit, agrees with a row-by-row model written here and, when no
//     term names a qubit twice, with the dense matrix energy; an X or Y outside the register fails
//     in all of them, a Z or I there has no effect in any;
//   - the entropy agrees with the dense model;
//   - evaluate_circuit_telemetry gives the same energy and entropy as the steps above.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "support/dense_reference.hpp"
#include "support/per_term_energy.hpp"
#include "support/policies.hpp"
#include "util/parallel.hpp"
#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/simulator/driver.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/error.hpp"

namespace {

using namespace zelt;
using zelt::testing::DenseVector;

[[noreturn]] void fail(const char* what, double a = 0.0, double b = 0.0) {
  std::fprintf(stderr, "energy_fuzz: %s (%.17g vs %.17g)\n", what, a, b);
  std::abort();
}

constexpr GateKind kKinds[] = {GateKind::I,  GateKind::X,   GateKind::Y,  GateKind::Z,
                               GateKind::H,  GateKind::S,   GateKind::SX, GateKind::T,
                               GateKind::RX, GateKind::RY,  GateKind::RZ, GateKind::CX,
                               GateKind::CZ, GateKind::SWAP};

double angle_from(FuzzedDataProvider& in) {
  return static_cast<double>(in.ConsumeIntegralInRange<int>(-4096, 4096)) * (3.14159265 / 1024.0);
}

// The register size: mostly small, sometimes past the 14-qubit block of the blocked path.
std::uint64_t register_size(FuzzedDataProvider& in) {
  const unsigned pick = in.ConsumeIntegral<std::uint8_t>();
  if (pick >= 252) return 15;
  return pick % 7;  // 0 to 6
}

// A qubit index: inside the register with high probability, otherwise just outside it.
std::uint64_t qubit_from(FuzzedDataProvider& in, std::uint64_t n) {
  const unsigned pick = in.ConsumeIntegral<std::uint8_t>();
  if (pick >= 240) return n + (pick & 3);
  return n == 0 ? 0 : pick % n;
}

BraskGraph circuit_from(FuzzedDataProvider& in, std::uint64_t n) {
  BraskGraph circuit{{}, n};
  const unsigned count = in.ConsumeIntegralInRange<unsigned>(0, 24);
  for (unsigned k = 0; k < count && in.remaining_bytes() > 0; ++k) {
    const GateKind kind = kKinds[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kKinds) - 1)];
    GateType gate{kind, 0.0};
    if (gate.has_angle()) gate.angle = angle_from(in);
    const bool two = kind == GateKind::CX || kind == GateKind::CZ || kind == GateKind::SWAP;
    std::size_t entries = two ? 2 : 1;
    const unsigned shape = in.ConsumeIntegral<std::uint8_t>();
    if (shape >= 250) entries = shape & 1;          // too few entries now and then
    if (shape >= 240 && shape < 250) entries += 1;  // an extra entry, ignored
    std::vector<std::uint64_t> qubits;
    for (std::size_t e = 0; e < entries; ++e) qubits.push_back(qubit_from(in, n));
    std::vector<double> params;
    if (gate.has_angle() && in.ConsumeBool()) params.push_back(angle_from(in));
    circuit.add_gate_with_params(gate, std::move(qubits), std::move(params));
  }
  return circuit;
}

PauliSum hamiltonian_from(FuzzedDataProvider& in, std::uint64_t n) {
  PauliSum sum;
  const unsigned terms = in.ConsumeIntegralInRange<unsigned>(0, 12);
  for (unsigned t = 0; t < terms && in.remaining_bytes() > 0; ++t) {
    std::vector<PauliFactor> ops;
    const unsigned factors = in.ConsumeIntegralInRange<unsigned>(0, 5);
    for (unsigned f = 0; f < factors; ++f) {
      const auto op = static_cast<Pauli>(in.ConsumeIntegralInRange<int>(0, 3));
      ops.push_back({qubit_from(in, n), op});
    }
    const double coefficient = static_cast<double>(in.ConsumeIntegral<std::int16_t>()) / 1024.0;
    sum.add_term(std::move(ops), coefficient);
  }
  return sum;
}

// The energy read straight off the per-factor rules, one row at a time, in plain complex
// arithmetic. Throws std::out_of_range when a partner leaves the state.
double row_model_energy(const PauliSum& sum, const DenseVector& psi) {
  const std::uint64_t dimension = psi.size();
  double energy = 0.0;
  for (const PauliTerm& term : sum.terms) {
    std::complex<double> total = 0.0;
    for (std::uint64_t i = 0; i < dimension; ++i) {
      std::uint64_t j = i;
      std::complex<double> phase = 1.0;
      for (const PauliFactor& f : term.ops) {
        const bool bit = f.qubit < 64 && ((i >> f.qubit) & 1u) != 0;
        switch (f.op) {
          case Pauli::I:
            break;
          case Pauli::X:
            j ^= std::uint64_t{1} << f.qubit;
            break;
          case Pauli::Y:
            j ^= std::uint64_t{1} << f.qubit;
            phase *= bit ? std::complex<double>(0, 1) : std::complex<double>(0, -1);
            break;
          case Pauli::Z:
            if (bit) phase = -phase;
            break;
        }
      }
      if (j >= dimension) throw std::out_of_range("partner outside the state");
      total += std::conj(psi[i]) * phase * psi[j];
    }
    energy += total.real() * term.coefficient;
  }
  return energy;
}

bool names_a_qubit_twice(const PauliSum& sum) {
  for (const PauliTerm& term : sum.terms) {
    std::set<std::uint64_t> seen;
    for (const PauliFactor& f : term.ops) {
      if (f.op != Pauli::I && !seen.insert(f.qubit).second) return true;
    }
  }
  return false;
}

double coefficient_weight(const PauliSum& sum) {
  double w = 1.0;
  for (const PauliTerm& t : sum.terms) w += std::fabs(t.coefficient);
  return w;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint64_t n = register_size(in);
  BraskState start(n);
  if (in.ConsumeBool())
    start.set_computational_basis(in.ConsumeIntegral<std::uint64_t>() & (start.dimension() - 1));
  const BraskGraph circuit = circuit_from(in, n);
  const PauliSum hamiltonian = hamiltonian_from(in, n);
  const std::uint64_t budget = std::uint64_t{1} << in.ConsumeIntegralInRange<int>(4, 21);

  // The circuit, three ways.
  std::optional<BraskState> blocked;
  try {
    blocked.emplace(start.clone_and_apply(circuit.operations));
  } catch (const InternalError&) {
  }
  std::optional<BraskState> stepwise;
  try {
    BraskState s = start.clone();
    for (const Operation& op : circuit.operations) s.apply_gate(op.gate, op.qubits, op.params);
    stepwise.emplace(std::move(s));
  } catch (const InternalError&) {
  }
  std::optional<DenseVector> dense;
  try {
    DenseVector psi = zelt::testing::to_dense(start);
    for (const Operation& op : circuit.operations) {
      psi = n <= 8 ? zelt::testing::gate_matrix_apply(psi, n, op.gate, op.qubits, op.params)
                   : zelt::testing::gate_local_apply(psi, n, op.gate, op.qubits, op.params);
    }
    dense.emplace(std::move(psi));
  } catch (const std::invalid_argument&) {
  }
  if (blocked.has_value() != stepwise.has_value())
    fail("blocked and stepwise application disagree on failing");
  if (blocked.has_value() != dense.has_value()) fail("the dense model disagrees on failing");
  if (!blocked) {
    try {
      (void)evaluate_circuit_telemetry(start, circuit, hamiltonian);
    } catch (const InternalError&) {
      return 0;
    }
    fail("evaluate_circuit_telemetry ran a failing circuit");
  }
  if (!zelt::testing::bit_equal(*blocked, *stepwise)) fail("blocked and stepwise bits differ");
  const DenseVector got = zelt::testing::to_dense(*blocked);
  const double amp_tol = 1e-12 * static_cast<double>(circuit.operations.size() + 1);
  const double diff = zelt::testing::max_abs_diff(got, *dense);
  if (!(diff <= amp_tol)) fail("amplitudes differ from the dense model", diff, amp_tol);

  // The energy, four ways.
  std::optional<double> grouped, per_term, model;
  try {
    grouped = zelt::testing::energy_under<zelt::PoolPolicy>(hamiltonian, *blocked, budget);
  } catch (const InternalError&) {
  }
  try {
    per_term = zelt::testing::expectation_per_term<zelt::SerialPolicy>(hamiltonian, *blocked);
  } catch (const InternalError&) {
  }
  try {
    model = row_model_energy(hamiltonian, got);
  } catch (const std::out_of_range&) {
  }
  if (grouped.has_value() != per_term.has_value())
    fail("grouped and per-term energies disagree on failing");
  if (grouped.has_value() != model.has_value()) fail("the row model disagrees on failing");
  double telemetry_energy = 0.0, telemetry_entropy = 0.0;
  try {
    std::tie(telemetry_energy, telemetry_entropy) =
        evaluate_circuit_telemetry(start, circuit, hamiltonian);
    if (!grouped) fail("evaluate_circuit_telemetry gave an energy for a failing Hamiltonian");
  } catch (const InternalError&) {
    if (grouped) fail("evaluate_circuit_telemetry failed on a valid input");
    return 0;
  }
  if (!same_bits(*grouped, *per_term))
    fail("grouped energy differs from the per-term definition", *grouped, *per_term);
  const double e_tol = 1e-11 * coefficient_weight(hamiltonian) * static_cast<double>(n + 1);
  if (!(std::fabs(*grouped - *model) <= e_tol))
    fail("energy differs from the row model", *grouped, *model);
  if (!names_a_qubit_twice(hamiltonian)) {
    const double reference = zelt::testing::dense_energy(hamiltonian, got, n);
    if (!(std::fabs(*grouped - reference) <= e_tol))
      fail("energy differs from the dense matrix", *grouped, reference);
  }
  if (!same_bits(telemetry_energy, hamiltonian.expectation_value(*blocked))) {
    fail("telemetry energy differs from expectation_value", telemetry_energy, *grouped);
  }
  const double entropy = blocked->calculate_entropy();
  if (!same_bits(telemetry_entropy, entropy))
    fail("telemetry entropy differs", telemetry_entropy, entropy);
  const double reference_entropy = zelt::testing::dense_entropy(*dense);
  if (!(std::fabs(entropy - reference_entropy) <= 1e-9 * static_cast<double>(n + 1))) {
    fail("entropy differs from the dense model", entropy, reference_entropy);
  }
  return 0;
}
