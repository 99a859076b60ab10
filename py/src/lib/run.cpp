#include "zelt/py/lib/run.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "zelt/neural/brain/neural_brask_brain.hpp"
#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/py/lib/errors.hpp"
#include "zelt/py/lib/pyref.hpp"
#include "zelt/compiler/qasm/to_open_qasm.hpp"
#include "zelt/core/simulator/driver.hpp"
#include "zelt/core/state/amplitude_block.hpp"
#include "zelt/core/state/brask_state.hpp"

namespace zelt::py {
namespace {

// Whole milliseconds of a span, truncated: s * 1000 + ns / 1000000 in unsigned 64-bit arithmetic.
std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed) {
  const auto total_ns =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  const std::uint64_t seconds = total_ns / 1000000000u;
  const std::uint64_t nanos = total_ns % 1000000000u;
  return seconds * 1000u + nanos / 1000000u;
}

void set_item(PyObject* dict, const char* key, PyRef value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) != 0) throw PythonErrorAlreadySet{};
}

}  // namespace

PyObject* run_search(std::uint64_t num_qubits, const PauliSum& hamiltonian, std::uint64_t max_iters,
                     std::optional<std::uint64_t> hf_state_idx, double target_energy) {
  if (num_qubits <= kMaxQubits && num_qubits >= 26) {
    // The start state and one evaluation copy are alive together for the whole search.
    const std::uint64_t state_bytes = std::uint64_t{16} << num_qubits;
    ensure_memory_for(2 * state_bytes, "a search on " + std::to_string(num_qubits) +
                                           " qubits (the start state and one evaluation copy)");
  }
  BraskState start(num_qubits);
  BraskGraph circuit{{}, num_qubits};
  if (hf_state_idx) {
    start.set_computational_basis(*hf_state_idx);
  } else {
    for (std::uint64_t q = 0; q < num_qubits; ++q) circuit.add_gate(GateType::H(), {q});
  }
  NeuralBraskBrain strategy(0.0001, target_energy);

  const auto started = std::chrono::steady_clock::now();
  auto [final_circuit, final_energy] =
      run_brask_loop(std::move(start), hamiltonian, strategy, std::move(circuit), max_iters);
  const std::uint64_t elapsed_ms = whole_milliseconds(std::chrono::steady_clock::now() - started);

  const std::string qasm = to_open_qasm(final_circuit);

  PyRef result(PyDict_New());
  if (!result) throw PythonErrorAlreadySet{};
  set_item(result.get(), "final_energy", PyRef(PyFloat_FromDouble(final_energy)));
  set_item(result.get(), "gate_count",
           PyRef(PyLong_FromUnsignedLongLong(final_circuit.operations.size())));
  set_item(result.get(), "execution_time_ms", PyRef(PyLong_FromUnsignedLongLong(elapsed_ms)));
  set_item(result.get(), "converged", PyRef(PyBool_FromLong(target_energy >= final_energy)));
  set_item(result.get(), "qasm",
           PyRef(PyUnicode_FromStringAndSize(qasm.data(), static_cast<Py_ssize_t>(qasm.size()))));
  return result.release();
}

}  // namespace zelt::py
