#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "zelt/core/observable/pauli_sum.hpp"

namespace zelt::py {

// The Python object behind class PauliSum: it alone owns `inner`. The layout is shared with the
// zelt_vqe engine, built from the same sources in the same build, which reads `inner` of objects
// whose type is exactly zelt.PauliSum (the class is final, so no subclass changes the layout).
struct PyPauliSum {
  PyObject_HEAD PauliSum inner;
};

}  // namespace zelt::py
