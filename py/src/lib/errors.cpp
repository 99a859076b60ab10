#include "lib/errors.hpp"

#include <unistd.h>

#include <exception>
#include <new>
#include <string>

#include "lib/pyref.hpp"
#include "util/write_all.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt::py {
namespace {

PyObject* g_internal_error = nullptr;

// Best effort: the report must not fail the call that is already failing, so a write error is
// dropped.
void write_to_stderr(const std::string& text) { (void)write_all(STDERR_FILENO, text); }

void raise_internal(const InternalError& error) {
  const std::source_location& where = error.where();
  write_to_stderr("zelt: internal error at " + std::string(where.file_name()) + ":" +
                  std::to_string(where.line()) + ":" + std::to_string(where.column()) + " in " +
                  where.function_name() + ": " + error.message() + "\n");
  PyErr_SetString(internal_error_type(), error.message().c_str());
}

// The type is not an attribute of the module, so pickle cannot find it by name, and process pools
// pickle the errors of their workers. An instance therefore reduces to rebuild(*args), a function
// of a module of its own, "zelt._internal_error", that module initialisation puts into sys.modules:
// unpickling imports it by that name, which imports zelt first and so finds it registered.
PyObject* rebuild(PyObject* /*module*/, PyObject* args) {
  return PyObject_Call(g_internal_error, args, nullptr);
}

PyMethodDef kRebuildFunctions[] = {
    {"rebuild", rebuild, METH_VARARGS,
     "rebuild(*args)\n--\n\nThe internal error with these arguments (the pickle reconstructor)."},
    {nullptr, nullptr, 0, nullptr},
};

// (rebuild, args) as BaseException.__reduce__ gives (type, args), with the instance's __dict__
// as third item when it has one.
PyObject* reduce_internal_error(PyObject* self, PyObject* /*unused*/) {
  PyRef module(PyImport_ImportModule("zelt._internal_error"));
  if (!module) return nullptr;
  PyRef function(PyObject_GetAttrString(module.get(), "rebuild"));
  PyRef args(PyObject_GetAttrString(self, "args"));
  PyRef dict(PyObject_GetAttrString(self, "__dict__"));
  if (!function || !args || !dict) return nullptr;
  if (PyDict_Check(dict.get()) && PyDict_GET_SIZE(dict.get()) == 0) {
    return PyTuple_Pack(2, function.get(), args.get());
  }
  return PyTuple_Pack(3, function.get(), args.get(), dict.get());
}

PyMethodDef kReduceMethod = {"__reduce__", reduce_internal_error, METH_NOARGS, nullptr};

// The module also holds the type, for the other extension modules (adopt_internal_error_type).
bool register_rebuild_module(PyObject* type) {
  PyObject* module = PyImport_AddModule("zelt._internal_error");  // borrowed; sys.modules owns it
  return module != nullptr && PyModule_AddFunctions(module, kRebuildFunctions) == 0 &&
         PyObject_SetAttrString(module, "InternalError", type) == 0;
}

}  // namespace

PyObject* internal_error_type() { return g_internal_error; }

bool init_internal_error_type() {
  if (g_internal_error != nullptr) return true;
  PyObject* type = PyErr_NewExceptionWithDoc(
      "zelt.InternalError",
      "A violated invariant inside zelt (an index out of range, an invalid state size, a failed "
      "write to standard output). Derives from BaseException.",
      PyExc_BaseException, nullptr);
  if (type == nullptr) return false;
  PyRef reduce(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type), &kReduceMethod));
  if (!reduce || PyObject_SetAttrString(type, "__reduce__", reduce.get()) != 0 ||
      !register_rebuild_module(type)) {
    Py_DECREF(type);
    return false;
  }
  g_internal_error = type;
  return true;
}

bool adopt_internal_error_type() {
  if (g_internal_error != nullptr) return true;
  // Importing zelt registers zelt._internal_error, which holds the type.
  PyRef zelt(PyImport_ImportModule("zelt"));
  if (!zelt) return false;
  PyRef holder(PyImport_ImportModule("zelt._internal_error"));
  if (!holder) return false;
  // Kept for the process's life, as the zelt module keeps its own reference.
  g_internal_error = PyObject_GetAttrString(holder.get(), "InternalError");
  return g_internal_error != nullptr;
}

void set_python_error_from_current_exception() {
  try {
    throw;
  } catch (const PythonErrorAlreadySet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error flag without exception");
  } catch (const InternalError& error) {
    raise_internal(error);
  } catch (const InvalidInput& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const OutOfMemory& error) {
    PyErr_SetString(PyExc_MemoryError, error.what());
  } catch (const std::bad_alloc&) {
    // A C++ allocation other than a state vector's, whose size is not known here.
    PyErr_SetString(PyExc_MemoryError, "out of memory");
  } catch (const std::exception& error) {
    raise_internal(InternalError(error.what()));
  } catch (...) {
    raise_internal(InternalError("unknown C++ exception"));
  }
}

}  // namespace zelt::py
