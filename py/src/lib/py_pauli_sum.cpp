/*
 * Implements the Python class PauliSum, whose instances hold a C++ sum inside the object itself.
 * Instances come from the constructor, which makes an empty sum, or from the static factories h2
 * and lih; both routes end in wrap_sum. Methods check their arguments first, then do the C++ work
 * in a try block, so that a C++ exception becomes a Python one instead of unwinding into the
 * interpreter. The type must be readied before a factory runs, and a capsule lets another
 * extension module read the sum.
 */
#include "lib/py_pauli_sum.hpp"

#include <new>
#include <string_view>
#include <utility>

#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/static_type.hpp"
#include "observable/pauli_text.hpp"

namespace zelt::py {
namespace {

// A new Python object owning `sum`.
PyObject* wrap_sum(PyTypeObject* type, PauliSum sum) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // tp_alloc gives zeroed memory with only the object header set up, so the sum has to be
  // constructed in place before anything uses it.
  new (&reinterpret_cast<PyPauliSum*>(self)->inner) PauliSum(std::move(sum));
  return self;
}

PyObject* pauli_sum_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature kSignature{"PauliSum", nullptr, 0, 0};
  if (!match_tuple(kSignature, args, kwargs, nullptr)) return nullptr;
  return wrap_sum(type, PauliSum{});
}

void pauli_sum_dealloc(PyObject* self) {
  // Counterpart of the placement new in wrap_sum: tp_free releases only the raw memory, so the
  // sum's own storage must be destroyed first.
  reinterpret_cast<PyPauliSum*>(self)->inner.~PauliSum();
  Py_TYPE(self)->tp_free(self);
}

PyObject* add_term(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"coefficient", "ops_str"};
  static constexpr Signature kSignature{"add_term", kNames, 2, 2};
  PyObject* values[2];
  if (!match_fastcall(kSignature, args, nargs, kwnames, values)) return nullptr;
  double coefficient = 0.0;
  std::string_view ops_str;
  if (!convert_double(values[0], "coefficient", coefficient)) return nullptr;
  if (!convert_utf8(values[1], "ops_str", ops_str)) return nullptr;
  try {
    // Parsed in full before the sum is touched, so a failure leaves it as it was.
    std::vector<PauliFactor> factors = parse_pauli_string(ops_str);
    reinterpret_cast<PyPauliSum*>(self)->inner.add_term(std::move(factors), coefficient);
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* make_builtin(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name,
                       PauliSum (*factory)()) {
  const Signature signature{name, nullptr, 0, 0};
  if (!match_fastcall(signature, args, nargs, kwnames, nullptr)) return nullptr;
  try {
    return wrap_sum(&PauliSumType, factory());
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

PyObject* h2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return make_builtin(args, nargs, kwnames, "h2", &h2_hamiltonian);
}

PyObject* lih(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return make_builtin(args, nargs, kwnames, "lih", &lih_hamiltonian);
}

// The flags tell the interpreter the real parameter list behind each cast, so they must change
// together with the function. METH_STATIC makes h2 and lih callable on the class, with a null
// first argument.
PyMethodDef kMethods[] = {
    {"add_term", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&add_term)),
     METH_FASTCALL | METH_KEYWORDS,
     "add_term($self, coefficient, ops_str)\n--\n\n"
     "Adds a term to the Hamiltonian.\nops_str format: \"Z0 X1 Y2\""},
    {"h2", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&h2)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "h2()\n--\n\nFactory for H2 Hamiltonian (convenience)"},
    {"lih", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&lih)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "lih()\n--\n\nFactory for LiH Hamiltonian (convenience)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ZELT_STATIC_TYPE(PauliSumType)

bool ready_pauli_sum_type() {
  return ready_static_type(
      PauliSumType,
      {"PauliSum", sizeof(PyPauliSum), &pauli_sum_dealloc,
       "PauliSum()\n--\n\nWrapper for PauliSum to be exposed to Python", kMethods, &pauli_sum_new});
}

namespace {

// Returns a borrowed pointer into the object, usable only while the object lives and is not
// modified. The exact type test loses no subclasses, because the type is final.
const PauliSum* pauli_sum_of(PyObject* object) {
  if (Py_TYPE(object) != &PauliSumType) return nullptr;
  return &reinterpret_cast<const PyPauliSum*>(object)->inner;
}

}  // namespace

bool register_pauli_sum_api() {
  PyObject* module = PyImport_AddModule(kPauliSumApiModule);  // borrowed; sys.modules owns it
  if (module == nullptr) return false;
  // The capsule stores just this address and has no destructor, so the table needs static storage.
  static PauliSumApi api{&pauli_sum_of};
  PyObject* capsule = PyCapsule_New(&api, kPauliSumCapsule, nullptr);
  if (capsule == nullptr) return false;
  if (PyModule_AddObject(module, "pauli_sum_of", capsule) != 0) {  // steals only on success
    Py_DECREF(capsule);
    return false;
  }
  return true;
}

}  // namespace zelt::py
