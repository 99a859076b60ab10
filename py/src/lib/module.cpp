#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "lib/errors.hpp"
#include "lib/py_pauli_sum.hpp"
#include "lib/py_quantum_brask.hpp"
#include "lib/pyref.hpp"

namespace zelt::py {
namespace {

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "zelt",
    "Python module for Talvenor",
    0,  // no per-module state
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module object made by the first initialisation in this process.
PyObject* g_module = nullptr;

// Adds `type` as attribute `name` and appends the name to __all__.
bool add_class(PyObject* module, PyObject* all, const char* name, PyTypeObject* type) {
  PyRef label(PyUnicode_FromString(name));
  if (!label || PyList_Append(all, label.get()) != 0) return false;
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) != 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

PyObject* init_module() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "zelt cannot be imported in a sub-interpreter");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyRef module(PyModule_Create(&kModule));
  if (!module) return nullptr;
  PyRef all(PyList_New(0));
  if (!all || PyModule_AddObject(module.get(), "__all__", all.get()) != 0) return nullptr;
  PyObject* all_list = all.release();  // now owned by the module
  if (!init_internal_error_type()) return nullptr;
  if (!ready_quantum_brask_type() ||
      !add_class(module.get(), all_list, "QuantumBrask", &QuantumBraskType)) {
    return nullptr;
  }
  if (!ready_pauli_sum_type() || !add_class(module.get(), all_list, "PauliSum", &PauliSumType) ||
      !register_pauli_sum_api()) {
    return nullptr;
  }
  g_module = module.get();
  Py_INCREF(g_module);  // kept for later initialisations
  return module.release();
}

}  // namespace
}  // namespace zelt::py

PyMODINIT_FUNC PyInit_zelt(void) { return zelt::py::init_module(); }
