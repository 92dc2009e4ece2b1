// The Rank class: full rank vectors, Spearman and asymmetric k-searches.
#include "args.hpp"
#include "classes.hpp"
#include "persistence.hpp"
#include "rank.hpp"
#include "rank_io.hpp"

namespace quibre::py {

namespace {

using Record = rank::Rank;

// Each signature lists the class, the method and the argument names in positional order; the
// template argument is their number. rank_new reads a[0] as dim, so the names here and the indices
// used in the bodies must change together.
constexpr Signature<1> kNew{"Rank", "__new__", {"dim"}};
constexpr Signature<1> kAdd{"Rank", "add", {"vectors"}};
constexpr Signature<2> kSearch{"Rank", "search", {"queries", "k"}};
constexpr Signature<2> kSearchAsym{"Rank", "search_asymmetric", {"queries", "k"}};
constexpr Signature<1> kSwapRemove{"Rank", "swap_remove", {"idx"}};

PyObject* rank_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        auto a = bind(kNew, args, kwargs);
        std::uint64_t dim = to_u64(a[0], "dim");
        // Both ends are inclusive: 2 and MAX_DIM pass, 1 is refused. With a single coordinate
        // every vector would have the same ranks, and a rank correlation would have no variance to
        // work with.
        if (dim < 2 || dim > MAX_DIM) raise(PyExc_ValueError, format("dim must be in [2, {}]", MAX_DIM));
        return new_instance(ClassId::Rank, Record::create(dim));
    });
}

PyObject* rank_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The lambda gives the stored elements per vector, and the 2 agrees with the two bytes per
    // rank that the size getters use: dim 768 makes 1536 bytes a vector.
    return add_method<Record>(kAdd, [](const Record& r) { return r.dim; }, 2, self, args, nargs, kwnames);
}

PyObject* rank_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The engine function is a template argument, so symmetric and asymmetric search go through
    // one wrapper and differ here in the member pointer and the signature.
    return k_search_method<Record, &Record::search>(kSearch, self, args, nargs, kwnames);
}

PyObject* rank_search_asymmetric(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return k_search_method<Record, &Record::search_asymmetric>(kSearchAsym, self, args, nargs, kwnames);
}

PyObject* rank_swap_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The last vector takes the freed slot, so ids kept from earlier searches can go stale: with
    // five vectors, removing 1 turns vector 4 into vector 1.
    return swap_remove_method<Record>(kSwapRemove, self, args, nargs, kwnames);
}

PyObject* rank_bytes_per_vec(PyObject* self, void*) {
    return reader<Record>(self, [](const Record& r) { return int_from_u64(r.dim * 2); });
}
PyObject* rank_byte_size(PyObject* self, void*) {
    // Counts the ranks held, leaving out spare capacity and the object itself.
    return reader<Record>(self, [](const Record& r) { return int_from_u64(r.ranks.size() * 2); });
}

PyObject* rank_repr(PyObject* self) {
    return reader<Record>(self, [](const Record& r) { return str_from(format("Rank(dim={}, n={})", r.dim, r.n_vectors)); });
}

// Supplies rank_write and rank_load, which the method table names, so it has to stand above that
// table. The writer and reader passed here must agree on one file format.
QUIBRE_PERSISTENCE_FUNCTIONS(rank, Record, ClassId::Rank, rank_io::write_rank, rank_io::read_rank)

PyMethodDef rank_methods[] = {
    {"add", fastcall(rank_add), METH_FASTCALL | METH_KEYWORDS, "add($self, vectors)\n--\n\n"},
    {"search", fastcall(rank_search), METH_FASTCALL | METH_KEYWORDS,
     "search($self, queries, k)\n--\n\nSymmetric rank-cosine search: rank-transforms the query, scores against\n"
     "stored rank vectors via Spearman correlation."},
    {"search_asymmetric", fastcall(rank_search_asymmetric), METH_FASTCALL | METH_KEYWORDS,
     "search_asymmetric($self, queries, k)\n--\n\nAsymmetric rank-cosine search: queries stay as L2-normalised FP32, "
     "stored\ndocuments are integer ranks."},
    {"write", fastcall(rank_write), METH_FASTCALL | METH_KEYWORDS,
     "write($self, path)\n--\n\nSerialise the rank index to a `.qbr` file.\n\n`path` is forwarded to the filesystem "
     "unmodified — no `..` / traversal\nsanitisation — so treat it as trusted input (see the module docstring)."},
    {"load", fastcall(rank_load), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "load($cls, path)\n--\n\nLoad a `Rank` index from a `.qbr` file previously written by [`Rank::write`]\n(legacy "
     "`.znr` files are also accepted).\n\n`path` is forwarded to the filesystem unmodified — no `..` / "
     "traversal\nsanitisation — so treat it as trusted input (see the module docstring)."},
    {"swap_remove", fastcall(rank_swap_remove), METH_FASTCALL | METH_KEYWORDS,
     "swap_remove($self, idx)\n--\n\nRemove the vector at `idx` in O(1) by swapping with the last vector.\n"
     "Order is not preserved. Returns the old index of the moved vector.\nRaises `IndexError` if `idx >= len(self)`."},
    {"is_empty", reinterpret_cast<PyCFunction>(is_empty_method<Record>), METH_NOARGS, kIsEmptyDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the setter slot, which makes these attributes read-only from
// Python; the entry made up of nulls ends the table.
PyGetSetDef rank_getset[] = {
    {"dim", dim_getter<Record>, nullptr, nullptr, nullptr},
    {"bytes_per_vec", rank_bytes_per_vec, nullptr, nullptr, nullptr},
    {"byte_size", rank_byte_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// In a type spec, the part of the name before the last dot becomes __module__; with builtins
// there, Python prints the class without a module prefix.
PyType_Spec* rank_class_spec() {
    return class_spec<Record>("builtins.Rank", rank_new, rank_repr, "Rank(dim)\n--\n\n", rank_methods, rank_getset);
}

}  // namespace quibre::py
