#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "evaluation_parts.hpp"
#include "passes.hpp"
#include "zelt/core/state/complex.hpp"
#include "zelt/variational/generator.hpp"
#include "zelt/variational/hamiltonian.hpp"

// The walks of the engine over a generator's parts (pair groups and their families, wide strings,
// diagonal groups) and over H's groups, written once for every layout of the amplitudes: the whole
// state on one process, one rank's block of a state spread over ranks, and the packed sector.
//
// A Block says which rows of the register a piece of the state holds; for_parts folds the piece's
// global bits (the qubits above it, fixed on the piece) into each part's masks, signs and tables,
// and a visitor (Rotation, Element) makes each part's constants. The view runs them over the rows
// it stores (BlockRows for a block of rows, whole or a rank's; the packed sector's view over its up
// strings), and adds what its layout does beside: where a pair's partner lies when the pair
// crosses into another rank's block (view.partner), H's terms as the piece weighs them
// (view.row_terms), and how the sums of a matrix element or an inner product are collected
// (view.begin_sums, view.add, view.add_nothing, view.total): on one process each part's blocked sum
// on the spot, on ranks every rank's block sums of each part gathered and added in one tree. A part
// has the same bits on every layout that stores it in blocks, on every thread count and variant.
namespace zelt::variational::walk {

// Which of two partner buffers a view fills, so that a bra's and a ket's partners are both at hand.
enum class Partner { Ket, Bra };

// The partner block's bra and ket of a group that flips qubits above the piece (null otherwise).
struct Partners {
  const Complex* bra = nullptr;
  const Complex* ket = nullptr;
};

// A pair group as a piece holds it: its flips, phase bits outside them on the piece's qubits, the
// flip's bits above the piece and the piece's value of them, whether the piece's outside phase
// bits have odd parity, and whether the piece holds a row or a partner of any family (for a flip
// above the piece, then so does the partner piece, and the two exchange blocks).
struct GroupPiece {
  std::uint64_t flip = 0;
  std::uint64_t outside = 0;
  std::uint64_t global_flip = 0;
  std::uint64_t mine = 0;
  bool odd = false;
  bool involved = true;
};

// The rows of an n-qubit state that a piece holds: those whose top n - local bits are `rank` (the
// whole state: local = n, rank 0), in the sector of `sector_bits` set bits when `in_sector`.
struct Block {
  std::uint64_t n = 0;
  std::uint64_t local = 0;
  std::uint64_t rank = 0;
  bool in_sector = false;
  std::uint64_t sector_bits = 0;

  static Block whole(std::uint64_t n, bool in_sector, std::uint64_t sector_bits) {
    return Block{n, n, 0, in_sector, sector_bits};
  }

  std::uint64_t mask() const { return low_mask(local); }
  std::uint64_t dimension() const { return std::uint64_t{1} << local; }
  // The piece's blocks of the sums: the state's blocks below the global bits.
  BlockSpace space() const { return BlockSpace{local, block_bits(n) - (n - local)}; }

  static bool odd(std::uint64_t x) { return (std::popcount(x) & 1) != 0; }
  // Whether the piece's global bits under `mask` have odd parity.
  bool odd_above(std::uint64_t mask) const { return odd(rank & (mask >> local)); }

  GroupPiece group(const Generator& g, const PairGroup& group) const {
    GroupPiece v{group.flip_mask & mask(),      group.outside_mask & mask(),
                 group.flip_mask >> local,      rank & (group.flip_mask >> local),
                 odd_above(group.outside_mask), true};
    if (v.global_flip == 0) return v;
    v.involved = false;
    for (std::uint32_t f = group.family_begin; f < group.family_end; ++f) {
      const std::uint64_t p = g.families()[f].pattern >> local;
      v.involved = v.involved || v.mine == p || v.mine == (p ^ v.global_flip);
    }
    return v;
  }

  // The ones a family's sector walk on the piece has: the sector's, less the pattern's and those
  // of the piece's global bits that the family leaves free.
  std::int64_t walk_ones(std::uint64_t pattern, std::uint64_t global_flip) const {
    return static_cast<std::int64_t>(sector_bits) - std::popcount(pattern) -
           std::popcount(rank & ~global_flip);
  }

  // A wide string's pass with the piece's phase parity folded into its turns (it adds two), the
  // rotation's or the element's constants left to the caller.
  WidePass wide(const WideString& wide) const {
    const WeightedString& s = wide.string;
    const auto turns = static_cast<std::uint32_t>(odd_above(s.string.phase_mask));
    return WidePass{s.string.flip_mask, s.string.phase_mask & mask(),
                    (s.string.base_turns + 2u * turns) & 3u, 1.0, 0.0};
  }

  // A diagonal group as the piece sees it: its phase masks on the piece's qubits, and its values by
  // the piece's table index (the global bits add fixed bits to every row's index).
  void diagonal(const DiagonalGroup& d, std::uint64_t* masks, double* values) const {
    std::uint32_t fold = 0;
    for (std::uint32_t s = 0; s < d.count; ++s) {
      masks[s] = d.phase_masks[s] & mask();
      fold |= static_cast<std::uint32_t>(odd_above(d.phase_masks[s])) << s;
    }
    double unfolded[1u << DiagonalGroup::kMaxStrings];
    parts::diagonal_values(d, unfolded);
    for (std::uint32_t index = 0; index < (1u << d.count); ++index)
      values[index] = unfolded[index ^ fold];
  }
};

// The walk over a generator's parts in their fixed order (pair groups, wide strings, diagonal
// groups), each as the block holds it: visit.group(piece, group, g), visit.wide(wide, pass),
// visit.diagonal(d, masks, values).
template <class Visitor>
void for_parts(const Block& at, const Generator& g, Visitor& visit) {
  for (const PairGroup& group : g.pair_groups()) visit.group(at.group(g, group), group, g);
  for (const WideString& wide : g.wide_strings()) visit.wide(wide, at.wide(wide));
  for (const DiagonalGroup& d : g.diagonal_groups()) {
    std::uint64_t masks[DiagonalGroup::kMaxStrings];
    double values[1u << DiagonalGroup::kMaxStrings];
    at.diagonal(d, masks, values);
    visit.diagonal(d, masks, values);
  }
}

// exp(-i angle G) on the view's piece of `amps`: each part's rotation with the piece's signs
// folded in, run over the piece's rows by the view.
template <class View>
struct Rotation {
  View& view;
  double angle;
  Complex* amps;

  void group(const GroupPiece& v, const PairGroup& group, const Generator& g) {
    if (!v.involved) return;
    if (v.global_flip == 0) {
      // The families of a group pair disjoint rows, so each pair is rotated once, by its family's
      // rotation, in whatever order they run: the view may run a batch of them together.
      for (std::uint32_t first = group.family_begin; first < group.family_end;
           first += parts::kFamilyBatch) {
        const std::uint32_t count = std::min(parts::kFamilyBatch, group.family_end - first);
        FamilyRotation rotations[parts::kFamilyBatch];
        for (std::uint32_t f = 0; f < count; ++f) {
          const PairFamily& family = g.families()[first + f];
          const double phi = angle * family.magnitude;
          const double s = (v.odd ? -std::sin(phi) : std::sin(phi)) / family.magnitude;
          rotations[f] = FamilyRotation{v.flip,
                                        v.outside,
                                        family.pattern,
                                        std::cos(phi),
                                        s * family.weight_re,
                                        s * family.weight_im};
        }
        view.rotate_families(v, group, g, first, rotations, count, amps);
      }
      return;
    }
    const Block& at = view.block;
    const Complex* theirs = view.partner(amps, v.global_flip, Partner::Ket);
    for (std::uint32_t f = group.family_begin; f < group.family_end; ++f) {
      const PairFamily& family = g.families()[f];
      const double phi = angle * family.magnitude;
      const double s = std::sin(phi) / family.magnitude;
      double gr = s * family.weight_re, gi = s * family.weight_im;
      if (v.odd) {
        gr = -gr;
        gi = -gi;
      }
      // The piece holds the rows of the family or their partners, of its own pattern or the
      // partners' (whose weight is the conjugate).
      std::uint64_t pattern = family.pattern;
      const bool row_side = v.mine == (pattern >> at.local);
      if (!row_side && v.mine != ((pattern ^ group.flip_mask) >> at.local)) continue;
      if (!row_side) {
        pattern ^= group.flip_mask;
        gi = -gi;
      }
      const FamilyRotation rotation{v.flip, v.outside, pattern & at.mask(), std::cos(phi), gr, gi};
      view.rotate_side(v, pattern, rotation, amps, theirs);
    }
  }

  void wide(const WideString& wide, WidePass pass) {
    const double c = wide.string.coefficient;
    const double phi = angle * std::fabs(c);
    pass.cos_angle = std::cos(phi);
    pass.sin_scaled = c < 0 ? -std::sin(phi) : std::sin(phi);
    view.rotate_wide(pass, amps);
  }

  void diagonal(const DiagonalGroup& d, const std::uint64_t* masks, const double* values) {
    double cos_table[1u << DiagonalGroup::kMaxStrings];
    double sin_table[1u << DiagonalGroup::kMaxStrings];
    parts::diagonal_angles(values, d.count, angle, cos_table, sin_table);
    view.rotate_diagonal(DiagonalPass{masks, d.count, cos_table, sin_table, values}, amps);
  }
};

// Im <bra|G|ket>: every family, wide string and diagonal group a part whose sum the view
// collects, in the walk's order.
template <class View>
struct Element {
  View& view;
  const Complex* bra;
  const Complex* ket;

  void group(const GroupPiece& v, const PairGroup& group, const Generator& g) {
    const Block& at = view.block;
    Partners partners;
    if (v.global_flip != 0 && v.involved) {
      partners.bra = view.partner(bra, v.global_flip, Partner::Bra);
      partners.ket = view.partner(ket, v.global_flip, Partner::Ket);
    }
    for (std::uint32_t f = group.family_begin; f < group.family_end; ++f) {
      const PairFamily& family = g.families()[f];
      const FamilyWeight weight{v.flip, v.outside, family.pattern & at.mask(),
                                v.odd ? -family.weight_re : family.weight_re,
                                v.odd ? -family.weight_im : family.weight_im};
      // Only the piece of a pair's row adds the pair.
      if (v.global_flip != 0 &&
          (partners.bra == nullptr || v.mine != (family.pattern >> at.local))) {
        view.add_nothing();
        continue;
      }
      view.family_element(v, group, family, weight, bra, ket, partners);
    }
  }

  void wide(const WideString& wide, WidePass pass) {
    pass.sin_scaled = wide.string.coefficient;
    view.wide_element(pass, bra, ket);
  }

  void diagonal(const DiagonalGroup& d, const std::uint64_t* masks, const double* values) {
    view.diagonal_element(DiagonalPass{masks, d.count, nullptr, nullptr, values}, bra, ket);
  }
};

// The passes of a block of rows (the whole state, or a rank's block), shared by the views that
// hold one: the whole-state kernels over the block's rows or its sector's, the block sums of each
// part collected by the view (View::add).
template <class View>
struct BlockRows {
  // The families [first, first + count) of a group within the block, each pair once. They run
  // piece by piece, every family of a batch over the same rows of the piece before the next
  // piece: a group whose flip bits lie within a cache line then moves the state once, not once
  // per family.
  void rotate_families(const GroupPiece& v, const PairGroup&, const Generator&, std::uint32_t,
                       const FamilyRotation* rotations, std::uint32_t count, Complex* amps) {
    const Block& at = self().block;
    const PassKernels& k = self().kernels;
    if (at.in_sector) {
      // Each family that keeps the number has half the flip's bits set in its pattern: one walk
      // serves every family of the group.
      const parts::SectorRows in(at.mask() & ~v.flip,
                                 at.walk_ones(0, 0) - std::popcount(v.flip) / 2);
      parts::for_pieces(in.count, 2 * in.count * count, [&](std::uint64_t b, std::uint64_t e) {
        parts::for_tiles(b, e, count, [&](std::uint64_t tb, std::uint64_t te) {
          for (std::uint32_t f = 0; f < count; ++f)
            k.rotate_family_in(amps, rotations[f], in.walk, tb, te);
        });
      });
      return;
    }
    const std::uint64_t rows = std::uint64_t{1} << (at.local - std::popcount(v.flip));
    parts::for_pieces(rows, 2 * rows * count, [&](std::uint64_t b, std::uint64_t e) {
      parts::for_tiles(b, e, count, [&](std::uint64_t tb, std::uint64_t te) {
        for (std::uint32_t f = 0; f < count; ++f) k.rotate_family(amps, rotations[f], tb, te);
      });
    });
  }

  // One side of a family whose partners are in `theirs` (`pattern` the side's, on every qubit).
  void rotate_side(const GroupPiece& v, std::uint64_t pattern, const FamilyRotation& rotation,
                   Complex* amps, const Complex* theirs) {
    const Block& at = self().block;
    const PassKernels& k = self().kernels;
    if (at.in_sector) {
      const parts::SectorRows in(at.mask() & ~v.flip, at.walk_ones(pattern, v.global_flip));
      parts::for_pieces(in.count, 2 * in.count, [&](std::uint64_t b, std::uint64_t e) {
        k.rotate_side_in(amps, theirs, rotation, in.walk, b, e);
      });
      return;
    }
    const std::uint64_t rows = std::uint64_t{1} << (at.local - std::popcount(v.flip));
    parts::for_pieces(rows, 2 * rows, [&](std::uint64_t b, std::uint64_t e) {
      k.rotate_side(amps, theirs, rotation, b, e);
    });
  }

  void rotate_wide(const WidePass& pass, Complex* amps) {
    const PassKernels& k = self().kernels;
    const std::uint64_t pairs = self().block.dimension() / 2;
    parts::for_pieces(pairs, 2 * pairs,
                      [&](std::uint64_t b, std::uint64_t e) { k.rotate_wide(amps, pass, b, e); });
  }

  void rotate_diagonal(const DiagonalPass& pass, Complex* amps) {
    const PassKernels& k = self().kernels;
    const std::uint64_t dimension = self().block.dimension();
    parts::for_pieces(dimension, dimension, [&](std::uint64_t b, std::uint64_t e) {
      k.rotate_diagonal(amps, pass, b, e);
    });
  }

  void family_element(const GroupPiece& v, const PairGroup&, const PairFamily& family,
                      const FamilyWeight& weight, const Complex* bra, const Complex* ket,
                      const Partners& theirs) {
    const Block& at = self().block;
    const PassKernels& k = self().kernels;
    const BlockSpace space = at.space();
    if (at.in_sector) {
      const parts::SectorRows in(at.mask() & ~v.flip, at.walk_ones(family.pattern, v.global_flip));
      self().add(
          4 * in.count, [&](std::uint64_t b) { return in.block(space, v.flip, weight.pattern, b); },
          [&](std::uint64_t b, std::uint64_t e) {
            return theirs.bra != nullptr
                       ? k.family_element_split_in(bra, ket, theirs.bra, theirs.ket, weight,
                                                   in.walk, b, e)
                       : k.family_element_in(bra, ket, weight, in.walk, b, e);
          });
      return;
    }
    const std::uint64_t rows = std::uint64_t{1} << (at.local - std::popcount(v.flip));
    self().add(
        4 * rows, [&](std::uint64_t b) { return space.family(v.flip, weight.pattern, b); },
        [&](std::uint64_t b, std::uint64_t e) {
          return theirs.bra != nullptr
                     ? k.family_element_split(bra, ket, theirs.bra, theirs.ket, weight, b, e)
                     : k.family_element(bra, ket, weight, b, e);
        });
  }

  void wide_element(const WidePass& pass, const Complex* bra, const Complex* ket) {
    const PassKernels& k = self().kernels;
    const BlockSpace space = self().block.space();
    const std::uint64_t top = std::bit_floor(pass.flip);
    self().add(
        2 * self().block.dimension(), [&](std::uint64_t b) { return space.family(top, 0, b); },
        [&](std::uint64_t b, std::uint64_t e) { return k.wide_element(bra, ket, pass, b, e); });
  }

  void diagonal_element(const DiagonalPass& pass, const Complex* bra, const Complex* ket) {
    const PassKernels& k = self().kernels;
    const BlockSpace space = self().block.space();
    self().add(
        2 * self().block.dimension(), [&](std::uint64_t b) { return space.family(0, 0, b); },
        [&](std::uint64_t b, std::uint64_t e) { return k.diagonal_element(bra, ket, pass, b, e); });
  }

 private:
  View& self() { return static_cast<View&>(*this); }
};

template <class View>
void rotate(View& view, const Generator& g, double angle, Complex* amps) {
  Rotation<View> visit{view, angle, amps};
  for_parts(view.block, g, visit);
}

template <class View>
double element(View& view, const Generator& g, const Complex* bra, const Complex* ket) {
  view.begin_sums();
  Element<View> visit{view, bra, ket};
  for_parts(view.block, g, visit);
  return view.total();
}

// Re <a|b> over the piece's rows, in one part.
template <class View>
double inner(View& view, const Complex* a, const Complex* b) {
  const PassKernels& k = view.kernels;
  const BlockSpace space = view.block.space();
  view.begin_sums();
  view.add(
      2 * view.block.dimension(), [&](std::uint64_t block) { return space.family(0, 0, block); },
      [&](std::uint64_t begin, std::uint64_t end) { return k.real_inner(a, b, begin, end); });
  return view.total();
}

// lambda = H psi on the piece's rows (those of `rows`, ascending, when given: the sector's, every
// other row left at zero). H's groups come in increasing flip masks, so those of one partner piece
// (the flip's bits above the piece) are consecutive: one exchange each, each run's rows going on
// from the sums of the runs before.
template <class View>
void apply_hamiltonian(View& view, const Hamiltonian& h, const Complex* psi, Complex* lambda,
                       const std::vector<std::uint64_t>* rows) {
  const Block& at = view.block;
  const PassKernels& k = view.kernels;
  const RowTerms all = h.row_terms();
  const RowTerms here = view.row_terms(h);
  const std::uint64_t dimension = at.dimension();
  if (rows != nullptr) {
    parts::for_pieces(dimension, dimension, [&](std::uint64_t b, std::uint64_t e) {
      std::fill(lambda + b, lambda + e, Complex{0.0, 0.0});
    });
  }
  const std::uint64_t count = rows != nullptr ? rows->size() : dimension;
  bool first = true;
  const auto run = [&](const RowTerms& part, const Complex* in) {
    with_policy_for(count * (h.num_terms() + 1), parts::kPoolApplyWork, [&](auto policy) {
      const std::uint64_t grain = rows != nullptr ? parts::kSectorGrain : kKernelGrain;
      decltype(policy)::for_each(0, count, grain, [&](std::uint64_t b, std::uint64_t e) {
        if (rows != nullptr) {
          (first ? k.apply_rows_at : k.apply_rows_at_more)(part, in, rows->data(), lambda, b, e);
        } else {
          (first ? k.apply_rows : k.apply_rows_more)(part, in, lambda, b, e);
        }
      });
    });
    first = false;
  };
  for (std::uint32_t g0 = 0; g0 < all.groups;) {
    const std::uint64_t partner_bits = all.flips[g0] >> at.local;
    std::uint32_t g1 = g0;
    while (g1 < all.groups && (all.flips[g1] >> at.local) == partner_bits) ++g1;
    const Complex* in = partner_bits != 0 ? view.partner(psi, partner_bits, Partner::Ket) : psi;
    const RowTerms part{here.flips + g0,  here.real_begin + g0, here.imag_begin + g0,
                        here.phase_masks, here.coefficients,    g1 - g0};
    run(part, in);
    g0 = g1;
  }
  if (first && rows == nullptr) {
    // No groups: H psi is zero, as apply_rows writes it.
    const RowTerms none{here.flips,       here.real_begin,   here.imag_begin,
                        here.phase_masks, here.coefficients, 0};
    run(none, psi);
  }
}

// lambda = H psi as apply_hamiltonian makes it; returns Re <psi|lambda> over the same rows.
template <class View>
double energy(View& view, const Hamiltonian& h, const Complex* psi, Complex* lambda,
              const std::vector<std::uint64_t>* rows) {
  apply_hamiltonian(view, h, psi, lambda, rows);
  const PassKernels& k = view.kernels;
  const BlockSpace space = view.block.space();
  const std::uint64_t count = rows != nullptr ? rows->size() : view.block.dimension();
  view.begin_sums();
  if (rows != nullptr) {
    const std::uint64_t* r = rows->data();
    view.add(
        2 * count, [&](std::uint64_t b) { return parts::list_block(*rows, space, b); },
        [&](std::uint64_t b, std::uint64_t e) { return k.real_inner_at(psi, lambda, r, b, e); });
  } else {
    view.add(
        2 * count, [&](std::uint64_t b) { return space.family(0, 0, b); },
        [&](std::uint64_t b, std::uint64_t e) { return k.real_inner(psi, lambda, b, e); });
  }
  return view.total();
}

// The whole state on this process: no flip reaches above it, and each part's blocked sum is added
// to the total on the spot.
struct WholeView : BlockRows<WholeView> {
  WholeView(const PassKernels& k, const Block& b) : kernels(k), block(b) {}

  const PassKernels& kernels;
  Block block;
  double sum = -0.0;

  const Complex* partner(const Complex*, std::uint64_t, Partner) { return nullptr; }
  RowTerms row_terms(const Hamiltonian& h) const { return h.row_terms(); }
  void begin_sums() { sum = -0.0; }
  template <class RangeOf, class Leaf>
  void add(std::uint64_t touched, const RangeOf& range_of, const Leaf& leaf) {
    sum += parts::blocked_sum(block.space(), touched, range_of, leaf);
  }
  void add_nothing() {}
  double total() const { return sum; }
};

}  // namespace zelt::variational::walk
