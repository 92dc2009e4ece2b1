// write(path) and the class method load(path), shared by the four classes.
// Both keep the interpreter lock: file I/O runs under it, so reads and writes
// started from Python in one process run one after another.
#pragma once

#include <string>

#include "classes.hpp"

namespace quibre::py {

template <class Record, void (*Write)(const Record&, const std::string&)>
PyObject* write_method(ClassId id, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature<1> sig{class_name(id), "write", {"path"}};
    return method<Record>(self, Borrow::Shared, sig, args, nargs, kwnames, [](Record& r, auto& a) {
        std::string path = to_path(a[0], "path");
        Write(r, path);
        return none();
    });
}

template <class Record, Record (*Read)(const std::string&)>
PyObject* load_method(ClassId id, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&] {
        const Signature<1> sig{class_name(id), "load", {"path"}};
        auto a = bind(sig, args, nargs, kwnames);
        std::string path = to_path(a[0], "path");
        Record record = Read(path);
        class_object_for_load(id);
        return new_instance(id, std::move(record));
    });
}

}  // namespace quibre::py

// Defines prefix_write and prefix_load for one class, over its file routines.
#define QUIBRE_PERSISTENCE_FUNCTIONS(prefix, Record, id, wfn, rfn)                                            \
    PyObject* prefix##_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {   \
        return ::quibre::py::write_method<Record, wfn>(id, self, args, nargs, kwnames);                      \
    }                                                                                                        \
    PyObject* prefix##_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {         \
        return ::quibre::py::load_method<Record, rfn>(id, args, nargs, kwnames);                             \
    }
