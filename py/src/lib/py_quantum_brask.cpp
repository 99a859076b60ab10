/*
 * Exposes a Python object that remembers a qubit count and starts searches with it. The
 * constructor stores the count; the run method checks and converts its arguments in parameter
 * order, then passes them with the stored count to the C++ run function. C++ exceptions are turned
 * into Python ones before control returns to the interpreter.
 */
#include "lib/py_quantum_brask.hpp"

#include <optional>

#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/py_pauli_sum.hpp"
#include "lib/run.hpp"
#include "lib/static_type.hpp"

namespace zelt::py {
namespace {

PyObject* quantum_brask_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"num_qubits"};
  static constexpr Signature kSignature{"QuantumBrask", kNames, 1, 1};
  PyObject* values[1];
  if (!match_tuple(kSignature, args, kwargs, values)) return nullptr;
  std::uint64_t num_qubits = 0;
  // Converted before the object is allocated, so a bad argument leaves nothing to release.
  if (!convert_uint64(values[0], "num_qubits", num_qubits)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<PyQuantumBrask*>(self)->num_qubits = num_qubits;
  return self;
}

// No destructor call is needed while the object holds just a plain integer; a member that owns
// resources would need one here, as in pauli_sum_dealloc.
void quantum_brask_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"hamiltonian", "target_energy", "max_iters",
                                           "hf_state_idx"};
  static constexpr Signature kSignature{"run", kNames, 4, 3};
  PyObject* values[4];
  if (!match_fastcall(kSignature, args, nargs, kwnames, values)) return nullptr;

  // The exact type is required because the cast below reads inner straight from the object's
  // memory. Testing it before the other conversions also keeps errors in parameter order.
  if (Py_TYPE(values[0]) != &PauliSumType) {
    raise_cannot_convert(values[0], "hamiltonian", "PauliSum");
    return nullptr;
  }
  double target_energy = 0.0;
  if (!convert_double(values[1], "target_energy", target_energy)) return nullptr;
  std::uint64_t max_iters = 0;
  if (!convert_uint64(values[2], "max_iters", max_iters)) return nullptr;
  std::optional<std::uint64_t> hf_state_idx;
  // An omitted argument (null slot) and an explicit None both leave the optional empty. Zero does
  // not: it is passed on as a real index.
  if (values[3] != nullptr && values[3] != Py_None) {
    std::uint64_t index = 0;
    if (!convert_uint64(values[3], "hf_state_idx", index)) return nullptr;
    hf_state_idx = index;
  }

  // The caller's sum is read in place; the interpreter lock is held for the whole search, so
  // nothing can change or free it meanwhile.
  const PauliSum& hamiltonian = reinterpret_cast<PyPauliSum*>(values[0])->inner;
  try {
    // The qualified name selects the C++ function; a plain run would find the method wrapper in
    // this unnamed namespace. The argument order also differs from Python's, with target_energy
    // last.
    return zelt::py::run(reinterpret_cast<PyQuantumBrask*>(self)->num_qubits, hamiltonian,
                         max_iters, hf_state_idx, target_energy);
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// The text before "--" is what Python shows as the call signature, so it has to be kept in step
// with kNames and the required count in run.
PyMethodDef kMethods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&run)),
     METH_FASTCALL | METH_KEYWORDS,
     "run($self, hamiltonian, target_energy, max_iters, hf_state_idx=None)\n--\n\n"
     "Runs a simulation with a custom Hamiltonian.\n"
     "hf_state_idx: Optional index for Hartree-Fock initialization (e.g., 12 for |1100>)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ZELT_STATIC_TYPE(QuantumBraskType)

bool ready_quantum_brask_type() {
  // The signature only; the class docstring itself is empty.
  return ready_static_type(QuantumBraskType,
                           {"QuantumBrask", sizeof(PyQuantumBrask), &quantum_brask_dealloc,
                            "QuantumBrask(num_qubits)\n--\n\n", kMethods, &quantum_brask_new});
}

}  // namespace zelt::py
