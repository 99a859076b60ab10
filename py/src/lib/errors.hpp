#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zelt::py {

// The translation of the library's C++ errors into Python exceptions, one for both extension
// modules: a static library that each links, so each holds its own copy of the state below.

// The exception type of internal errors: derives from BaseException, not Exception.
PyObject* internal_error_type();

// Creates internal_error_type(); called once from the zelt module's initialisation, which also
// publishes it for the other modules (as InternalError of the module "zelt._internal_error").
bool init_internal_error_type();

// For another extension module (zelt_vqe's engine): imports zelt and takes its type, so that both
// raise the one InternalError. False with a Python exception set when zelt cannot be imported.
bool adopt_internal_error_type();

// Thrown by C++ code that found a Python exception already set (for example a failed dict insert).
struct PythonErrorAlreadySet {};

// Sets the Python exception for the C++ exception being handled. Call it only inside a catch
// block. InternalError writes its report to standard error and raises internal_error_type();
// InvalidInput raises ValueError with its message; OutOfMemory raises MemoryError with its message,
// any other std::bad_alloc MemoryError "out of memory"; any other exception is an internal error
// with its what() (or "unknown C++ exception").
void set_python_error_from_current_exception();

}  // namespace zelt::py
