#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "lib/pauli_sum_object.hpp"

namespace zelt::py {

extern PyTypeObject PauliSumType;

// Readies the type object (first use only).
bool ready_pauli_sum_type();

}  // namespace zelt::py
