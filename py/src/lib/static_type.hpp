#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zelt::py {

// What differs between the module's classes. Every class is a static type with a dotless name
// (its module reads "builtins"), final (no BASETYPE flag), with no dict and no weak-reference
// slots, and its signature and docstring in tp_doc.
struct StaticTypeSpec {
  const char* name;
  Py_ssize_t basicsize;
  destructor dealloc;
  const char* doc;
  PyMethodDef* methods;
  newfunc new_object;
};

// Fills in and readies `type` (first use only).
inline bool ready_static_type(PyTypeObject& type, const StaticTypeSpec& spec) {
  if (type.tp_flags & Py_TPFLAGS_READY) return true;
  type.tp_name = spec.name;
  type.tp_basicsize = spec.basicsize;
  type.tp_itemsize = 0;
  type.tp_dealloc = spec.dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc = spec.doc;
  type.tp_methods = spec.methods;
  type.tp_new = spec.new_object;
  return PyType_Ready(&type) == 0;
}

}  // namespace zelt::py

// A static type object with only its header spelled out; ready_static_type fills in the slots.
#define ZELT_STATIC_TYPE(variable)                                       \
  _Pragma("GCC diagnostic push")                                         \
      _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"") \
          PyTypeObject variable = {PyVarObject_HEAD_INIT(nullptr, 0)};   \
  _Pragma("GCC diagnostic pop")
