#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/variational/ansatz.hpp"
#include "zelt/variational/generator.hpp"
#include "zelt/variational/hamiltonian.hpp"
#include "zelt/variational/passes.hpp"

namespace zelt::variational {

// The engine's operations on states of this process, and the working memory of the algorithms
// written on them (energy, exact gradient, pool gradients): at most two states and the
// instruction-set variant every pass runs with. Made once and
// reused, so that steady-state evaluations allocate nothing. One evaluation at a time.
class Evaluator {
 public:
  // The detected variant unless one is forced (tests, benchmarks); forcing a variant this CPU
  // lacks throws InternalError.
  explicit Evaluator(std::optional<Isa> isa = std::nullopt);
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  Isa isa() const { return passes_->isa; }

  // The operations the algorithms are written on.
  // exp(-i angle G) applied to `state` in place.
  void apply_generator(const Generator& g, double angle, BraskState& state) const;
  // Im <bra|G|ket>.
  double generator_element(const Generator& g, const BraskState& bra, const BraskState& ket) const;
  // out = H in, a state of as many qubits.
  void apply_hamiltonian(const Hamiltonian& h, const BraskState& in, BraskState& out) const;
  // out[r] = (H in)_{rows[r]}, `in` a whole state's amplitudes (2^n of them) and every row below
  // 2^n; rows need not be sorted.
  void apply_hamiltonian_rows(const Hamiltonian& h, std::span<const Complex> in,
                              std::span<const std::uint64_t> rows, std::span<Complex> out) const;
  // Re <a|b>, a tree sum over rows with leaves of kAmplitudeGrain.
  double real_inner(const BraskState& a, const BraskState& b) const;
  // <psi|H|psi> = Re <psi|lambda> with lambda = H psi written into `lambda`: the energy of every
  // algorithm here, so that the energy an optimiser sees with its gradient is the energy alone.
  // When `rows` is given, psi is zero outside them and only they of lambda are needed: the rest of
  // lambda is set to zero instead of computed, and the inner product runs over the rows alone.
  double energy_with(const Hamiltonian& h, const BraskState& psi, BraskState& lambda,
                     const std::vector<std::uint64_t>* rows = nullptr);
  // The ansatz's state for theta written into `state` (n qubits).
  void prepare(const Ansatz& ansatz, std::span<const double> theta, BraskState& state) const;

  // The algorithms. Each checks its inputs (the register of the Hamiltonian and generators, the
  // parameter count) before any work and throws InvalidArgument on a mismatch.
  double energy(const Ansatz& ansatz, const Hamiltonian& h, std::span<const double> theta);
  // The energy (the same double as energy()) and its gradient by adjoint differentiation: one
  // forward pass, H applied once, one backward pass un-applying a gate at a time from both states.
  double energy_and_gradient(const Ansatz& ansatz, const Hamiltonian& h,
                             std::span<const double> theta, std::span<double> gradient);
  // out[k] = dE/dphi at phi = 0 of appending exp(-i phi G_k) to the ansatz: 2 Im <H psi|G_k psi>.
  void pool_gradients(const Ansatz& ansatz, const Hamiltonian& h, std::span<const double> theta,
                      std::span<const Generator* const> pool, std::span<double> out);
  // The ansatz's state, in working memory that the next call reuses.
  const BraskState& state(const Ansatz& ansatz, std::span<const double> theta);

 private:
  friend struct LocalSteps;

  // The basis states of n qubits with k bits set, ascending; kept for the last (n, k) asked.
  const std::vector<std::uint64_t>& sector_rows(std::uint64_t n, std::uint64_t k);
  // The sector of the ansatz's start when its gates (and every generator of `pool`) keep the
  // number of set bits, else null: psi and the states walked back from H psi then stay in it.
  const std::vector<std::uint64_t>* sector_of(const Ansatz& ansatz,
                                              std::span<const Generator* const> pool = {});

  BraskState& working(std::optional<BraskState>& slot, std::uint64_t num_qubits);
  // The operations above on a state that lies in `sector` (the rows of sector_bits_ set bits)
  // when it is given: number-keeping pair families then walk only the sector's pairs.
  void apply_in(const Generator& g, double angle, BraskState& state,
                const std::vector<std::uint64_t>* sector) const;
  double element_in(const Generator& g, const BraskState& bra, const BraskState& ket,
                    const std::vector<std::uint64_t>* sector) const;
  void prepare_in(const Ansatz& ansatz, std::span<const double> theta, BraskState& state,
                  const std::vector<std::uint64_t>* sector) const;

  const PassKernels* passes_;
  std::optional<BraskState> psi_;
  std::optional<BraskState> lambda_;
  std::vector<std::uint64_t> sector_;
  std::uint64_t sector_qubits_ = 0;
  std::uint64_t sector_bits_ = 0;
};

// The checks of energy_and_gradient and pool_gradients (InvalidArgument), which every backend
// makes before any work.
void require_gradient_inputs(const Ansatz& ansatz, const Hamiltonian& h,
                             std::span<const double> theta, std::size_t gradient_size);
void require_pool_inputs(const Ansatz& ansatz, const Hamiltonian& h, std::span<const double> theta,
                         std::span<const Generator* const> pool, std::size_t out_size);

}  // namespace zelt::variational
