// What the four class files share beyond the call frame.
#pragma once

#include "args.hpp"
#include "frame.hpp"
#include "numpy.hpp"
#include "util.hpp"

namespace quibre::py {

// A fast-call-with-keywords function as a method-table entry.
template <class F>
PyCFunction fastcall(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// IndexError "index {} out of range (index holds {} vectors)".
inline void check_index(std::uint64_t idx, std::uint64_t n_vectors) {
    if (idx >= n_vectors) {
        raise(PyExc_IndexError, format("index {} out of range (index holds {} vectors)", idx, n_vectors));
    }
}

// (scores float32, ids int64), both of shape (nq, k_eff), over the engine's buffers.
inline Ref search_result_tuple(SearchResult&& res) {
    Ref scores = np::result_array(std::move(res.scores), res.nq, res.k_eff);
    Ref ids = np::result_array(std::move(res.ids), res.nq, res.k_eff);
    return tuple2(std::move(scores), std::move(ids));
}

// Members every class has in the same form.

// add(vectors): exclusive borrow; validated rows, the capacity test, one copy,
// then the engine without the interpreter lock. elems_per_vec and elem_size
// give the stored row's element count and width for the capacity test.
template <class Record>
PyObject* add_method(const Signature<1>& sig, std::uint64_t (*elems_per_vec)(const Record&),
                     std::uint64_t elem_size, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    return method<Record>(self, Borrow::Exclusive, sig, args, nargs, kwnames, [&](Record& r, auto& a) {
        np::ArrayBorrow vectors = as_f32_2d(a[0], r.dim);
        check_add_capacity(r.n_vectors, rows_of(vectors), elems_per_vec(r), elem_size);
        std::vector<float> copy = copy_f32(vectors);
        without_gil([&] { r.add(copy); });
        return none();
    });
}

// A whole-index k-search(queries, k): shared borrow; k converted before the
// queries are examined; the queries copied, the engine run without the lock.
template <class Record, SearchResult (Record::*Search)(std::span<const float>, std::uint64_t) const>
PyObject* k_search_method(const Signature<2>& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return method<Record>(self, Borrow::Shared, sig, args, nargs, kwnames, [](Record& r, auto& a) {
        std::uint64_t k = to_u64(a[1], "k");
        np::ArrayBorrow queries = as_f32_2d(a[0], r.dim);
        std::vector<float> copy = copy_f32(queries);
        SearchResult res = without_gil([&] { return (r.*Search)(copy, k); });
        return search_result_tuple(std::move(res));
    });
}

// swap_remove(idx): exclusive borrow, the lock kept (one row copy).
template <class Record>
PyObject* swap_remove_method(const Signature<1>& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return method<Record>(self, Borrow::Exclusive, sig, args, nargs, kwnames, [](Record& r, auto& a) {
        std::uint64_t idx = to_u64(a[0], "idx");
        check_index(idx, r.n_vectors);
        return int_from_u64(r.swap_remove(idx));
    });
}
template <class Record>
PyObject* is_empty_method(PyObject* self, PyObject*) {
    return reader<Record>(self, [](const Record& r) { return from_bool(r.n_vectors == 0); });
}

template <class Record>
PyObject* dim_getter(PyObject* self, void*) {
    return reader<Record>(self, [](const Record& r) { return int_from_u64(r.dim); });
}

inline constexpr const char* kIsEmptyDoc = "is_empty($self)\n--\n\n";

// The PyType_Spec of a class: a heap type with base object, reported
// module builtins, no base-type flag (not subclassable), no instance
// dictionary and no weak references. One per record type.
template <class Record>
PyType_Spec* class_spec(const char* qualified_name, newfunc construct, reprfunc repr, const char* doc,
                        PyMethodDef* methods, PyGetSetDef* getset) {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(construct)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_mp_length, reinterpret_cast<void*>(length_of<Record>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Record>)},
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {qualified_name, static_cast<int>(sizeof(Instance<Record>)), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    return &spec;
}

}  // namespace quibre::py
