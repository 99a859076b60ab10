#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>

// Argument matching and conversion for every Python entry point. Each function returns false with
// a Python exception set on failure; the first failing argument, in parameter order, decides.
namespace zelt::py {

struct Signature {
  const char* function;      // name used in messages, e.g. "add_term"
  const char* const* names;  // parameter names in order
  Py_ssize_t count;          // number of parameters
  Py_ssize_t required;       // the first `required` parameters have no default
};

// Matches a vectorcall-style argument list (positional args, then values named by kwnames) to the
// parameters; out[k] receives a borrowed reference or nullptr for an omitted optional parameter.
bool match_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out);

// The same for a tuple and a dict (constructors).
bool match_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// float, int, bool or any object with __float__ or __index__ to a 64-bit float.
bool convert_double(PyObject* value, const char* name, double& out);

// int or any object with __index__ to an unsigned 64-bit integer; negative values raise
// OverflowError unchanged.
bool convert_uint64(PyObject* value, const char* name, std::uint64_t& out);

// A str, as UTF-8 text owned by the str object.
bool convert_utf8(PyObject* value, const char* name, std::string_view& out);

// Raises TypeError "argument '{name}': '{type}' object cannot be converted to '{target}'".
bool raise_cannot_convert(PyObject* value, const char* name, const char* target);

}  // namespace zelt::py
