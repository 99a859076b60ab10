#pragma once

#include <cstdint>
#include <span>

#include "zelt/core/state/complex.hpp"
#include "zelt/distributed/distributed_state.hpp"

// The one exchange that every global operation of a spread state goes through. An operation
// decides first whether it needs another rank's amplitudes at all; if it does, it names the partner
// rank and the rounds of its block that take part, and a pair function that computes with this
// rank's round and the partner's. The exchange walks the rounds and sends, receives and hands each
// pair over; what is computed stays in the pair functions, which are the single-process kernels'
// own formulas.
namespace zelt::distributed {

// The rounds of a block that take part in an exchange: those whose first local index has the bits
// of `mask` equal to `value`. The mask holds bits at or above the round, so a round takes part
// whole or not at all; mask 0 keeps every round.
struct Rounds {
  std::uint64_t mask = 0;
  std::uint64_t value = 0;

  static Rounds every() { return {}; }
  // The rounds where the local bit `bit_mask` (at or above the round) is `set`.
  static Rounds where(std::uint64_t bit_mask, bool set) { return {bit_mask, set ? bit_mask : 0}; }

  bool keeps(std::uint64_t first) const { return (first & mask) == value; }
};

// For each round of `block` that `rounds` keeps, in increasing order: sends it to `partner`,
// receives into the exchange buffer the round the partner sends in the same turn, then calls
// pair(first, mine, theirs) with the round's first local index, this rank's round and the
// partner's. Both ranks of a pair make the call together and keep as many rounds, so the k-th kept
// round of one meets the k-th of the other. Called only with more than one rank, where the exchange
// buffer exists.
template <class Amplitude, class PairFn>
void exchange_rounds(Distribution& dist, std::span<Amplitude> block, std::uint64_t partner,
                     Rounds rounds, const PairFn& pair) {
  const std::uint64_t round = dist.round_amplitudes();
  const std::span<Complex> buffer = dist.exchange_buffer().first(round);
  for (std::uint64_t first = 0; first < block.size(); first += round) {
    if (!rounds.keeps(first)) continue;
    const std::span<Amplitude> mine = block.subspan(first, round);
    dist.comm().exchange(mine, buffer, static_cast<int>(partner));
    pair(first, mine, std::span<const Complex>(buffer));
  }
}

}  // namespace zelt::distributed
