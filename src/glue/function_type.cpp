// The type `quorvel._glue.cppfunction` (see function.hpp).  Only the module
// quorvel._glue readies it; every other module imports it from there.
#include "glue/function.hpp"

#include <structmember.h>

namespace quorvel::glue::detail {

namespace {

// The type's slots and accessors below pass their self through this cast without checking the
// object's type.
FunctionObject *as_fn(PyObject *self) { return reinterpret_cast<FunctionObject *>(self); }

// Visits all ten object fields, including the ones fn_clear keeps, so the cycle collector can see
// cycles that run through any of them.
int fn_traverse(PyObject *self, visitproc visit, void *arg) {
  FunctionObject *fn = as_fn(self);
  Py_VISIT(fn->dict);
  Py_VISIT(fn->name);
  Py_VISIT(fn->qualname);
  Py_VISIT(fn->module);
  Py_VISIT(fn->doc);
  Py_VISIT(fn->params);
  Py_VISIT(fn->defaults);
  Py_VISIT(fn->annotations);
  Py_VISIT(fn->varargs);
  Py_VISIT(fn->varkw);
  return 0;
}

// Drops only the fields that Python code may rebind. The name, qualname, params, varargs and varkw
// stay set, because fn_repr, set_defaults and get_signature read several of them without a null
// check.
int fn_clear(PyObject *self) {
  FunctionObject *fn = as_fn(self);
  Py_CLEAR(fn->dict);
  Py_CLEAR(fn->module);
  Py_CLEAR(fn->doc);
  Py_CLEAR(fn->defaults);
  Py_CLEAR(fn->annotations);
  return 0;
}

void fn_dealloc(PyObject *self) {
  FunctionObject *fn = as_fn(self);
  // Untracks the object first, so the collector never visits it while its fields are being
  // released.
  PyObject_GC_UnTrack(self);
  // Weak references are cleared while every field is still set, so their callbacks see a whole
  // object.
  if (fn->weakrefs) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  Py_CLEAR(fn->name);
  Py_CLEAR(fn->qualname);
  Py_CLEAR(fn->params);
  Py_CLEAR(fn->varargs);
  Py_CLEAR(fn->varkw);
  // The body may hold Python objects (captured by a lambda); the interpreter
  // lock is held here.
  delete fn->body;
  fn->body = nullptr;
  Py_TYPE(self)->tp_free(self);
}

PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject * /*type*/) {
  // Works like a Python function. Lookup through the class (obj null) or on None gives the
  // function itself, and lookup on an instance binds it as a method.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject *fn_repr(PyObject *self) {
  // %U needs a str object here; set_str keeps qualname a str.
  return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self);
}

// Pickled by reference, as a Python function is: its qualified name, found
// again in its module (a method through its class).
PyObject *fn_reduce(PyObject *self, PyObject * /*unused*/) { return Py_NewRef(as_fn(self)->qualname); }

// A null value means deletion, as in `del f.__name__`. It is refused with the same TypeError as a
// value that is not a str.
int set_str(PyObject **slot, PyObject *value, const char *what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_SETREF(*slot, Py_NewRef(value));
  return 0;
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_fn(self)->name); }
int set_name(PyObject *self, PyObject *value, void *) {
  return set_str(&as_fn(self)->name, value, "__name__");
}
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(as_fn(self)->qualname); }
int set_qualname(PyObject *self, PyObject *value, void *) {
  return set_str(&as_fn(self)->qualname, value, "__qualname__");
}

PyObject *get_defaults(PyObject *self, void *) {
  // A null slot means no defaults and reads as None.
  return Py_NewRef(as_fn(self)->defaults ? as_fn(self)->defaults : Py_None);
}
int set_defaults(PyObject *self, PyObject *value, void *) {
  FunctionObject *fn = as_fn(self);
  // Assigning None and deleting both clear the defaults.
  if (value == Py_None) value = nullptr;
  if (value && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  // With 3 params, a 4-tuple is refused. get_signature gives the defaults to the last parameters,
  // so a longer tuple would index before the start of params.
  if (value && PyTuple_GET_SIZE(value) > PyTuple_GET_SIZE(fn->params)) {
    PyErr_SetString(PyExc_ValueError, "__defaults__ has more values than the function has parameters");
    return -1;
  }
  Py_XSETREF(fn->defaults, Py_XNewRef(value));
  return 0;
}

// No keyword-only parameters exist, so this is always None.
PyObject *get_kwdefaults(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *get_annotations(PyObject *self, void *) {
  FunctionObject *fn = as_fn(self);
  // The dict is created on first read and kept, so changes made through the returned dict persist.
  if (!fn->annotations) {
    fn->annotations = PyDict_New();
    if (!fn->annotations) return nullptr;
  }
  return Py_NewRef(fn->annotations);
}
int set_annotations(PyObject *self, PyObject *value, void *) {
  if (value == Py_None) value = nullptr;
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_fn(self)->annotations, Py_XNewRef(value));
  return 0;
}

// The signature `inspect` reports: the named parameters (positional or
// keyword) with their defaults, then *args and **kwargs, each with its
// annotation; a signature set explicitly on the function wins.
PyObject *get_signature(PyObject *self, void *) {
  FunctionObject *fn = as_fn(self);
  if (fn->dict) {
    // The entry is borrowed, so it gets its own reference before being returned. A lookup error is
    // not reported; it simply falls back to the computed signature.
    PyObject *explicit_sig = PyDict_GetItemString(fn->dict, "__signature__");  // borrowed
    if (explicit_sig) return Py_NewRef(explicit_sig);
  }
  try {
    py::module_ inspect = py::module_::import("inspect");
    py::object param_cls = inspect.attr("Parameter");
    py::object empty = param_cls.attr("empty");
    py::dict annotations = fn->annotations ? py::reinterpret_borrow<py::dict>(fn->annotations)
                                           : py::dict();
    // A name absent from the annotations yields Parameter.empty.
    auto annotation_of = [&](const py::handle &name) {
      return annotations.contains(name) ? py::object(annotations[name]) : empty;
    };
    py::list params;
    const Py_ssize_t n = PyTuple_GET_SIZE(fn->params);
    const Py_ssize_t n_defaults = fn->defaults ? PyTuple_GET_SIZE(fn->defaults) : 0;
    for (Py_ssize_t j = 0; j < n; ++j) {
      py::handle name = PyTuple_GET_ITEM(fn->params, j);
      py::dict kw;
      // Defaults go to the trailing parameters. With n=3 and n_defaults=1, j=2 takes defaults[0],
      // and j=0 and j=1 take empty.
      kw["default"] = j >= n - n_defaults
                          ? py::reinterpret_borrow<py::object>(
                                PyTuple_GET_ITEM(fn->defaults, j - (n - n_defaults)))
                          : empty;
      kw["annotation"] = annotation_of(name);
      params.append(param_cls(name, param_cls.attr("POSITIONAL_OR_KEYWORD"), **kw));
    }
    if (fn->varargs) {
      params.append(param_cls(py::handle(fn->varargs), param_cls.attr("VAR_POSITIONAL"),
                              py::arg("annotation") = annotation_of(fn->varargs)));
    }
    if (fn->varkw) {
      params.append(param_cls(py::handle(fn->varkw), param_cls.attr("VAR_KEYWORD"),
                              py::arg("annotation") = annotation_of(fn->varkw)));
    }
    // The key "return" of the annotations gives the return annotation. release() passes the new
    // reference to the caller.
    return inspect
        .attr("Signature")(params, py::arg("return_annotation") = annotation_of(py::str("return")))
        .release()
        .ptr();
  } catch (py::error_already_set &e) {
    // Puts the error back as the Python error indicator, since a getter reports failure by
    // returning null.
    e.restore();
    return nullptr;
  }
}
// The value is stored in the instance dict, which get_signature checks first, so it overrides the
// computed signature.
int set_signature(PyObject *self, PyObject *value, void *) {
  FunctionObject *fn = as_fn(self);
  if (!fn->dict) {
    fn->dict = PyDict_New();
    if (!fn->dict) return -1;
  }
  if (!value) {
    // Deleting a signature that was never set is not an error.
    if (PyDict_DelItemString(fn->dict, "__signature__") < 0) PyErr_Clear();
    return 0;
  }
  return PyDict_SetItemString(fn->dict, "__signature__", value);
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null slot as None and allows any object to be assigned.
PyMemberDef fn_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Zero-initialised; filled in by ready_function_type.
PyTypeObject function_type_object;

}  // namespace

// Repeated calls return the already readied type, because of the READY flag check.
PyTypeObject *ready_function_type() {
  PyTypeObject *t = &function_type_object;
  if (t->tp_flags & Py_TPFLAGS_READY) return t;
  // The static object is zero-filled rather than built with a head initialiser, so it is given its
  // reference count here.
  Py_SET_REFCNT(reinterpret_cast<PyObject *>(t), 1);
  t->tp_name = "quorvel._glue.cppfunction";
  t->tp_doc = "A function or method of quorvel whose body is C++.";
  t->tp_basicsize = sizeof(FunctionObject);
  // METHOD_DESCRIPTOR lets the interpreter call the function with the instance prepended, without
  // first making a bound method.
  t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR;
  t->tp_dealloc = fn_dealloc;
  t->tp_traverse = fn_traverse;
  t->tp_clear = fn_clear;
  // Each instance holds its own vectorcall pointer at this offset, and tp_call forwards ordinary
  // calls to it.
  t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  t->tp_call = PyVectorcall_Call;
  t->tp_descr_get = fn_descr_get;
  t->tp_repr = fn_repr;
  t->tp_getset = fn_getset;
  t->tp_members = fn_members;
  t->tp_methods = fn_methods;
  // PyObject_GenericGetDict in fn_getset finds the dict through this offset.
  t->tp_dictoffset = offsetof(FunctionObject, dict);
  t->tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
  // Throws so that pybind11 callers propagate the Python error.
  if (PyType_Ready(t) < 0) throw py::error_already_set();
  return t;
}

}  // namespace quorvel::glue::detail
