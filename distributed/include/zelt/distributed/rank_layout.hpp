#pragma once

#include <cstdint>

#include "zelt/core/util/bits.hpp"

namespace zelt::distributed {

// How an n-qubit state is spread over P = 2^k ranks: the top k qubits are global, the low n - k
// local. Rank r holds amplitudes r * 2^(n-k) .. (r+1) * 2^(n-k) - 1, so local index l on rank r is
// global index (r << (n - k)) | l, and a global qubit q is bit q - (n - k) of the rank.
struct RankLayout {
  std::uint64_t num_qubits = 0;
  std::uint64_t global_qubits = 0;
  std::uint64_t rank = 0;

  std::uint64_t ranks() const { return bits::bit(global_qubits); }
  std::uint64_t local_qubits() const { return num_qubits - global_qubits; }
  std::uint64_t local_dimension() const { return bits::bit(local_qubits()); }
  std::uint64_t first_index() const { return rank << local_qubits(); }
  bool is_global(std::uint64_t q) const { return q >= local_qubits(); }
  // Qubit q's value on every amplitude of this rank; q must be global.
  bool rank_bit(std::uint64_t q) const { return ((rank >> (q - local_qubits())) & 1u) != 0; }
  // The rank whose amplitudes differ from this one's in global qubit q alone.
  std::uint64_t partner(std::uint64_t q) const { return rank ^ bits::bit(q - local_qubits()); }
  bool owns(std::uint64_t index) const { return (index >> local_qubits()) == rank; }
};

// The layout of an n-qubit state over `ranks` ranks, seen from `rank`. Throws InternalError
// "Invalid layout" for more than 58 qubits (as a single state does), and a message naming the
// rank count when it is not a power of two or exceeds the 2^n amplitudes.
RankLayout make_rank_layout(std::uint64_t num_qubits, std::uint64_t ranks, std::uint64_t rank);

}  // namespace zelt::distributed
