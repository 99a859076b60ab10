/*
 * Builds gate and Pauli operators as dense matrices or as direct index updates, applies them to
 * plain complex vectors, and derives energies, spectra and entropies from the results. A gate goes
 * through small_gate_matrix, which both gate routes share; one route expands it to the full
 * register and multiplies, the other mixes only the amplitudes it couples. Pauli terms likewise
 * have a Kronecker-product route and a factor-by-factor route, and the spectrum comes from the
 * summed term matrices. The functions share no mutable state, so they can be called in any order,
 * but the vectors passed in must match num_qubits because few of them check it.
 */
#include "support/dense_reference.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

namespace zelt::testing {

namespace {

constexpr cplx kI{0.0, 1.0};

// The shift is defined only for num_qubits below 64. Zero qubits give dimension 1, a single
// amplitude.
std::uint64_t dim_of(std::uint64_t num_qubits) { return std::uint64_t{1} << num_qubits; }

DenseMatrix identity(std::uint64_t dim) {
  DenseMatrix m(dim * dim, cplx{0.0, 0.0});
  for (std::uint64_t i = 0; i < dim; ++i) m[i * dim + i] = 1.0;
  return m;
}

// The loops run r, k, col so that the inner one walks a row of b and a row of c in storage order.
// A zero a(r, k) adds nothing to row r, so its whole inner loop is skipped.
DenseMatrix mat_mul(const DenseMatrix& a, const DenseMatrix& b, std::uint64_t dim) {
  DenseMatrix c(dim * dim, cplx{0.0, 0.0});
  for (std::uint64_t r = 0; r < dim; ++r) {
    for (std::uint64_t k = 0; k < dim; ++k) {
      const cplx x = a[r * dim + k];
      if (x == cplx{0.0, 0.0}) continue;
      for (std::uint64_t col = 0; col < dim; ++col) c[r * dim + col] += x * b[k * dim + col];
    }
  }
  return c;
}

// Callers run this before shifting by q: a shift of 64 or more would be undefined, and a smaller
// bad q would address amplitudes beyond the vector.
void require_qubit(std::uint64_t q, std::uint64_t num_qubits) {
  if (q >= num_qubits) {
    throw std::invalid_argument("dense reference: qubit " + std::to_string(q) +
                                " outside a register of " + std::to_string(num_qubits));
  }
}

}  // namespace

DenseVector to_dense(const BraskState& state) {
  DenseVector out;
  out.reserve(state.dimension());
  for (const Complex& a : state.amplitudes()) out.emplace_back(a.re, a.im);
  return out;
}

BraskState from_dense(const DenseVector& psi, std::uint64_t num_qubits) {
  // Checked before the state is built, since the copy loop below writes one amplitude per entry of
  // psi.
  if (psi.size() != dim_of(num_qubits)) {
    throw std::invalid_argument("dense reference: vector length is not 2^num_qubits");
  }
  BraskState state(num_qubits);
  auto amps = state.mutable_amplitudes();
  for (std::size_t i = 0; i < psi.size(); ++i) amps[i] = Complex{psi[i].real(), psi[i].imag()};
  return state;
}

bool is_two_qubit(const GateType& gate) { return qubit_count(gate.kind) == 2; }

// Returns 4 entries for a one-qubit kind and 16 for a two-qubit kind, so callers index with a
// stride of 2 or 4 according to is_two_qubit. The rotations use the half angle: RX at pi has c = 0
// and s = 1, which gives -i times X, not X itself.
DenseMatrix small_gate_matrix(const GateType& gate, double angle) {
  const double r = 1.0 / std::sqrt(2.0);
  const double c = std::cos(angle / 2.0);
  const double s = std::sin(angle / 2.0);
  switch (gate.kind) {
    case GateKind::I:
      return {1.0, 0.0, 0.0, 1.0};
    case GateKind::X:
      return {0.0, 1.0, 1.0, 0.0};
    case GateKind::Y:
      return {0.0, -kI, kI, 0.0};
    case GateKind::Z:
      return {1.0, 0.0, 0.0, -1.0};
    case GateKind::H:
      return {r, r, r, -r};
    case GateKind::S:
      return {1.0, 0.0, 0.0, kI};
    case GateKind::SX:
      // This is the square root of X with no extra phase: squaring it gives (0.5+0.5i)^2 +
      // (0.5-0.5i)^2 = 0 on the diagonal and 2(0.5+0.5i)(0.5-0.5i) = 1 off it.
      return {cplx{0.5, 0.5}, cplx{0.5, -0.5}, cplx{0.5, -0.5}, cplx{0.5, 0.5}};
    case GateKind::T:
      return {1.0, 0.0, 0.0, std::polar(1.0, std::numbers::pi / 4.0)};
    case GateKind::RX:
      return {c, -kI * s, -kI * s, c};
    case GateKind::RY:
      return {c, -s, s, c};
    case GateKind::RZ:
      // The phase is split evenly between both entries, so RZ at pi/2 equals S only up to the
      // global factor exp(-i pi/4). Comparing amplitudes directly shows that difference.
      return {std::polar(1.0, -angle / 2.0), 0.0, 0.0, std::polar(1.0, angle / 2.0)};
    case GateKind::CX: {
      // Control = qubits[0] = low bit b0; target = qubits[1] = b1. |b1 b0>: 01 <-> 11.
      DenseMatrix m = identity(4);
      m[1 * 4 + 1] = 0.0;
      m[3 * 4 + 3] = 0.0;
      m[1 * 4 + 3] = 1.0;
      m[3 * 4 + 1] = 1.0;
      return m;
    }
    case GateKind::CZ: {
      DenseMatrix m = identity(4);
      // Only index 3, where both bits are 1, changes sign, so the order of the two qubits does not
      // matter, unlike CX.
      m[3 * 4 + 3] = -1.0;
      return m;
    }
    case GateKind::SWAP: {
      DenseMatrix m = identity(4);
      // Indices 1 and 2 are the states in which the two bits differ; exchanging them swaps the
      // qubits, while 0 and 3 stay fixed.
      m[1 * 4 + 1] = 0.0;
      m[2 * 4 + 2] = 0.0;
      m[1 * 4 + 2] = 1.0;
      m[2 * 4 + 1] = 1.0;
      return m;
    }
  }
  // The switch has no default, so a kind without a case, or a value cast from outside the enum,
  // ends here.
  throw std::invalid_argument("dense reference: unknown gate kind");
}

DenseMatrix gate_full_matrix(std::uint64_t num_qubits, const GateType& gate,
                             const std::vector<std::uint64_t>& qubits,
                             const std::vector<double>& params) {
  const std::uint64_t dim = dim_of(num_qubits);
  if (gate.kind == GateKind::I) return identity(dim);
  const double angle = params.empty() ? gate.angle : params[0];
  const DenseMatrix g = small_gate_matrix(gate, angle);
  DenseMatrix m(dim * dim, cplx{0.0, 0.0});

  if (!is_two_qubit(gate)) {
    if (qubits.empty()) throw std::invalid_argument("dense reference: no qubit entry");
    const std::uint64_t q = qubits[0];
    require_qubit(q, num_qubits);
    const std::uint64_t bit = std::uint64_t{1} << q;
    // Element (r, c) is g[b(r), b(c)] when r and c agree outside bit q, else 0.
    for (std::uint64_t r = 0; r < dim; ++r) {
      for (std::uint64_t c = 0; c < dim; ++c) {
        // A one-qubit gate cannot change the other bits, so entries whose indices differ elsewhere
        // stay zero. With q = 1, row 0 and column 2 differ only in bit 1 and receive g[0 * 2 + 1].
        if ((r & ~bit) != (c & ~bit)) continue;
        const std::uint64_t br = (r >> q) & 1u, bc = (c >> q) & 1u;
        m[r * dim + c] = g[br * 2 + bc];
      }
    }
    return m;
  }

  if (qubits.size() < 2) throw std::invalid_argument("dense reference: two qubit entries needed");
  const std::uint64_t a = qubits[0], b = qubits[1];
  require_qubit(a, num_qubits);
  require_qubit(b, num_qubits);
  // The range checks come first, so an equal pair outside the register still throws instead of
  // returning the identity.
  if (a == b) return identity(dim);
  const std::uint64_t mask = (std::uint64_t{1} << a) | (std::uint64_t{1} << b);
  for (std::uint64_t r = 0; r < dim; ++r) {
    for (std::uint64_t c = 0; c < dim; ++c) {
      if ((r & ~mask) != (c & ~mask)) continue;
      // The bit of qubits[0] becomes the low local bit whatever the numeric order of a and b. For
      // CX on {3, 1}, column 8 has only the control set, so sc = 1; row 10 has both set, so sr =
      // 3; g[3 * 4 + 1] = 1 sends index 8 to index 10.
      const std::uint64_t sr = ((r >> a) & 1u) | (((r >> b) & 1u) << 1);
      const std::uint64_t sc = ((c >> a) & 1u) | (((c >> b) & 1u) << 1);
      m[r * dim + c] = g[sr * 4 + sc];
    }
  }
  return m;
}

// The dimension is taken from psi, so m must hold psi.size() squared entries; this is not checked.
DenseVector mat_vec(const DenseMatrix& m, const DenseVector& psi) {
  const std::size_t dim = psi.size();
  DenseVector out(dim, cplx{0.0, 0.0});
  for (std::size_t r = 0; r < dim; ++r) {
    cplx acc{0.0, 0.0};
    for (std::size_t c = 0; c < dim; ++c) acc += m[r * dim + c] * psi[c];
    out[r] = acc;
  }
  return out;
}

DenseVector gate_matrix_apply(const DenseVector& psi, std::uint64_t num_qubits,
                              const GateType& gate, const std::vector<std::uint64_t>& qubits,
                              const std::vector<double>& params) {
  return mat_vec(gate_full_matrix(num_qubits, gate, qubits, params), psi);
}

DenseVector gate_local_apply(const DenseVector& psi, std::uint64_t num_qubits, const GateType& gate,
                             const std::vector<std::uint64_t>& qubits,
                             const std::vector<double>& params) {
  if (gate.kind == GateKind::I) return psi;
  const double angle = params.empty() ? gate.angle : params[0];
  const DenseMatrix g = small_gate_matrix(gate, angle);
  // Starting from a copy lets the equal-qubits case return the input unchanged. The loops below
  // read from psi and write to out, so an updated amplitude never feeds another update.
  DenseVector out = psi;
  if (!is_two_qubit(gate)) {
    if (qubits.empty()) throw std::invalid_argument("dense reference: no qubit entry");
    require_qubit(qubits[0], num_qubits);
    const std::uint64_t bit = std::uint64_t{1} << qubits[0];
    for (std::uint64_t i = 0; i < out.size(); ++i) {
      // Visiting only indices with the bit clear handles each pair once. With bit = 2 and four
      // amplitudes, i = 0 pairs with 2 and i = 1 pairs with 3.
      if (i & bit) continue;
      const cplx a0 = psi[i], a1 = psi[i | bit];
      out[i] = g[0] * a0 + g[1] * a1;
      out[i | bit] = g[2] * a0 + g[3] * a1;
    }
    return out;
  }
  if (qubits.size() < 2) throw std::invalid_argument("dense reference: two qubit entries needed");
  const std::uint64_t a = qubits[0], b = qubits[1];
  require_qubit(a, num_qubits);
  require_qubit(b, num_qubits);
  if (a == b) return out;
  const std::uint64_t ma = std::uint64_t{1} << a, mb = std::uint64_t{1} << b;
  for (std::uint64_t i = 0; i < out.size(); ++i) {
    // Each group of four is entered through its member with both bits clear; the other three are
    // reached through idx.
    if (i & (ma | mb)) continue;
    const std::uint64_t idx[4] = {i, i | ma, i | mb, i | ma | mb};  // local index b0 + 2 b1
    for (int r = 0; r < 4; ++r) {
      cplx acc{0.0, 0.0};
      for (int k = 0; k < 4; ++k) acc += g[r * 4 + k] * psi[idx[k]];
      out[idx[r]] = acc;
    }
  }
  return out;
}

DenseMatrix kron(const DenseMatrix& a, std::uint64_t dim_a, const DenseMatrix& b,
                 std::uint64_t dim_b) {
  // Row ra of a and row rb of b meet in row ra * dim_b + rb, so b varies fastest and supplies the
  // low bits of the index. With dim_b = 2, ra = 1 and rb = 0 give row 2.
  const std::uint64_t dim = dim_a * dim_b;
  DenseMatrix out(dim * dim, cplx{0.0, 0.0});
  for (std::uint64_t ra = 0; ra < dim_a; ++ra)
    for (std::uint64_t ca = 0; ca < dim_a; ++ca) {
      const cplx x = a[ra * dim_a + ca];
      if (x == cplx{0.0, 0.0}) continue;
      for (std::uint64_t rb = 0; rb < dim_b; ++rb)
        for (std::uint64_t cb = 0; cb < dim_b; ++cb)
          out[(ra * dim_b + rb) * dim + (ca * dim_b + cb)] = x * b[rb * dim_b + cb];
    }
  return out;
}

DenseMatrix pauli_matrix(Pauli p) {
  switch (p) {
    case Pauli::I:
      return {1.0, 0.0, 0.0, 1.0};
    case Pauli::X:
      return {0.0, 1.0, 1.0, 0.0};
    case Pauli::Y:
      return {0.0, -kI, kI, 0.0};
    case Pauli::Z:
      return {1.0, 0.0, 0.0, -1.0};
  }
  throw std::invalid_argument("dense reference: unknown Pauli");
}

DenseMatrix dense_term_matrix(const PauliTerm& term, std::uint64_t num_qubits) {
  std::vector<DenseMatrix> per_qubit(num_qubits, identity(2));
  for (const PauliFactor& f : term.ops) {
    // Bits above the register are always 0. Z there multiplies by +1 and can be skipped, while X
    // or Y would have to reach an index that the vector does not have.
    if (f.qubit >= num_qubits) {
      if (f.op == Pauli::X || f.op == Pauli::Y) {
        throw std::out_of_range("dense reference: X/Y factor outside the register");
      }
      continue;
    }
    // The operator is F_1 F_2 ... F_k in factor order.
    per_qubit[f.qubit] = mat_mul(per_qubit[f.qubit], pauli_matrix(f.op), 2);
  }
  // Qubit 0 is the least significant bit, so it is the rightmost Kronecker factor.
  DenseMatrix m{1.0};
  std::uint64_t dim = 1;
  // The test-then-decrement form ends correctly for an unsigned q and skips the loop for zero
  // qubits, leaving the 1x1 matrix. For two qubits it builds P_1 first and then P_1 (x) P_0.
  for (std::uint64_t q = num_qubits; q-- > 0;) {
    m = kron(m, dim, per_qubit[q], 2);
    dim *= 2;
  }
  return m;
}

DenseVector pauli_term_apply(const PauliTerm& term, const DenseVector& psi,
                             std::uint64_t num_qubits) {
  DenseVector out = psi;
  // F_1 F_2 ... F_k psi: the last factor acts first.
  for (auto it = term.ops.rbegin(); it != term.ops.rend(); ++it) {
    const PauliFactor& f = *it;
    if (f.qubit >= num_qubits) {
      if (f.op == Pauli::X || f.op == Pauli::Y) {
        throw std::out_of_range("dense reference: X/Y factor outside the register");
      }
      continue;
    }
    const DenseMatrix p = pauli_matrix(f.op);
    const std::uint64_t bit = std::uint64_t{1} << f.qubit;
    for (std::uint64_t i = 0; i < out.size(); ++i) {
      if (i & bit) continue;
      // Both amplitudes are read before either is written, because this update works in place on
      // the result of the factors already applied.
      const cplx a0 = out[i], a1 = out[i | bit];
      out[i] = p[0] * a0 + p[1] * a1;
      out[i | bit] = p[2] * a0 + p[3] * a1;
    }
  }
  return out;
}

DenseMatrix dense_pauli_matrix(const PauliSum& sum, std::uint64_t num_qubits) {
  const std::uint64_t dim = dim_of(num_qubits);
  DenseMatrix h(dim * dim, cplx{0.0, 0.0});
  for (const PauliTerm& t : sum.terms) {
    const DenseMatrix p = dense_term_matrix(t, num_qubits);
    for (std::size_t k = 0; k < h.size(); ++k) h[k] += t.coefficient * p[k];
  }
  return h;
}

double dense_energy(const PauliSum& sum, const DenseVector& psi, std::uint64_t num_qubits) {
  double energy = 0.0;
  for (const PauliTerm& t : sum.terms) {
    // At 10 qubits a term matrix has 1024 * 1024 entries of 16 bytes, 16 MiB, and each further
    // qubit would multiply that by four.
    const DenseVector hp = num_qubits <= 10 ? mat_vec(dense_term_matrix(t, num_qubits), psi)
                                            : pauli_term_apply(t, psi, num_qubits);
    cplx acc{0.0, 0.0};
    for (std::size_t i = 0; i < psi.size(); ++i) acc += std::conj(psi[i]) * hp[i];
    energy += t.coefficient * acc.real();
  }
  return energy;
}

// The matrix must be Hermitian, otherwise the embedding is not symmetric and the rotations do not
// apply. A term such as X0 Y0 multiplies out to i Z0 and breaks this.
std::vector<double> eigenvalues(const PauliSum& sum, std::uint64_t num_qubits) {
  const std::uint64_t n = dim_of(num_qubits);
  const DenseMatrix h = dense_pauli_matrix(sum, num_qubits);
  const std::uint64_t m = 2 * n;
  // Real symmetric embedding [[A, -B], [B, A]].
  std::vector<double> a(m * m, 0.0);
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::uint64_t c = 0; c < n; ++c) {
      const double re = h[r * n + c].real(), im = h[r * n + c].imag();
      a[r * m + c] = re;
      a[(r + n) * m + (c + n)] = re;
      a[r * m + (c + n)] = -im;
      a[(r + n) * m + c] = im;
    }
  // Cyclic Jacobi sweeps.
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (std::uint64_t p = 0; p < m; ++p)
      for (std::uint64_t q = p + 1; q < m; ++q) off += a[p * m + q] * a[p * m + q];
    // The sum of squares above the diagonal measures how far the matrix is from diagonal. If it
    // never gets this small, the diagonal after 100 sweeps is used as it stands.
    if (off < 1e-30) break;
    for (std::uint64_t p = 0; p < m; ++p)
      for (std::uint64_t q = p + 1; q < m; ++q) {
        const double apq = a[p * m + q];
        // A zero pivot needs no rotation and would divide by zero in theta.
        if (std::abs(apq) < 1e-300) continue;
        // t is the root of t^2 + 2 theta t - 1 = 0 with the smaller magnitude, at most 1, which
        // keeps the rotation small. For equal diagonal entries theta = 0 and t = 1, a 45-degree
        // turn: the block [[0, 1], [1, 0]] becomes diag(-1, 1).
        const double theta = (a[q * m + q] - a[p * m + p]) / (2.0 * apq);
        const double t =
            (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::uint64_t k = 0; k < m; ++k) {  // columns p, q
          const double akp = a[k * m + p], akq = a[k * m + q];
          a[k * m + p] = c * akp - s * akq;
          a[k * m + q] = s * akp + c * akq;
        }
        // Must follow the column pass and use its results; the two together form J^T A J, which
        // keeps the eigenvalues and clears entry (p, q).
        for (std::uint64_t k = 0; k < m; ++k) {  // rows p, q
          const double apk = a[p * m + k], aqk = a[q * m + k];
          a[p * m + k] = c * apk - s * aqk;
          a[q * m + k] = s * apk + c * aqk;
        }
      }
  }
  std::vector<double> diag(m);
  for (std::uint64_t k = 0; k < m; ++k) diag[k] = a[k * m + k];
  // Sorting brings the two copies of each eigenvalue together, so taking every second entry is
  // correct for repeated eigenvalues too. X on one qubit gives -1, -1, 1, 1 and returns -1, 1.
  std::sort(diag.begin(), diag.end());
  // Each eigenvalue of H appears twice in the embedding.
  std::vector<double> out;
  out.reserve(n);
  for (std::uint64_t k = 0; k < m; k += 2) out.push_back(diag[k]);
  return out;
}

double ground_energy(const PauliSum& sum, std::uint64_t num_qubits) {
  // The list is ascending and has at least one entry, even for zero qubits, so front() is valid
  // and is the minimum.
  return eigenvalues(sum, num_qubits).front();
}

DenseVector random_state(std::uint64_t num_qubits, std::uint64_t seed) {
  // splitmix64: a fixed, library-independent sequence.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  auto next = [&x]() {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly, so z >> 11 scaled by 2^-53 lies in [0, 1) without
    // rounding up to 1.
    return static_cast<double>(z >> 11) * 0x1.0p-53 * 2.0 - 1.0;  // in [-1, 1)
  };
  const std::uint64_t dim = dim_of(num_qubits);
  DenseVector psi(dim);
  double norm2 = 0.0;
  for (auto& a : psi) {
    // Braces fix the evaluation order from left to right, so the real part takes the first draw.
    // With parentheses the order would be unspecified and the same seed could give different
    // states.
    a = cplx{next(), next()};
    norm2 += std::norm(a);
  }
  const double scale = 1.0 / std::sqrt(norm2);
  for (auto& a : psi) a *= scale;
  return psi;
}

double dense_entropy(const DenseVector& psi) {
  double h = 0.0;
  for (const cplx& a : psi) {
    const double p = std::norm(a);
    // The threshold also keeps p = 0 away from log2, where 0 times minus infinity would make the
    // sum NaN. Four amplitudes of 0.5 have p = 0.25 and add 0.5 each, 2 bits in total.
    if (p > 1e-12) h -= p * std::log2(p);
  }
  return h;
}

double max_abs_diff(const DenseVector& a, const DenseVector& b) {
  if (a.size() != b.size()) throw std::invalid_argument("dense reference: length mismatch");
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

bool bit_equal(const BraskState& a, const BraskState& b) {
  // Sizes are compared first because memcmp reads x.size() elements from both sides.
  if (a.num_qubits() != b.num_qubits() || a.dimension() != b.dimension()) return false;
  const auto x = a.amplitudes();
  const auto y = b.amplitudes();
  // Comparing bytes is stricter than ==: 0.0 and -0.0 differ here, while NaNs with identical bits
  // match.
  return std::memcmp(x.data(), y.data(), x.size() * sizeof(Complex)) == 0;
}

}  // namespace zelt::testing
