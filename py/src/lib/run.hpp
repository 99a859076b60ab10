#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "zelt/core/observable/pauli_sum.hpp"

namespace zelt::py {

// QuantumBrask.run after its arguments are converted: runs the search and returns the result
// dictionary (a new reference). C++ failures propagate as exceptions; a failed dictionary insert
// throws PythonErrorAlreadySet.
PyObject* run(std::uint64_t num_qubits, const PauliSum& hamiltonian, std::uint64_t max_iters,
              std::optional<std::uint64_t> hf_state_idx, double target_energy);

}  // namespace zelt::py
