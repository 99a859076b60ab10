#pragma once

#include <cstdint>

#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/state/complex.hpp"

// The passes of the variational engine over one piece of a state: rotations by a generator's
// groups, the generator's matrix elements between two states, and rows of H psi. Each function is
// compiled once per instruction-set variant (pass_body.hpp); every pair, amplitude and row is
// computed by the same products and additions in the same order on every variant, so pieces,
// policies and variants all give the same bits.
namespace zelt::variational {

// One family of a pair group with its rotation by theta: rows i = expand(k) | pattern for k in the
// piece, partners i ^ flip. c = cos(theta |w|), g = sin(theta |w|) / |w| * w, negated on rows
// where parity(i & outside) is odd. exp(-i theta G) maps the pair (a_i, a_j) to
// (c a_i - i g a_j, c a_j - i conj(g) a_i).
struct FamilyRotation {
  std::uint64_t flip = 0;
  std::uint64_t outside = 0;
  std::uint64_t pattern = 0;
  double c = 1.0;
  double g_re = 0.0;
  double g_im = 0.0;
};

// The same family's weight w, for matrix elements.
struct FamilyWeight {
  std::uint64_t flip = 0;
  std::uint64_t outside = 0;
  std::uint64_t pattern = 0;
  double w_re = 0.0;
  double w_im = 0.0;
};

// The rows of a family that lie in a particle-number sector: i = c | pattern for the c with
// `ones` bits set, all among the bits of `free` (the qubits the family does not flip), ascending.
// positions[r] is the r-th set bit of free; low[r] the r lowest set bits of free (r <= free_count);
// binomial[a * 65 + b] = C(a, b) for a, b <= 64 (zero for b > a).
struct SectorWalk {
  std::uint64_t free = 0;
  std::uint32_t free_count = 0;
  std::uint32_t ones = 0;
  const std::uint64_t* positions = nullptr;
  const std::uint64_t* low = nullptr;
  const std::uint64_t* binomial = nullptr;
};

// A single wide string c P: every row i with the flip mask's highest bit clear and its partner
// i ^ flip. Its weight on row i is c i^(turns + 2 parity(i & phase)). For a rotation, cos_angle =
// cos(theta |c|) and sin_scaled = sin(theta |c|) * sign(c); for a matrix element, sin_scaled = c.
struct WidePass {
  std::uint64_t flip = 0;
  std::uint64_t phase = 0;
  std::uint32_t turns = 0;
  double cos_angle = 1.0;
  double sin_scaled = 0.0;
};

// A diagonal group: row i has table index sum_j parity(i & phase_masks[j]) << j. A rotation
// multiplies it by (cos_table[index], -sin_table[index]) as a complex number, i.e.
// exp(-i theta d); a matrix element weighs it by d = value_table[index].
struct DiagonalPass {
  const std::uint64_t* phase_masks = nullptr;
  std::uint32_t count = 0;
  const double* cos_table = nullptr;
  const double* sin_table = nullptr;
  const double* value_table = nullptr;
};

// H grouped by flip mask for the row passes: group g flips flips[g]; its terms whose phase is
// real are [real_begin[g], imag_begin[g]), those whose phase is imaginary
// [imag_begin[g], real_begin[g + 1]), each a phase mask and a signed coefficient.
struct RowTerms {
  const std::uint64_t* flips = nullptr;
  const std::uint32_t* real_begin = nullptr;  // groups + 1 entries
  const std::uint32_t* imag_begin = nullptr;
  const std::uint64_t* phase_masks = nullptr;
  const double* coefficients = nullptr;
  std::uint32_t groups = 0;
};

// The ranks of the strings of one spin in a packed sector: the strings of `ones` set bits among
// the spin's orbitals (bit k of a string is the spin's k-th orbital), ranked in ascending order.
// A string x ranks as low[x mod 2^low_bits] + high[(x >> low_bits) * stride + popcount(x mod
// 2^low_bits)]: the combinatorial number system's sum split at bit low_bits, so two reads and no
// search.
struct StringRanks {
  const std::uint32_t* low = nullptr;
  const std::uint32_t* high = nullptr;
  std::uint32_t low_bits = 0;
  std::uint32_t stride = 0;  // ones + 1
  std::uint32_t ones = 0;
};

// A state packed into a sector of fixed spin-up and spin-down electron counts (Jordan-Wigner in
// the order of even qubits spin-up, odd qubits spin-down): amplitude r_up * num_down + r_down is
// the basis state up_full[r_up] | down_full[r_down]. up_strings and down_strings hold the same
// strings compressed to the spin's orbitals (qubit 2k or 2k + 1 as bit k), ascending.
struct PackedSpace {
  std::uint64_t num_up = 0;
  std::uint64_t num_down = 0;
  const std::uint64_t* up_strings = nullptr;
  const std::uint64_t* down_strings = nullptr;
  const std::uint64_t* up_full = nullptr;
  const std::uint64_t* down_full = nullptr;
  StringRanks up;
  StringRanks down;
};

// A pair family's masks split by spin and compressed to the spin's orbitals, and the walks of its
// rows: up strings cu | pattern_up with cu from `up` (ascending, up_count of them), the same for
// down. A family keeps both counts, so its partners u ^ flip_up, d ^ flip_down are in the sector.
struct PackedFamily {
  std::uint64_t flip_up = 0;
  std::uint64_t flip_down = 0;
  std::uint64_t pattern_up = 0;
  std::uint64_t pattern_down = 0;
  std::uint64_t outside_up = 0;
  std::uint64_t outside_down = 0;
  SectorWalk up;
  SectorWalk down;
  std::uint64_t down_count = 0;
};

// H's groups as the packed passes read them: group g's flip split by spin and compressed to the
// spin's orbitals (flip_up, flip_down), and, when every term of the group has the same phase
// qubits outside the flip (`outside`, table_begin[g] < table_begin[g + 1]), the group's weights on
// each pattern x of the flip's qubits, summed over its terms in order as the row passes sum them:
// table_re / table_im[table_begin[g] + index(x)], index(x) = the up bits of x compressed within
// flip_up, then its down bits compressed within flip_down above them. A row i weighs by the
// table's entry negated when parity(i & outside) is odd.
struct PackedRowTables {
  const std::uint64_t* flip_up = nullptr;
  const std::uint64_t* flip_down = nullptr;
  const std::uint64_t* outside = nullptr;
  const std::uint32_t* table_begin = nullptr;  // groups + 1 entries
  const double* table_re = nullptr;
  const double* table_im = nullptr;
};

struct PassKernels {
  Isa isa;
  // Rotations over the pieces [kb, ke) of the family's rows (or the wide string's pairs, or the
  // diagonal's amplitudes).
  void (*rotate_family)(Complex* amps, const FamilyRotation& f, std::uint64_t kb, std::uint64_t ke);
  void (*rotate_wide)(Complex* amps, const WidePass& w, std::uint64_t kb, std::uint64_t ke);
  void (*rotate_diagonal)(Complex* amps, const DiagonalPass& d, std::uint64_t b, std::uint64_t e);
  // Im <bra|G_part|ket> over the piece, added in index order to a sum started at -0.0 (each pair
  // contributes its row and then its partner).
  double (*family_element)(const Complex* bra, const Complex* ket, const FamilyWeight& f,
                           std::uint64_t kb, std::uint64_t ke);
  double (*wide_element)(const Complex* bra, const Complex* ket, const WidePass& w,
                         std::uint64_t kb, std::uint64_t ke);
  double (*diagonal_element)(const Complex* bra, const Complex* ket, const DiagonalPass& d,
                             std::uint64_t b, std::uint64_t e);
  // out[i] = (H in)_i for rows [b, e), each row the sum over groups in order of w_g(i) in[i ^ flip]
  // with w_g(i) the sum of the group's signed coefficients in order, negated on odd parity.
  void (*apply_rows)(const RowTerms& h, const Complex* in, Complex* out, std::uint64_t b,
                     std::uint64_t e);
  // Re <a|b> over rows [b, e): each row's re * re + im * im added in index order to a sum started
  // at -0.0.
  double (*real_inner)(const Complex* a, const Complex* b, std::uint64_t begin, std::uint64_t end);
  // out[rows[r]] = (H in)_{rows[r]} for r in [b, e), out and in whole states: the bits of
  // apply_rows on those rows, with the groups whose partner amplitude is exactly zero passed over
  // (their products are zeros, which leave every row's sum as it is).
  void (*apply_rows_at)(const RowTerms& h, const Complex* in, const std::uint64_t* rows,
                        Complex* out, std::uint64_t b, std::uint64_t e);
  // out[r] = (H in)_{rows[r]} for r in [b, e), zero partners passed over as in apply_rows_at.
  void (*apply_listed_rows)(const RowTerms& h, const Complex* in, const std::uint64_t* rows,
                            Complex* out, std::uint64_t b, std::uint64_t e);
  // rotate_family and family_element on the pieces [kb, ke) of the family's rows in a sector (the
  // walk's combinations, ascending): the same arithmetic per pair.
  void (*rotate_family_in)(Complex* amps, const FamilyRotation& f, const SectorWalk& w,
                           std::uint64_t kb, std::uint64_t ke);
  double (*family_element_in)(const Complex* bra, const Complex* ket, const FamilyWeight& f,
                              const SectorWalk& w, std::uint64_t kb, std::uint64_t ke);
  // real_inner over the rows rows[r] for r in [b, e), in that order.
  double (*real_inner_at)(const Complex* a, const Complex* b, const std::uint64_t* rows,
                          std::uint64_t begin, std::uint64_t end);

  // The passes of a state spread over ranks, whose pairs may have their partners in another
  // rank's block.
  // apply_rows and apply_rows_at with each row's sum going on from the value in out, as if these
  // groups had followed the earlier ones in one pass (H's groups of one partner block at a time).
  void (*apply_rows_more)(const RowTerms& h, const Complex* in, Complex* out, std::uint64_t b,
                          std::uint64_t e);
  void (*apply_rows_at_more)(const RowTerms& h, const Complex* in, const std::uint64_t* rows,
                             Complex* out, std::uint64_t b, std::uint64_t e);
  // One side of a family whose partners are in `theirs`: each row i of the pieces gets
  // c mine_i - i g' theirs_{i ^ flip}, g' signed as in rotate_family; the row side passes the
  // family, the partner side its partners' pattern with g_im negated. Plain and in a sector.
  void (*rotate_side)(Complex* mine, const Complex* theirs, const FamilyRotation& f,
                      std::uint64_t kb, std::uint64_t ke);
  void (*rotate_side_in)(Complex* mine, const Complex* theirs, const FamilyRotation& f,
                         const SectorWalk& w, std::uint64_t kb, std::uint64_t ke);
  // family_element and family_element_in with the partners' amplitudes read from another rank's
  // blocks of the bra and the ket.
  double (*family_element_split)(const Complex* bra, const Complex* ket, const Complex* bra_theirs,
                                 const Complex* ket_theirs, const FamilyWeight& f, std::uint64_t kb,
                                 std::uint64_t ke);
  double (*family_element_split_in)(const Complex* bra, const Complex* ket,
                                    const Complex* bra_theirs, const Complex* ket_theirs,
                                    const FamilyWeight& f, const SectorWalk& w, std::uint64_t kb,
                                    std::uint64_t ke);

  // The passes of a packed sector state (PackedSpace), with rotate_pair's and pair_element's
  // arithmetic per pair and the same order within each up string. Families over the pieces
  // [kb, ke) of their up walk; diagonal groups and H's rows over the up ranks [b, e), every down
  // string of each. H's terms whose partner row leaves the sector read zero.
  void (*rotate_family_packed)(Complex* amps, const PackedSpace& s, const PackedFamily& p,
                               const FamilyRotation& f, std::uint64_t kb, std::uint64_t ke);
  double (*family_element_packed)(const Complex* bra, const Complex* ket, const PackedSpace& s,
                                  const PackedFamily& p, const FamilyWeight& f, std::uint64_t kb,
                                  std::uint64_t ke);
  void (*rotate_diagonal_packed)(Complex* amps, const PackedSpace& s, const DiagonalPass& d,
                                 std::uint64_t b, std::uint64_t e);
  double (*diagonal_element_packed)(const Complex* bra, const Complex* ket, const PackedSpace& s,
                                    const DiagonalPass& d, std::uint64_t b, std::uint64_t e);
  // With `diagonal`, each row's sum starts from diagonal[row] * in[row] (the weights of a group
  // that flips nothing, read from a table of the sector's rows) and h holds the other groups.
  void (*apply_rows_packed)(const RowTerms& h, const PackedRowTables& t, const PackedSpace& s,
                            const double* diagonal, const Complex* in, Complex* out,
                            std::uint64_t b, std::uint64_t e);
};

// The passes of `isa`; throws InternalError when this CPU cannot run that variant.
const PassKernels& pass_kernels(Isa isa);

// Fills the per-variant tables (pass_body.hpp defines them in each variant's namespace).
namespace baseline {
extern const PassKernels kPassKernels;
}
namespace avx2 {
extern const PassKernels kPassKernels;
}
namespace avx512 {
extern const PassKernels kPassKernels;
}

}  // namespace zelt::variational
