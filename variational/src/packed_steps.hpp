#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "passes.hpp"
#include "spin_sector.hpp"
#include "zelt/core/state/complex.hpp"
#include "zelt/variational/ansatz.hpp"
#include "zelt/variational/evaluator.hpp"
#include "zelt/variational/generator.hpp"
#include "zelt/variational/hamiltonian.hpp"

// The engine's operations on a packed sector state (PackedSpace): the generator's compiled parts
// (pair families, diagonal groups) and H's row groups walked over the sector's rows alone. Every
// sum is a tree of fixed leaves cut by grains that depend on the sector's sizes alone, and H's
// product makes each row's sum within one piece of its cut, so the bits are the same on every
// thread count; the passes give the same bits on every instruction-set variant.
namespace zelt::variational {

struct PackedStates {
  // The tables, and the two states unless `tables_only`.
  explicit PackedStates(const parts::SectorShape& shape, bool tables_only = false)
      : sector(shape), psi(tables_only ? 0 : shape.size), lambda(tables_only ? 0 : shape.size) {}

  parts::SpinSector sector;
  std::vector<double> diagonal;   // H's diagonal group on the rows, where kept
  std::uint64_t diagonal_of = 0;  // the id of the Hamiltonian it was made from
  std::vector<Complex> psi;
  std::vector<Complex> lambda;
};

namespace packed {

// exp(-i angle G) applied to a packed state; G keeps both spin counts.
void apply(const PassKernels& k, const parts::SpinSector& sector, const Generator& g, double angle,
           Complex* amps);
// Im <bra|G|ket>, in the order of Evaluator::generator_element: pair groups and their families,
// then diagonal groups.
double element(const PassKernels& k, const parts::SpinSector& sector, const Generator& g,
               const Complex* bra, const Complex* ket);
// out = H in, rows whose partner leaves the sector read as zero. With `diagonal` (the values of
// row_diagonal), H's group that flips nothing is read from it.
void apply_hamiltonian(const PassKernels& k, const parts::SpinSector& sector, const Hamiltonian& h,
                       const Complex* in, Complex* out, const double* diagonal = nullptr);
// Whether H's first group flips nothing and is real: the group row_diagonal tabulates.
bool has_diagonal(const Hamiltonian& h);
// That group's weight on every row of the sector, as the row passes sum it.
void row_diagonal(const parts::SpinSector& sector, const Hamiltonian& h, double* out);
// Re <a|b> over the sector, a tree sum with leaves of kAmplitudeGrain.
double real_inner(const PassKernels& k, const parts::SpinSector& sector, const Complex* a,
                  const Complex* b);
// The start basis state.
void prepare(const PassKernels& k, const parts::SpinSector& sector, const Ansatz& ansatz,
             std::span<const double> theta, Complex* amps);

}  // namespace packed

// The algorithms' steps on a packed state (algorithms.hpp).
struct PackedSteps {
  PackedSteps(Evaluator& e, const Ansatz& a, const Hamiltonian& hamiltonian,
              std::span<const double> angles);

  const PassKernels& k;
  const Ansatz& ansatz;
  const Hamiltonian& h;
  std::span<const double> theta;
  PackedStates& states;

  void prepare() { packed::prepare(k, states.sector, ansatz, theta, states.psi.data()); }
  double energy() {
    // H's diagonal on the rows, made once per Hamiltonian and kept for its next evaluations.
    const double* diagonal = nullptr;
    if (packed::has_diagonal(h)) {
      if (states.diagonal_of != h.id()) {
        states.diagonal.resize(states.sector.shape.size);
        packed::row_diagonal(states.sector, h, states.diagonal.data());
        states.diagonal_of = h.id();
      }
      diagonal = states.diagonal.data();
    }
    packed::apply_hamiltonian(k, states.sector, h, states.psi.data(), states.lambda.data(),
                              diagonal);
    return packed::real_inner(k, states.sector, states.psi.data(), states.lambda.data());
  }
  double element(const Generator& g) {
    return packed::element(k, states.sector, g, states.lambda.data(), states.psi.data());
  }
  void unapply(const Generator& g, double angle) {
    packed::apply(k, states.sector, g, -angle, states.psi.data());
    packed::apply(k, states.sector, g, -angle, states.lambda.data());
  }
  // Re <lambda|lambda>.
  double lambda_norm() {
    return packed::real_inner(k, states.sector, states.lambda.data(), states.lambda.data());
  }
};

}  // namespace zelt::variational
