#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "zelt/core/observable/pauli_sum.hpp"

namespace zelt::py {

// The Python object behind class PauliSum: it alone owns `inner`.
struct PyPauliSum {
  PyObject_HEAD PauliSum inner;
};

extern PyTypeObject PauliSumType;

// Readies the type object (first use only).
bool ready_pauli_sum_type();

}  // namespace zelt::py
