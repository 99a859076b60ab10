/*
 * Runs the search and copies its result into a new Python dictionary, one entry at a time. A
 * Python call that fails on the way throws, and the owning reference then drops the half-built
 * dictionary, so the caller gets either a full result or an exception.
 */
#include "lib/run.hpp"

#include "lib/errors.hpp"
#include "lib/pyref.hpp"
#include "zelt/search/run_search.hpp"

namespace zelt::py {
namespace {

// PyDict_SetItemString takes a reference of its own, so value still drops its one on return.
void set_item(PyObject* dict, const char* key, PyRef value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) != 0) throw PythonErrorAlreadySet{};
}

}  // namespace

PyObject* run(std::uint64_t num_qubits, const PauliSum& hamiltonian, std::uint64_t max_iters,
              std::optional<std::uint64_t> hf_state_idx, double target_energy) {
  const SearchResult found =
      run_search(num_qubits, hamiltonian, max_iters, hf_state_idx, target_energy);

  PyRef result(PyDict_New());
  if (!result) throw PythonErrorAlreadySet{};
  set_item(result.get(), "final_energy", PyRef(PyFloat_FromDouble(found.final_energy)));
  set_item(result.get(), "gate_count", PyRef(PyLong_FromUnsignedLongLong(found.gate_count)));
  set_item(result.get(), "execution_time_ms",
           PyRef(PyLong_FromUnsignedLongLong(found.execution_time_ms)));
  set_item(result.get(), "converged", PyRef(PyBool_FromLong(found.converged)));
  set_item(result.get(), "qasm",
           PyRef(PyUnicode_FromStringAndSize(found.qasm.data(),
                                             static_cast<Py_ssize_t>(found.qasm.size()))));
  return result.release();
}

}  // namespace zelt::py
