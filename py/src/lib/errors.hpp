#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zelt::py {

// The exception type of internal errors: derives from BaseException, not Exception.
PyObject* internal_error_type();

// Creates internal_error_type(); called once from module initialisation.
bool init_internal_error_type();

// Thrown by C++ code that found a Python exception already set (for example a failed dict insert).
struct PythonErrorAlreadySet {};

// Sets the Python exception for the C++ exception being handled. Call it only inside a catch
// block. InternalError writes its report to standard error and raises internal_error_type();
// InvalidInput raises ValueError with its message; OutOfMemory raises MemoryError with its message,
// any other std::bad_alloc MemoryError "out of memory".
void set_python_error_from_current_exception();

}  // namespace zelt::py
