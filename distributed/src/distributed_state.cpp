#include "zelt/distributed/distributed_state.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "exchange.hpp"
#include "state/kernels.hpp"
#include "util/parallel.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt::distributed {
namespace {

using kernels::PreparedGate;

void run_local(Complex* amps, std::uint64_t dimension, const PreparedGate& g,
               const GateKernels& table) {
  with_policy_for(
      kernels::touched_amplitudes(g, dimension), kPoolKernelDimension,
      [&](auto policy) { kernels::run_gate<decltype(policy)>(amps, dimension, g, table); });
}

// fn(i) for every index i of [0, count): every amplitude of a block or of a round, each on its own.
template <class Fn>
void for_each_index(std::uint64_t count, const Fn& fn) {
  with_policy_for(count, kPoolKernelDimension, [&](auto policy) {
    decltype(policy)::for_each_slice(0, count, kKernelGrain, count * sizeof(Complex),
                                     [&fn](std::uint64_t b, std::uint64_t e) {
                                       for (std::uint64_t i = b; i < e; ++i) fn(i);
                                     });
  });
}

// fn(amplitude) on every amplitude of the block.
template <class Fn>
void for_each_amplitude(Complex* amps, std::uint64_t count, const Fn& fn) {
  for_each_index(count, [amps, &fn](std::uint64_t i) { fn(amps[i]); });
}

// The pair functions of the global gates: what this rank's round becomes, given the partner's
// round of the same exchange turn.

// The partner's round, whole.
void take_theirs(std::uint64_t, std::span<Complex> mine, std::span<const Complex> theirs) {
  std::memcpy(static_cast<void*>(mine.data()), theirs.data(), mine.size_bytes());
}

// A one-qubit gate on a global qubit: this rank holds one amplitude of every pair (a0 where the
// qubit is 0 on it, a1 where it is 1), the partner the other one at the same local index.
template <class PairFn>
auto one_qubit_pairs(bool holds_one, const PairFn& fn) {
  return
      [holds_one, &fn](std::uint64_t, std::span<Complex> round, std::span<const Complex> partner) {
        Complex* mine = round.data();
        const Complex* theirs = partner.data();
        for_each_index(round.size(), [mine, theirs, holds_one, &fn](std::uint64_t i) {
          Complex other = theirs[i];
          if (holds_one) {
            fn(other, mine[i]);
          } else {
            fn(mine[i], other);
          }
        });
      };
}

// Where the index's bit `mask` is `set`, the partner's amplitude at the index with `flip` toggled
// (0: the same index); the other amplitudes stay. Both bits lie inside the round.
auto theirs_where(std::uint64_t mask, bool set, std::uint64_t flip) {
  return
      [mask, set, flip](std::uint64_t, std::span<Complex> round, std::span<const Complex> partner) {
        Complex* mine = round.data();
        const Complex* theirs = partner.data();
        for_each_index(round.size(), [mine, theirs, mask, set, flip](std::uint64_t i) {
          if (((i & mask) != 0) == set) mine[i] = theirs[i ^ flip];
        });
      };
}

// A gate is local (the single-process kernels on the block), diagonal on a global qubit (a factor
// the rank's bit chooses for the whole block), or global: then it names the partner rank and the
// rounds that take part, and exchange_rounds hands each pair of rounds to its pair function.
void apply_prepared(DistributedState& state, Distribution& dist, const PreparedGate& g,
                    const GateKernels& table) {
  if (g.changes_nothing) return;
  const RankLayout& layout = state.layout();
  const std::span<Complex> block = state.mutable_local_amplitudes();
  Complex* amps = block.data();
  const std::uint64_t dimension = layout.local_dimension();
  if (!layout.is_global(kernels::highest_qubit(g))) {
    run_local(amps, dimension, g, table);
    return;
  }
  const double c = g.c, s = g.s;
  const std::uint64_t round = dist.round_amplitudes();
  // A one-qubit gate that pairs every amplitude with the partner's across its qubit.
  const auto pairs = [&](const auto& fn) {
    exchange_rounds(dist, block, layout.partner(g.a), Rounds::every(),
                    one_qubit_pairs(layout.rank_bit(g.a), fn));
  };
  switch (g.kind) {
    case GateKind::I:
      return;
    case GateKind::X:
      exchange_rounds(dist, block, layout.partner(g.a), Rounds::every(), take_theirs);
      return;
    case GateKind::Y:
      pairs([](Complex& a0, Complex& a1) { kernels::apply_y(a0, a1); });
      return;
    case GateKind::H:
      pairs([](Complex& a0, Complex& a1) { kernels::apply_h(a0, a1); });
      return;
    case GateKind::SX:
      pairs([](Complex& a0, Complex& a1) { kernels::apply_sx(a0, a1); });
      return;
    case GateKind::RX:
      pairs([c, s](Complex& a0, Complex& a1) { kernels::apply_rx(a0, a1, c, s); });
      return;
    case GateKind::RY:
      pairs([c, s](Complex& a0, Complex& a1) { kernels::apply_ry(a0, a1, c, s); });
      return;
    // The diagonal kinds on a global qubit: its value is the rank's, the same for every amplitude.
    case GateKind::Z:
      if (layout.rank_bit(g.a)) for_each_amplitude(amps, dimension, kernels::apply_z_one);
      return;
    case GateKind::S:
      if (layout.rank_bit(g.a)) for_each_amplitude(amps, dimension, kernels::apply_s_one);
      return;
    case GateKind::T:
      if (layout.rank_bit(g.a)) for_each_amplitude(amps, dimension, kernels::apply_t_one);
      return;
    case GateKind::RZ:
      if (layout.rank_bit(g.a)) {
        for_each_amplitude(amps, dimension, [c, s](Complex& a) { kernels::apply_rz_one(a, c, s); });
      } else {
        for_each_amplitude(amps, dimension,
                           [c, s](Complex& a) { kernels::apply_rz_zero(a, c, s); });
      }
      return;
    case GateKind::CZ: {
      const bool a_global = layout.is_global(g.a), b_global = layout.is_global(g.b);
      if (a_global && b_global) {
        if (layout.rank_bit(g.a) && layout.rank_bit(g.b)) {
          for_each_amplitude(amps, dimension, kernels::apply_z_one);
        }
        return;
      }
      // One global qubit at 1 leaves a Z on the local one: the same negation of the same
      // amplitudes as the CZ kernel.
      const std::uint64_t global = a_global ? g.a : g.b;
      if (layout.rank_bit(global)) {
        PreparedGate z;
        z.kind = GateKind::Z;
        z.a = a_global ? g.b : g.a;
        run_local(amps, dimension, z, table);
      }
      return;
    }
    case GateKind::CX: {
      const std::uint64_t control = g.a, target = g.b;
      if (!layout.is_global(target)) {
        // Global control: where it is 1 the CX is an X on the target, the same swaps.
        if (layout.rank_bit(control)) {
          PreparedGate x;
          x.kind = GateKind::X;
          x.a = target;
          run_local(amps, dimension, x, table);
        }
        return;
      }
      const std::uint64_t partner = layout.partner(target);
      if (layout.is_global(control)) {
        // The partner across the target has the same control bit, so both or neither move.
        if (layout.rank_bit(control)) {
          exchange_rounds(dist, block, partner, Rounds::every(), take_theirs);
        }
        return;
      }
      // Local control: where it is 1 the amplitude swaps with the partner's at the same local
      // index. A control above the round is constant over each round, and both ranks take part
      // in the same rounds, those where it is 1.
      const std::uint64_t mc = bits::bit(control);
      if (mc >= round) {
        exchange_rounds(dist, block, partner, Rounds::where(mc, true), take_theirs);
      } else {
        exchange_rounds(dist, block, partner, Rounds::every(), theirs_where(mc, true, 0));
      }
      return;
    }
    case GateKind::SWAP: {
      const bool a_global = layout.is_global(g.a), b_global = layout.is_global(g.b);
      if (a_global && b_global) {
        if (layout.rank_bit(g.a) != layout.rank_bit(g.b)) {
          exchange_rounds(dist, block, layout.partner(g.a) ^ bits::bit(g.b - layout.local_qubits()),
                          Rounds::every(), take_theirs);
        }
        return;
      }
      // One global qubit g and one local l: where l differs from this rank's g the amplitude
      // comes from the partner across g, at the local index with l flipped.
      const std::uint64_t global = a_global ? g.a : g.b;
      const std::uint64_t ml = bits::bit(a_global ? g.b : g.a);
      const bool own_g = layout.rank_bit(global);
      if (ml >= round) {
        // Whole rounds change: this rank's rounds with l != g, in increasing order, against the
        // partner's rounds with l flipped, which are its own changing rounds in the same order.
        exchange_rounds(dist, block, layout.partner(global), Rounds::where(ml, !own_g),
                        take_theirs);
      } else {
        exchange_rounds(dist, block, layout.partner(global), Rounds::every(),
                        theirs_where(ml, !own_g, ml));
      }
      return;
    }
  }
}

}  // namespace

Distribution::Distribution(Communicator comm, std::uint64_t num_qubits,
                           std::uint64_t round_amplitudes)
    : comm_(std::move(comm)),
      layout_(make_rank_layout(num_qubits, static_cast<std::uint64_t>(comm_.size()),
                               static_cast<std::uint64_t>(comm_.rank()))),
      round_(std::min(layout_.local_dimension(), round_amplitudes)) {
  if (!std::has_single_bit(round_amplitudes) || round_amplitudes < kAmplitudeGrain) {
    throw InternalError("exchange rounds must be a power of two of at least one leaf");
  }
  // One rank never exchanges.
  if (layout_.ranks() > 1) buffer_.resize(round_);
}

void Distribution::reserve_for_terms(std::size_t terms) {
  Scratch& s = scratch_;
  s.masks.reserve(terms);
  s.order.reserve(terms);
  s.partial.reserve(terms);
  s.all_partials.reserve(std::max<std::size_t>(terms, 1) * layout_.ranks());
  s.term_sums.reserve(terms);
  s.group_masks.reserve(terms);
  s.group_sums.reserve(terms);
  s.local_terms.reserve(terms);
  s.energy.masks.reserve(terms);
  s.energy.order.reserve(terms);
  s.energy.phase_masks.reserve(terms);
  s.energy.base_turns.reserve(terms);
  s.energy.flip_masks.reserve(terms);
  if (layout_.local_dimension() < kAmplitudeGrain && !s.gathered) {
    s.gathered.emplace(layout_.num_qubits);
  }
}

DistributedState::DistributedState(const RankLayout& layout)
    : layout_(layout), local_(layout.local_qubits()) {
  if (layout_.rank != 0) local_.mutable_amplitudes()[0] = Complex{0.0, 0.0};
}

namespace {

std::uint64_t checked_basis_index(const RankLayout& layout, std::uint64_t index) {
  if ((index >> layout.num_qubits) != 0) {
    throw InternalError("Index out of bounds for state vector");
  }
  return index;
}

}  // namespace

DistributedState::DistributedState(const RankLayout& layout, std::uint64_t basis_index)
    // The index is checked before the block is allocated.
    : layout_(layout), local_((checked_basis_index(layout, basis_index), layout.local_qubits())) {
  const std::uint64_t index = basis_index;
  std::span<Complex> amps = local_.mutable_amplitudes();
  amps[0] = Complex{0.0, 0.0};  // the block comes as basis state 0 of its own qubits
  if (layout_.owns(index)) amps[index & (layout_.local_dimension() - 1)] = Complex{1.0, 0.0};
}

DistributedState::DistributedState(const RankLayout& layout, BraskState local)
    : layout_(layout), local_(std::move(local)) {}

DistributedState DistributedState::clone() const {
  return DistributedState(layout_, local_.clone());
}

void DistributedState::set_computational_basis(std::uint64_t index) {
  checked_basis_index(layout_, index);
  const std::uint64_t local_index = index & (layout_.local_dimension() - 1);
  local_.set_computational_basis(local_index);
  if (!layout_.owns(index)) local_.mutable_amplitudes()[local_index] = Complex{0.0, 0.0};
}

void apply_gate(DistributedState& state, Distribution& dist, const GateType& gate,
                std::span<const std::uint64_t> qubits, std::span<const double> params,
                const GateKernels& kernels) {
  apply_prepared(state, dist,
                 kernels::prepare_gate(state.layout().num_qubits, gate, qubits, params), kernels);
}

void clone_and_apply_into(const DistributedState& start, Distribution& dist,
                          std::span<const Operation> operations, DistributedState& target,
                          const GateKernels& kernels) {
  const RankLayout& layout = start.layout();
  std::vector<PreparedGate>& prepared = dist.scratch().prepared;
  prepared.clear();
  for (const Operation& op : operations) {
    prepared.push_back(kernels::prepare_gate(layout.num_qubits, op.gate, op.qubits, op.params));
  }
  // The leading gates that stay inside the block are applied together with the copy.
  std::size_t local_run = 0;
  while (local_run < prepared.size() &&
         (prepared[local_run].kind == GateKind::I ||
          !layout.is_global(kernels::highest_qubit(prepared[local_run])))) {
    ++local_run;
  }
  start.local_.clone_and_apply_into(operations.first(local_run), target.local_, kernels);
  for (std::size_t k = local_run; k < prepared.size(); ++k) {
    apply_prepared(target, dist, prepared[k], kernels);
  }
}

DistributedState clone_and_apply(const DistributedState& start, Distribution& dist,
                                 std::span<const Operation> operations,
                                 const GateKernels& kernels) {
  DistributedState copy(start.layout());
  clone_and_apply_into(start, dist, operations, copy, kernels);
  return copy;
}

}  // namespace zelt::distributed
