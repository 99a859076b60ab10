#pragma once

#include <cstddef>
#include <span>

#include "zelt/variational/ansatz.hpp"
#include "zelt/variational/generator.hpp"

// The algorithms of the engine written once, on the steps that every backend offers (a state on
// this process, a state spread over ranks). Steps holds psi, the ansatz's state, and lambda, the
// adjoint state, and offers:
//   prepare()              psi = the ansatz's state for theta
//   energy()               lambda = H psi; returns Re <psi|lambda>
//   element(g)             Im <lambda|G|psi>
//   unapply(g, angle)      exp(+i angle G) applied to psi and to lambda
// The inputs are checked before any step runs.
namespace zelt::variational::algorithms {

template <class Steps>
double energy(Steps& steps) {
  steps.prepare();
  return steps.energy();
}

// The energy and its gradient by adjoint differentiation: walking back from the last gate, psi
// holds the state after gate k and lambda the adjoint state U_{k+1}^dagger ... U_N^dagger H psi_N;
// dE/d(angle_k) = 2 Im <lambda|G_k|psi>.
template <class Steps>
double energy_and_gradient(Steps& steps, const Ansatz& ansatz, std::span<const double> theta,
                           std::span<double> gradient) {
  steps.prepare();
  const double e = steps.energy();
  for (double& g : gradient) g = 0.0;
  const auto& gates = ansatz.gates();
  for (std::size_t k = gates.size(); k-- > 0;) {
    const AnsatzGate& gate = gates[k];
    const Generator& g = ansatz.generators()[gate.generator];
    const double element = steps.element(g);
    gradient[gate.parameter] += gate.multiplier * (2.0 * element);
    if (k == 0) break;
    steps.unapply(g, gate.multiplier * theta[gate.parameter]);
  }
  return e;
}

// out[k] = dE/dphi at phi = 0 of appending exp(-i phi G_k): 2 Im <H psi|G_k psi>.
template <class Steps>
void pool_gradients(Steps& steps, std::span<const Generator* const> pool, std::span<double> out) {
  steps.prepare();
  (void)steps.energy();
  for (std::size_t k = 0; k < pool.size(); ++k) out[k] = 2.0 * steps.element(*pool[k]);
}

}  // namespace zelt::variational::algorithms
