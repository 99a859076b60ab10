#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "zelt/core/observable/pauli_sum.hpp"

namespace zelt::py {

// The Python object behind class PauliSum: it alone owns `inner`.
struct PyPauliSum {
  PyObject_HEAD PauliSum inner;
};

// How another extension module of the distribution reads a zelt.PauliSum: the zelt module puts a
// capsule holding this table in its private module zelt._pauli_sum_api (never an attribute of
// zelt, whose surface is fixed); pauli_sum_of returns the sum an object holds, or null when the
// object is not exactly a zelt.PauliSum. The sum is a type of the core built from the same sources
// in the same build, so both modules agree on it; the object's own layout stays zelt's.
struct PauliSumApi {
  const PauliSum* (*pauli_sum_of)(PyObject* object);
};
inline constexpr const char* kPauliSumApiModule = "zelt._pauli_sum_api";
inline constexpr const char* kPauliSumCapsule = "zelt._pauli_sum_api.pauli_sum_of";

}  // namespace zelt::py
