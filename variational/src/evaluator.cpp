/*
 * Evaluates an ansatz on one process: energy, gradients, variance and the prepared state itself.
 * An evaluation checks its inputs, chooses between packed steps and LocalSteps, and hands the
 * chosen object to the shared templates in algorithms, which drive it. LocalSteps works in psi_
 * and lambda_, two states the evaluator keeps between calls, so a later evaluation overwrites what
 * an earlier one left there. A sector pointer travels down through the private functions, null
 * meaning the whole state. The walks take the sector's size from sector_bits_, which sector_rows
 * sets, so the list must be fetched before any step that uses it.
 */
#include "zelt/variational/evaluator.hpp"

#include <bit>
#include <optional>
#include <utility>
#include <vector>

#include "algorithms.hpp"
#include "evaluation_parts.hpp"
#include "packed_steps.hpp"
#include "walk.hpp"

namespace zelt::variational {
namespace {

using namespace parts;

void require_same_register(const BraskState& a, const BraskState& b) {
  if (a.num_qubits() != b.num_qubits()) {
    throw InvalidArgument("the two states have different qubit counts");
  }
}

}  // namespace

// With no instruction set requested, the detected one is used. The kernel table is picked once
// here, and the views built below read it through passes_.
Evaluator::Evaluator(std::optional<Isa> isa, LayoutChoice layout)
    : passes_(&pass_kernels(isa.value_or(detected_isa()))), choice_(layout) {}

Isa Evaluator::isa() const { return passes_->isa; }

// Returns the slot's state, allocating only when it is empty or has another qubit count. A reused
// state still holds its old amplitudes, so the caller must overwrite them before reading.
BraskState& Evaluator::working(std::optional<BraskState>& slot, std::uint64_t num_qubits) {
  if (!slot || slot->num_qubits() != num_qubits) {
    // Frees the old state before the new one is allocated, so that both are never held at once.
    slot.reset();
    slot.emplace(num_qubits);
  }
  return *slot;
}

void Evaluator::apply_generator(const Generator& g, double angle, BraskState& state) const {
  apply_in(g, angle, state, nullptr);
}

// Rotates the state in place. The list behind the sector pointer is not read here: a non-null
// pointer only selects the sector walk, whose number of set bits is sector_bits_. A pointer from a
// different sector than the last one built would therefore walk the wrong rows.
void Evaluator::apply_in(const Generator& g, double angle, BraskState& state,
                         const std::vector<std::uint64_t>* sector) const {
  const std::uint64_t n = state.num_qubits();
  // The comparison is signed because highest_qubit gives -1 for an identity string; read as
  // unsigned, that would look like a huge qubit index and be refused.
  if (g.max_qubit() >= static_cast<std::int64_t>(n)) {
    throw InvalidArgument("the generator acts on qubit " + std::to_string(g.max_qubit()) +
                          ", but the state has " + std::to_string(n) + " qubits");
  }
  walk::WholeView view{*passes_, walk::Block::whole(n, sector != nullptr, sector_bits_)};
  walk::rotate(view, g, angle, state.mutable_amplitudes().data());
}

double Evaluator::generator_element(const Generator& g, const BraskState& bra,
                                    const BraskState& ket) const {
  return element_in(g, bra, ket, nullptr);
}

// The element of g between bra and ket, with the sector pointer used as a flag as in apply_in. The
// sizes are checked first because the walk gets bare pointers and takes its range from the ket's
// qubit count alone.
double Evaluator::element_in(const Generator& g, const BraskState& bra, const BraskState& ket,
                             const std::vector<std::uint64_t>* sector) const {
  require_same_register(bra, ket);
  const std::uint64_t n = ket.num_qubits();
  if (g.max_qubit() >= static_cast<std::int64_t>(n)) {
    throw InvalidArgument("the generator acts on qubit " + std::to_string(g.max_qubit()) +
                          ", but the state has " + std::to_string(n) + " qubits");
  }
  walk::WholeView view{*passes_, walk::Block::whole(n, sector != nullptr, sector_bits_)};
  return walk::element(view, g, bra.amplitudes().data(), ket.amplitudes().data());
}

// Works on the whole state, with neither sector nor row list; energy_and_variance relies on this
// to obtain the rows of H psi that lie outside the sector.
void Evaluator::apply_hamiltonian(const Hamiltonian& h, const BraskState& in,
                                  BraskState& out) const {
  require_same_register(in, out);
  h.require_fits(in.num_qubits());
  walk::WholeView view{*passes_, walk::Block::whole(in.num_qubits(), false, 0)};
  walk::apply_hamiltonian(view, h, in.amplitudes().data(), out.mutable_amplitudes().data(),
                          nullptr);
}

// Computes chosen rows of H applied to a full state, with rows and out matched by position. The
// indices are checked for range only, not for order or duplicates.
void Evaluator::apply_hamiltonian_rows(const Hamiltonian& h, std::span<const Complex> in,
                                       std::span<const std::uint64_t> rows,
                                       std::span<Complex> out) const {
  // A size of zero fails this test too, so the trailing zero count below is the exact qubit count:
  // 1024 amplitudes give 10.
  if (!std::has_single_bit(in.size())) {
    throw InvalidArgument("the state must have a power of two amplitudes");
  }
  const std::uint64_t n = static_cast<std::uint64_t>(std::countr_zero(in.size()));
  require_register(n);
  h.require_fits(n);
  if (rows.size() != out.size()) {
    throw InvalidArgument("rows and out must have the same length");
  }
  for (std::uint64_t r : rows) {
    if (r >= in.size()) throw InvalidArgument("a row index lies outside the state");
  }
  const RowTerms terms = h.row_terms();
  // The work estimate is rows times terms plus one, so 4096 rows of 1023 terms come to 2^22, the
  // value of kPoolApplyWork. The pieces are disjoint ranges of positions.
  with_policy_for(rows.size() * (h.num_terms() + 1), kPoolApplyWork, [&](auto policy) {
    decltype(policy)::for_each(0, rows.size(), kKernelGrain, [&](std::uint64_t b, std::uint64_t e) {
      passes_->apply_listed_rows(terms, in.data(), rows.data(), out.data(), b, e);
    });
  });
}

double Evaluator::real_inner(const BraskState& a, const BraskState& b) const {
  require_same_register(a, b);
  walk::WholeView view{*passes_, walk::Block::whole(a.num_qubits(), false, 0)};
  return walk::inner(view, a.amplitudes().data(), b.amplitudes().data());
}

// Returns the energy and leaves H psi in lambda, which the later element and unapply steps and the
// variance read. With a row list, lambda holds only the sector's part.
double Evaluator::energy_with(const Hamiltonian& h, const BraskState& psi, BraskState& lambda,
                              const std::vector<std::uint64_t>* rows) {
  require_same_register(psi, lambda);
  h.require_fits(psi.num_qubits());
  walk::WholeView view{*passes_,
                       walk::Block::whole(psi.num_qubits(), rows != nullptr, sector_bits_)};
  return walk::energy(view, h, psi.amplitudes().data(), lambda.mutable_amplitudes().data(), rows);
}

// Lists the n-bit integers with k set bits, ascending, and caches the list for one (n, k) at a
// time. Asking for another pair rewrites the same vector, so references and pointers from earlier
// calls then see the new sector.
const std::vector<std::uint64_t>& Evaluator::sector_rows(std::uint64_t n, std::uint64_t k) {
  // The empty test covers the first call, and also a reserve that threw after the clear, when the
  // old keys are still in place.
  if (sector_.empty() || sector_qubits_ != n || sector_bits_ != k) {
    sector_.clear();
    // The combinations themselves, ascending (the next integer with as many set bits), not a scan
    // of every basis state.
    const std::uint64_t count = binomials()[n * 65 + k];
    sector_.reserve(count);
    std::uint64_t x = low_mask(k);
    for (std::uint64_t r = 0; r < count; ++r) {
      sector_.push_back(x);
      // Only k = 0 gets here with x zero: its single row is 0, and going on would divide by a
      // lowest bit of zero.
      if (x == 0) break;
      // Moves the lowest run of ones up by one place and drops the rest of the run to the bottom.
      // From x = 0110, lowest is 0010, ripple is 1000, the shifted and divided remainder is 0001,
      // and the next x is 1001.
      const std::uint64_t lowest = x & (~x + 1);
      const std::uint64_t ripple = x + lowest;
      x = ripple | (((x ^ ripple) >> 2) / lowest);
    }
    sector_qubits_ = n;
    sector_bits_ = k;
  }
  return sector_;
}

// Whether the whole layout walks the number sector of the ansatz's start (with `pool`).
bool walks_sector(const Ansatz& ansatz, std::span<const Generator* const> pool) {
  for (const Generator& g : ansatz.generators()) {
    if (!g.conserves_number()) return false;
  }
  for (const Generator* g : pool) {
    if (!g->conserves_number()) return false;
  }
  // Below 2^10 amplitudes the whole state costs no more than the sector's list.
  return ansatz.num_qubits() >= 10;
}

// Gives the list of the start state's number sector, or null when the whole state must be walked.
// Generators that conserve number keep the popcount of the start: a start with 3 bits set on 10
// qubits needs C(10, 3) = 120 rows instead of 1024. The pointer refers to the evaluator's cached
// list.
const std::vector<std::uint64_t>* Evaluator::sector_of(const Ansatz& ansatz,
                                                       std::span<const Generator* const> pool) {
  if (!walks_sector(ansatz, pool)) return nullptr;
  return &sector_rows(ansatz.num_qubits(),
                      static_cast<std::uint64_t>(std::popcount(ansatz.start())));
}

void Evaluator::prepare(const Ansatz& ansatz, std::span<const double> theta,
                        BraskState& state) const {
  prepare_in(ansatz, theta, state, nullptr);
}

// Resets the state to the start's basis state, then applies the gates in order. Each angle is the
// gate's multiplier times the parameter it indexes: multiplier 0.5 with parameter 0.4 rotates by
// 0.2.
void Evaluator::prepare_in(const Ansatz& ansatz, std::span<const double> theta, BraskState& state,
                           const std::vector<std::uint64_t>* sector) const {
  ansatz.require_parameters(theta.data(), theta.size());
  if (state.num_qubits() != ansatz.num_qubits()) {
    throw InvalidArgument("the state and the ansatz have different qubit counts");
  }
  state.set_computational_basis(ansatz.start());
  for (const AnsatzGate& gate : ansatz.gates()) {
    apply_in(ansatz.generators()[gate.generator], gate.multiplier * theta[gate.parameter], state,
             sector);
  }
}

// The algorithms' steps on this process's states.
struct LocalSteps {
  // Binds to the evaluator's own two states, so two of these on one evaluator would share them.
  // The states are only sized here: prepare must fill psi before energy, and energy must fill
  // lambda before element.
  LocalSteps(Evaluator& e, const Ansatz& a, const Hamiltonian& hamiltonian,
             std::span<const double> angles, const std::vector<std::uint64_t>* rows)
      : evaluator(e),
        ansatz(a),
        h(hamiltonian),
        theta(angles),
        sector(rows),
        psi(e.working(e.psi_, a.num_qubits())),
        lambda(e.working(e.lambda_, a.num_qubits())) {}

  Evaluator& evaluator;
  const Ansatz& ansatz;
  const Hamiltonian& h;
  std::span<const double> theta;
  const std::vector<std::uint64_t>* sector;
  BraskState& psi;
  BraskState& lambda;

  void prepare() { evaluator.prepare_in(ansatz, theta, psi, sector); }
  double energy() { return evaluator.energy_with(h, psi, lambda, sector); }
  double element(const Generator& g) { return evaluator.element_in(g, lambda, psi, sector); }
  // Undoes one gate by rotating with the negated angle. Both states are turned back together, so
  // that element then reads the pair as it stood before that gate; gates must be undone last
  // first.
  void unapply(const Generator& g, double angle) {
    evaluator.apply_in(g, -angle, psi, sector);
    evaluator.apply_in(g, -angle, lambda, sector);
  }
};

// The gradient has one entry per parameter, not per gate.
void require_gradient_inputs(const Ansatz& ansatz, const Hamiltonian& h,
                             std::span<const double> theta, std::size_t gradient_size) {
  h.require_fits(ansatz.num_qubits());
  ansatz.require_parameters(theta.data(), theta.size());
  if (gradient_size != ansatz.num_parameters()) {
    throw InvalidArgument("the gradient needs one entry per parameter");
  }
}

void require_pool_inputs(const Ansatz& ansatz, const Hamiltonian& h, std::span<const double> theta,
                         std::span<const Generator* const> pool, std::size_t out_size) {
  h.require_fits(ansatz.num_qubits());
  ansatz.require_parameters(theta.data(), theta.size());
  if (out_size != pool.size()) {
    throw InvalidArgument("the pool gradients need one entry per generator");
  }
  // Checked before any state is prepared, and by position, so that the message can name the
  // offending generator. The pointers are dereferenced without a test and must not be null.
  for (std::size_t k = 0; k < pool.size(); ++k) {
    if (pool[k]->max_qubit() >= static_cast<std::int64_t>(ansatz.num_qubits())) {
      throw InvalidArgument("pool generator " + std::to_string(k) + " acts on qubit " +
                            std::to_string(pool[k]->max_qubit()) + ", but the register has " +
                            std::to_string(ansatz.num_qubits()) + " qubits");
    }
  }
}

double Evaluator::energy(const Ansatz& ansatz, const Hamiltonian& h,
                         std::span<const double> theta) {
  h.require_fits(ansatz.num_qubits());
  ansatz.require_parameters(theta.data(), theta.size());
  if (packs(ansatz)) {
    PackedSteps steps(*this, ansatz, h, theta);
    return algorithms::energy(steps);
  }
  // Called before LocalSteps is built, because that constructor allocates the states. The second
  // argument is true where lambda_ is needed beside psi_, the third tells whether a sector list
  // will be used.
  reserve_whole(ansatz, true, walks_sector(ansatz, {}));
  LocalSteps steps(*this, ansatz, h, theta, sector_of(ansatz));
  return algorithms::energy(steps);
}

double Evaluator::energy_and_gradient(const Ansatz& ansatz, const Hamiltonian& h,
                                      std::span<const double> theta, std::span<double> gradient) {
  require_gradient_inputs(ansatz, h, theta, gradient.size());
  if (packs(ansatz)) {
    PackedSteps steps(*this, ansatz, h, theta);
    return algorithms::energy_and_gradient(steps, ansatz, theta, gradient);
  }
  reserve_whole(ansatz, true, walks_sector(ansatz, {}));
  LocalSteps steps(*this, ansatz, h, theta, sector_of(ansatz));
  return algorithms::energy_and_gradient(steps, ansatz, theta, gradient);
}

void Evaluator::pool_gradients(const Ansatz& ansatz, const Hamiltonian& h,
                               std::span<const double> theta,
                               std::span<const Generator* const> pool, std::span<double> out) {
  require_pool_inputs(ansatz, h, theta, pool, out.size());
  // The pool takes part in both the packing and the sector decision: a pool generator that changes
  // the particle number links psi to rows of lambda outside the sector, which a sector walk would
  // leave at zero.
  if (packs(ansatz, pool)) {
    PackedSteps steps(*this, ansatz, h, theta);
    algorithms::pool_gradients(steps, pool, out);
    return;
  }
  reserve_whole(ansatz, true, walks_sector(ansatz, pool));
  LocalSteps steps(*this, ansatz, h, theta, sector_of(ansatz, pool));
  algorithms::pool_gradients(steps, pool, out);
}

// The variance is the squared norm of H psi minus the squared energy: a norm of 5 with energy 2
// gives 1. The norm needs every row of H psi, while the energy needs only those where psi can be
// nonzero, hence the separate cases.
double Evaluator::energy_and_variance(const Ansatz& ansatz, const Hamiltonian& h,
                                      std::span<const double> theta, double& variance) {
  h.require_fits(ansatz.num_qubits());
  ansatz.require_parameters(theta.data(), theta.size());
  if (packs(ansatz)) {
    PackedSteps steps(*this, ansatz, h, theta);
    const double e = algorithms::energy(steps);
    // An H that conserves spins keeps H psi inside the packed sector, so the packed lambda already
    // holds its whole norm.
    if (h.conserves_spins()) {
      variance = steps.lambda_norm() - e * e;
      return e;
    }
    // H psi leaves the sector: its every row from the whole state (the energy stays the packed
    // one, the same double as energy()).
    reserve_whole(ansatz, true, false);
    BraskState& psi = working(psi_, ansatz.num_qubits());
    BraskState& lambda = working(lambda_, ansatz.num_qubits());
    prepare_in(ansatz, theta, psi, nullptr);
    apply_hamiltonian(h, psi, lambda);
    variance = real_inner(lambda, lambda) - e * e;
    return e;
  }
  reserve_whole(ansatz, true, walks_sector(ansatz, {}));
  LocalSteps steps(*this, ansatz, h, theta, sector_of(ansatz));
  const double e = algorithms::energy(steps);
  // Every row of H psi: the number sector's walk leaves the rows outside it at zero, so there H
  // is applied again to the whole state.
  if (steps.sector) apply_hamiltonian(h, steps.psi, steps.lambda);
  // Lambda is complete on both paths here: without a sector, the energy step already covered the
  // whole state.
  variance = real_inner(steps.lambda, steps.lambda) - e * e;
  return e;
}

// Always uses the whole layout, since the caller receives full amplitudes. The result is a
// reference to psi_, which the next evaluation on the whole layout may overwrite or reallocate, so
// copy it to keep it.
const BraskState& Evaluator::state(const Ansatz& ansatz, std::span<const double> theta) {
  reserve_whole(ansatz, false, walks_sector(ansatz, {}));
  BraskState& psi = working(psi_, ansatz.num_qubits());
  prepare_in(ansatz, theta, psi, sector_of(ansatz));
  return psi;
}

}  // namespace zelt::variational
