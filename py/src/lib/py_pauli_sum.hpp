#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "lib/pauli_sum_object.hpp"

namespace zelt::py {

extern PyTypeObject PauliSumType;

// Readies the type object (first use only).
bool ready_pauli_sum_type();

// Registers zelt._pauli_sum_api with the capsule of pauli_sum_object.hpp (module initialisation).
bool register_pauli_sum_api();

}  // namespace zelt::py
