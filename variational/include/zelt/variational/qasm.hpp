#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zelt/variational/ansatz.hpp"

namespace zelt::variational {

// The ansatz for theta as an OpenQASM 3 program over "stdgates.inc": x gates that prepare the
// start state, then each gate as its standard decomposition. A gate's strings commute, so
// exp(-i a G) = prod_j exp(-i a c_j P_j), each factor written as a basis change to Z (h for X,
// sdg then h for Y), a cx ladder that gathers the parity on the highest qubit, rz(2 a c_j) there,
// and the ladder and basis change undone. An identity string contributes only a global phase and
// is left out, so the program's state equals the ansatz's up to that phase.
std::string ansatz_qasm(const Ansatz& ansatz, std::span<const double> theta);

// The cx gates of ansatz_qasm's program: 2 (w - 1) per string of weight w.
std::uint64_t ansatz_cnot_count(const Ansatz& ansatz);

}  // namespace zelt::variational
