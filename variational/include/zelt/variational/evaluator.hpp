#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/variational/ansatz.hpp"
#include "zelt/variational/generator.hpp"
#include "zelt/variational/hamiltonian.hpp"

namespace zelt::variational {

// How an evaluator stores an ansatz's states. Whole: 2^n amplitudes (with walks restricted to a
// particle-number sector when every generator keeps the number of set bits). PackedSector: only
// the basis states with the start's spin-up and spin-down electron counts (even and odd set bits),
// as a matrix of spin-up strings x spin-down strings (PackedSpace); possible when every generator
// keeps both counts (Generator::conserves_spins).
enum class Layout { Whole, PackedSector };

// Which layout an evaluator uses. Automatic: PackedSector whenever possible, else Whole.
// PackedSector: throws InvalidArgument, naming the generator, for an ansatz or pool that cannot be
// packed. Whole: today's layout for every ansatz.
enum class LayoutChoice { Automatic, Whole, PackedSector };

// A packed sector's tables and states (defined by the implementation).
struct PackedStates;
// The passes of one instruction-set variant (private to the engine).
struct PassKernels;

// The engine's operations on states of this process, and the working memory of the algorithms
// written on them (energy, exact gradient, pool gradients): at most two states and the
// instruction-set variant every pass runs with. Made once and
// reused, so that steady-state evaluations allocate nothing. One evaluation at a time.
class Evaluator {
 public:
  // The detected variant unless one is forced (tests, benchmarks); forcing a variant this CPU
  // lacks throws InternalError.
  explicit Evaluator(std::optional<Isa> isa = std::nullopt,
                     LayoutChoice layout = LayoutChoice::Whole);
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  Isa isa() const;
  LayoutChoice layout_choice() const { return choice_; }

  // The layout of the ansatz's evaluations (a pool gradient whose pool breaks a spin count runs on
  // the whole layout, or is refused under LayoutChoice::PackedSector) and the amplitudes each of
  // its states holds. Throw InvalidArgument as the evaluations would.
  Layout layout(const Ansatz& ansatz) const;
  std::uint64_t stored_amplitudes(const Ansatz& ansatz) const;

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
  // The energy (the same double as energy()) and the variance <H^2> - <H>^2 =
  // Re <H psi|H psi> - E^2 from the H psi the energy computes. For a packed state whose
  // Hamiltonian does not keep the spin counts (Hamiltonian::conserves_spins), H psi has rows
  // outside the sector: the variance then comes from the whole state's H psi (whole states
  // replacing the packed ones), the energy still from the packed one.
  double energy_and_variance(const Ansatz& ansatz, const Hamiltonian& h,
                             std::span<const double> theta, double& variance);
  // The ansatz's state on the whole layout, in working memory that the next call reuses.
  const BraskState& state(const Ansatz& ansatz, std::span<const double> theta);
  // The ansatz's whole state (2^n amplitudes) into `out`, computed in the ansatz's layout.
  void state(const Ansatz& ansatz, std::span<const double> theta, std::span<Complex> out);
  // The amplitudes the layout stores (stored_amplitudes() of them) into `out`: for PackedSector,
  // amplitude r_up * num_down + r_down is the basis state of the r_up-th spin-up string and the
  // r_down-th spin-down string, each in ascending order of their basis indices.
  void stored_state(const Ansatz& ansatz, std::span<const double> theta, std::span<Complex> out);

 private:
  friend struct LocalSteps;
  friend struct PackedSteps;

  // Whether the evaluations of the ansatz (with `pool`) run packed; throws InvalidArgument under
  // LayoutChoice::PackedSector when a generator breaks a spin count, or the start is no basis
  // state of the ansatz's register.
  bool packs(const Ansatz& ansatz, std::span<const Generator* const> pool = {}) const;
  // The packed sector of the ansatz's start with both states, admitted against the memory
  // available and made when the sector differs from the last one; the whole states are released
  // first.
  PackedStates& packed_for(const Ansatz& ansatz);
  // The whole states (two, or psi alone) and the sector's list when `listed`, admitted together
  // before any is made; the packed states are released first.
  void reserve_whole(const Ansatz& ansatz, bool both, bool listed);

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
  LayoutChoice choice_;
  std::unique_ptr<PackedStates> packed_;
};

// H applied to vectors packed in a spin sector (the order of Evaluator::stored_state), for
// eigensolvers. Made after admitting its tables together with `extra_bytes` that the caller is
// about to allocate (OutOfMemory names the sector's size); immutable afterwards, and the
// Hamiltonian must outlive it.
class PackedHamiltonian {
 public:
  PackedHamiltonian(const Hamiltonian& h, std::uint64_t num_qubits, std::uint64_t up_electrons,
                    std::uint64_t down_electrons, std::optional<Isa> isa = std::nullopt,
                    std::uint64_t extra_bytes = 0);
  ~PackedHamiltonian();
  PackedHamiltonian(const PackedHamiltonian&) = delete;
  PackedHamiltonian& operator=(const PackedHamiltonian&) = delete;

  std::uint64_t dimension() const;
  // out = H in on the sector (terms whose partner row leaves it read zero); both of dimension().
  void apply(std::span<const Complex> in, std::span<Complex> out) const;
  // The basis state of packed index r.
  std::uint64_t basis_state(std::uint64_t r) const;

 private:
  const Hamiltonian& h_;
  const PassKernels* passes_;
  std::unique_ptr<PackedStates> tables_;
};

// The amplitudes of the sector of `up_electrons` set even qubits and `down_electrons` set odd
// qubits of n: C(ceil(n/2), up) * C(floor(n/2), down), by arithmetic.
std::uint64_t spin_sector_size(std::uint64_t num_qubits, std::uint64_t up_electrons,
                               std::uint64_t down_electrons);

// The checks of energy_and_gradient and pool_gradients (InvalidArgument), which every backend
// makes before any work.
void require_gradient_inputs(const Ansatz& ansatz, const Hamiltonian& h,
                             std::span<const double> theta, std::size_t gradient_size);
void require_pool_inputs(const Ansatz& ansatz, const Hamiltonian& h, std::span<const double> theta,
                         std::span<const Generator* const> pool, std::size_t out_size);

}  // namespace zelt::variational
