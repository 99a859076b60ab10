// The variational engine from C++: an ansatz of the H2 molecule's one double excitation on its
// Hartree-Fock state, its energy and exact gradient, the pool gradient that selects it, and a
// few steps of gradient descent. Prints "final energy ..." at the end.
#include <cstdio>
#include <vector>

#include "zelt/variational/evaluator.hpp"
#include "zelt/variational/qasm.hpp"

namespace {

using zelt::Pauli;
using zelt::PauliFactor;
using zelt::PauliSum;

PauliSum terms(std::initializer_list<std::pair<double, std::vector<PauliFactor>>> list) {
  PauliSum sum;
  for (const auto& [c, ops] : list) sum.add_term(ops, c);
  return sum;
}

}  // namespace

int main() {
  // H2 in STO-3G at 0.7414 angstrom under Jordan-Wigner (qubit 2i spin up, 2i+1 spin down).
  const PauliSum h2 = terms({
      {-0.09886397351781583, {}},
      {0.17119774853325848, {{0, Pauli::Z}}},
      {0.1711977485332586, {{1, Pauli::Z}}},
      {-0.22278592890107018, {{2, Pauli::Z}}},
      {-0.22278592890107013, {{3, Pauli::Z}}},
      {0.16862219143347554, {{0, Pauli::Z}, {1, Pauli::Z}}},
      {0.04532220209856541, {{0, Pauli::Y}, {1, Pauli::X}, {2, Pauli::X}, {3, Pauli::Y}}},
      {-0.04532220209856541, {{0, Pauli::Y}, {1, Pauli::Y}, {2, Pauli::X}, {3, Pauli::X}}},
      {-0.04532220209856541, {{0, Pauli::X}, {1, Pauli::X}, {2, Pauli::Y}, {3, Pauli::Y}}},
      {0.04532220209856541, {{0, Pauli::X}, {1, Pauli::Y}, {2, Pauli::Y}, {3, Pauli::X}}},
      {0.12054482186554413, {{0, Pauli::Z}, {2, Pauli::Z}}},
      {0.16586702396410954, {{0, Pauli::Z}, {3, Pauli::Z}}},
      {0.16586702396410954, {{1, Pauli::Z}, {2, Pauli::Z}}},
      {0.12054482186554413, {{1, Pauli::Z}, {3, Pauli::Z}}},
      {0.17434844170557132, {{2, Pauli::Z}, {3, Pauli::Z}}},
  });
  const zelt::variational::Hamiltonian hamiltonian(h2);

  // G = i (T - T^dagger) for T = a+_2 a+_3 a_1 a_0, as its eight Jordan-Wigner strings.
  static const char* kPatterns[8] = {"XXXY", "XXYX", "XYXX", "XYYY",
                                     "YXXX", "YXYY", "YYXY", "YYYX"};
  static const double kSigns[8] = {1, 1, -1, 1, -1, 1, -1, -1};
  PauliSum excitation;
  for (int p = 0; p < 8; ++p) {
    std::vector<PauliFactor> ops;
    for (std::uint64_t q = 0; q < 4; ++q)
      ops.push_back({q, kPatterns[p][q] == 'X' ? Pauli::X : Pauli::Y});
    excitation.add_term(ops, 0.125 * kSigns[p]);
  }
  std::vector<zelt::variational::Generator> generators;
  generators.emplace_back(excitation, 4);
  const zelt::variational::Ansatz ansatz(4, 0b0011, generators);

  zelt::variational::Evaluator evaluator;
  // The pool gradient of the excitation on the Hartree-Fock state: why an adaptive search adds it.
  std::vector<double> none;
  const zelt::variational::Ansatz empty(4, 0b0011, {});
  const zelt::variational::Generator* pool[] = {&generators[0]};
  double pool_gradient = 0.0;
  evaluator.pool_gradients(empty, hamiltonian, none, pool, {&pool_gradient, 1});
  std::printf("pool gradient at the Hartree-Fock state: %.10f\n", pool_gradient);

  std::vector<double> theta{0.0}, gradient(1);
  double energy = 0.0;
  for (int step = 0; step < 200; ++step) {
    energy = evaluator.energy_and_gradient(ansatz, hamiltonian, theta, gradient);
    theta[0] -= 0.5 * gradient[0];
  }
  std::printf("%s", zelt::variational::ansatz_qasm(ansatz, theta).c_str());
  std::printf("final energy %.10f at theta %.10f (exact -1.1372701746)\n", energy, theta[0]);
  return energy < -1.13727 ? 0 : 1;
}
