#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace zelt::py {

// The Python object behind class QuantumBrask: a qubit count, nothing else.
struct PyQuantumBrask {
  PyObject_HEAD std::uint64_t num_qubits;
};

extern PyTypeObject QuantumBraskType;

// Readies the type object (first use only).
bool ready_quantum_brask_type();

}  // namespace zelt::py
