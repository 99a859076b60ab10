/*
 * Binds Python call arguments to parameters and turns them into C++ values. A caller first runs a
 * matcher, which fills out[] with borrowed references, then passes single slots to the converters.
 * A false result means a Python exception is pending, so the caller must return at once. The two
 * matchers differ in where they read arguments from and share the keyword and required-argument
 * checks.
 */
#include "lib/args.hpp"

#include "lib/pyref.hpp"

namespace zelt::py {
namespace {

bool too_many_positional(const Signature& sig, Py_ssize_t given) {
  if (sig.count == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", sig.function, given);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", sig.function,
                 sig.count, sig.count == 1 ? "" : "s", given);
  }
  return false;
}

// Places one keyword argument; false with TypeError for an unknown or repeated name.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.function);
    return false;
  }
  for (Py_ssize_t k = 0; k < sig.count; ++k) {
    if (PyUnicode_CompareWithASCIIString(key, sig.names[k]) == 0) {
      // A filled slot means the parameter already has a value. This holds because both matchers
      // null the slots and place the positional values before the first keyword.
      if (out[k] != nullptr) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                     sig.function, sig.names[k], k + 1);
        return false;
      }
      out[k] = value;
      return true;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function, key);
  return false;
}

// Runs last, once positional and keyword values are in place. With required = 3 and only slots 0
// and 1 filled, the loop stops at k = 2 and reports position 3.
bool check_required(const Signature& sig, PyObject** out) {
  for (Py_ssize_t k = 0; k < sig.required; ++k) {
    if (out[k] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", sig.function,
                   sig.names[k], k + 1);
      return false;
    }
  }
  return true;
}

// Re-raises a pending TypeError as "argument '{name}': {message}"; other exceptions pass.
bool wrap_type_error(const char* name) {
  // Only a TypeError gets the argument name; the OverflowError for a negative integer, for
  // instance, stays pending untouched. The result is false on every path, so converters can return
  // it directly.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
#if PY_VERSION_HEX >= 0x030C0000
  PyRef error(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Before normalisation the value may be a bare message or null, and PyObject_Str below needs the
  // exception instance.
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyRef error(value);
#endif
  PyRef message(error ? PyObject_Str(error.get()) : nullptr);
  if (!message) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, message.get());
  return false;
}

}  // namespace

bool match_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
  // Strips the flag bit that the vectorcall protocol may set in the count; left in, it would upset
  // the limit check and the args[nargs + k] lookup.
  nargs = PyVectorcall_NARGS(nargs);
  for (Py_ssize_t k = 0; k < sig.count; ++k) out[k] = nullptr;
  if (nargs > sig.count) return too_many_positional(sig, nargs);
  for (Py_ssize_t k = 0; k < nargs; ++k) out[k] = args[k];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values follow the positional ones: with nargs = 2 and kwnames = ("max_iters",),
      // the value is args[2], whichever slot the name selects.
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_required(sig, out);
}

bool match_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (Py_ssize_t k = 0; k < sig.count; ++k) out[k] = nullptr;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > sig.count) return too_many_positional(sig, nargs);
  for (Py_ssize_t k = 0; k < nargs; ++k) out[k] = PyTuple_GET_ITEM(args, k);
  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, out)) return false;
    }
  }
  return check_required(sig, out);
}

bool convert_double(PyObject* value, const char* name, double& out) {
  const double converted = PyFloat_AsDouble(value);
  // -1.0 is both a legal result and the failure mark, so only a pending exception tells them
  // apart.
  if (converted == -1.0 && PyErr_Occurred()) return wrap_type_error(name);
  out = converted;
  return true;
}

bool convert_uint64(PyObject* value, const char* name, std::uint64_t& out) {
  PyRef index(PyNumber_Index(value));
  if (!index) return wrap_type_error(name);
  const unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return wrap_type_error(name);
  }
  out = converted;
  return true;
}

bool convert_utf8(PyObject* value, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(value)) return raise_cannot_convert(value, name, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  // A str with lone surrogates has no UTF-8 form; its UnicodeEncodeError is not a TypeError and
  // passes through unchanged.
  if (data == nullptr) return wrap_type_error(name);
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool raise_cannot_convert(PyObject* value, const char* name, const char* target) {
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name,
               Py_TYPE(value)->tp_name, target);
  return false;
}

}  // namespace zelt::py
