#pragma once

#include <cstddef>
#include <cstdint>

// The inner kernel of the grouped energy, compiled once per instruction-set variant. This header
// holds no inline code: the variants' translation units are built with their own target flags, and
// an inline function emitted there could be the copy that the linker keeps for everyone.
namespace zelt {

// Terms that one walk over a leaf of rows updates: up to kChunkTerms for the baseline kernel, up to
// kMaxChunkTerms for the vector kernels, as their kernel table says. Term k has flip mask
// flips[slot[k]], phase mask phase_masks[k] and base quarter turns base_turns[k]; flips holds the
// `distinct` flip masks of the chunk. Amplitudes are (re, im) pairs of doubles.
struct EnergyChunk {
  static constexpr std::size_t kChunkTerms = 16;
  static constexpr std::size_t kMaxChunkTerms = 64;

  const double* amps;      // the rows a_i, (re, im) pairs
  const double* partners;  // where a_{i ^ flip} is read: amps itself for a whole state
  const std::uint64_t* flips;
  std::size_t distinct;
  const std::uint8_t* slot;
  const std::uint64_t* phase_masks;
  const std::uint32_t* base_turns;
  std::size_t count;
};

// Writes to out[k], k < count, the sum of v_k(i) over rows [b, e) in index order, started from
// -0.0; v_k(i) is Re(conj(a_i) i^turns a_{i ^ flip}) by the formulas of pauli_masks.hpp.
using EnergyChunkKernel = void (*)(const EnergyChunk& chunk, std::uint64_t b, std::uint64_t e,
                                   double* out);

void energy_chunk_baseline(const EnergyChunk& chunk, std::uint64_t b, std::uint64_t e, double* out);
void energy_chunk_avx2(const EnergyChunk& chunk, std::uint64_t b, std::uint64_t e, double* out);
void energy_chunk_avx512(const EnergyChunk& chunk, std::uint64_t b, std::uint64_t e, double* out);

}  // namespace zelt
