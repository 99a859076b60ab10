#include "zelt/py/lib/errors.hpp"

#include <unistd.h>

#include <exception>
#include <new>
#include <string>

#include "zelt/py/lib/pauli_parser.hpp"
#include "zelt/core/util/error.hpp"
#include "zelt/core/util/write_all.hpp"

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

}  // namespace

PyObject* internal_error_type() { return g_internal_error; }

bool init_internal_error_type() {
  if (g_internal_error != nullptr) return true;
  g_internal_error = PyErr_NewExceptionWithDoc(
      "zelt.InternalError",
      "A violated invariant inside zelt (an index out of range, an invalid state size, a failed "
      "write to standard output). Derives from BaseException.",
      PyExc_BaseException, nullptr);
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
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    raise_internal(InternalError(error.what()));
  } catch (...) {
    raise_internal(InternalError("unknown C++ exception"));
  }
}

}  // namespace zelt::py
