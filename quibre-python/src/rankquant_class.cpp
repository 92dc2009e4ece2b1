// The RankQuant class: bucket codes of ranks, lookup-table k-searches and the
// exact rerank of a candidate shortlist.
#include "args.hpp"
#include "classes.hpp"
#include "persistence.hpp"
#include "quant.hpp"
#include "rank.hpp"
#include "rank_io.hpp"

namespace quibre::py {

namespace {

using Record = quant::RankQuant;

// The strings are the Python-visible class, method and parameter names, and their order fixes the
// indexes used after binding: in kSubset, a[0] is query, a[1] is candidates and a[2] is k.
// Reordering a list here without changing the matching body would convert the wrong argument. The
// names also appear in the signature lines of the method table, so both places change together.
constexpr Signature<2> kNew{"RankQuant", "__new__", {"dim", "bits"}};
constexpr Signature<1> kAdd{"RankQuant", "add", {"vectors"}};
constexpr Signature<2> kSearch{"RankQuant", "search", {"queries", "k"}};
constexpr Signature<2> kSearchAsym{"RankQuant", "search_asymmetric", {"queries", "k"}};
constexpr Signature<3> kSubset{"RankQuant", "search_asymmetric_subset", {"query", "candidates", "k"}};
constexpr Signature<1> kSwapRemove{"RankQuant", "swap_remove", {"idx"}};

// Every check on the arguments runs before Record::create, so no engine object is built for a
// refused pair. The order decides which error a caller sees when several apply: bits comes first,
// then the range of dim, then its divisibility. A dim of 0 would pass the divisibility test, so it
// is the lower bound of 2 that refuses it.
PyObject* rq_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        auto a = bind(kNew, args, kwargs);
        std::uint64_t dim = to_u64(a[0], "dim");
        std::uint8_t bits = to_u8(a[1], "bits");
        if (bits != 1 && bits != 2 && bits != 4) raise(PyExc_ValueError, "bits must be 1, 2, or 4");
        if (dim < 2 || dim > MAX_DIM) raise(PyExc_ValueError, format("dim must be in [2, {}]", MAX_DIM));
        // 8 / bits is how many codes fill one byte and 1 << bits is how many distinct codes exist.
        // Both are powers of two, so the larger is a multiple of the smaller and one test covers
        // both. For bits 1, 2 and 4 the result is 8, 4 and 16: dim 24 is accepted for bits 1 and 2
        // but refused for bits 4, as 24 % 16 is 8. The division and the shift rely on bits having
        // been checked above.
        const std::uint64_t multiple = std::max<std::uint64_t>(1u << bits, 8u / bits);
        if (dim % multiple != 0) {
            raise(PyExc_ValueError, format("dim {} must be a multiple of {} for bits = {}", dim, multiple, bits));
        }
        return new_instance(ClassId::RankQuant, Record::create(dim, bits));
    });
}

PyObject* rq_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The row width is passed as a count and an element size: here bytes_per_vec() units of 1
    // byte, where SignBitmap passes qpv units of 8.
    return add_method<Record>(kAdd, [](const Record& r) { return r.bytes_per_vec(); }, 1, self, args, nargs, kwnames);
}

PyObject* rq_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The engine routine is a template argument, so this search and the asymmetric one share all
    // argument and result handling and differ only in the member called and the signature.
    return k_search_method<Record, &Record::search>(kSearch, self, args, nargs, kwnames);
}

PyObject* rq_search_asymmetric(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return k_search_method<Record, &Record::search_asymmetric>(kSearchAsym, self, args, nargs, kwnames);
}

PyObject* rq_search_asymmetric_subset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<Record>(self, Borrow::Shared, kSubset, args, nargs, kwnames, [](Record& r, auto& a) {
        // The scalar is converted before either array is looked at, so a bad k is reported ahead
        // of a bad query or candidate list.
        std::uint64_t k = to_u64(a[2], "k");
        np::ArrayBorrow query = as_f32_1d(a[0], r.dim);
        // The ids are checked in the copy the engine reads: another thread may
        // write into the caller's array meanwhile.
        std::vector<std::uint32_t> candidates = std::move(as_u32_ids_1d(a[1], "candidate id")).into_owned();
        // The range check needs the owned vector, since it is this very vector that the engine
        // later indexes with. It has to stay ahead of the search, while the interpreter lock is
        // still held and an error can be raised.
        check_ids_in_range(candidates, r.n_vectors, "candidate id");
        // Copied last, after the candidates were converted, and before the lock is released: from
        // then on other Python threads may write to the caller's array, but the search reads only
        // this copy.
        std::vector<float> query_copy = copy_f32(query);
        SearchResult res = without_gil([&] { return r.search_asymmetric_subset(query_copy, candidates, k); });
        // The length comes from the engine's k_eff, not from k, which may exceed the number of
        // candidates. result_array asserts that each buffer holds exactly n entries, then hands
        // its memory to NumPy without a copy.
        const std::uint64_t n = res.k_eff;
        Ref scores = np::result_array(std::move(res.scores), n);
        Ref out_ids = np::result_array(std::move(res.ids), n);
        return tuple2(std::move(scores), std::move(out_ids));
    });
}

PyObject* rq_swap_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return swap_remove_method<Record>(kSwapRemove, self, args, nargs, kwnames);
}

// Expands to rq_write and rq_load, which the method table below refers to, so it has to stay above
// that table.
QUIBRE_PERSISTENCE_FUNCTIONS(rq, Record, ClassId::RankQuant, rank_io::write_rankquant, rank_io::read_rankquant)

PyObject* rq_bits(PyObject* self, void*) {
    return reader<Record>(self, [](const Record& r) { return int_from_u64(r.bits); });
}
PyObject* rq_bytes_per_vec(PyObject* self, void*) {
    return reader<Record>(self, [](const Record& r) { return int_from_u64(r.bytes_per_vec()); });
}
PyObject* rq_byte_size(PyObject* self, void*) {
    return reader<Record>(self, [](const Record& r) { return int_from_u64(r.byte_size()); });
}

PyObject* rq_repr(PyObject* self) {
    return reader<Record>(self, [](const Record& r) {
        return str_from(format("RankQuant(dim={}, bits={}, n={})", r.dim, r.bits, r.n_vectors));
    });
}

// METH_FASTCALL with METH_KEYWORDS must match the four-argument form of the functions; is_empty
// takes no arguments and uses the plain form. METH_CLASS makes load callable on the class itself.
// The part of each docstring before the "--" line is what CPython exposes as the text signature,
// so it should agree with the Signature constants. The null entry ends the table.
PyMethodDef rq_methods[] = {
    {"add", fastcall(rq_add), METH_FASTCALL | METH_KEYWORDS, "add($self, vectors)\n--\n\n"},
    {"search", fastcall(rq_search), METH_FASTCALL | METH_KEYWORDS, "search($self, queries, k)\n--\n\n"},
    {"search_asymmetric", fastcall(rq_search_asymmetric), METH_FASTCALL | METH_KEYWORDS,
     "search_asymmetric($self, queries, k)\n--\n\nAsymmetric search via the AVX-512 / AVX2 / scalar dispatch path."},
    {"write", fastcall(rq_write), METH_FASTCALL | METH_KEYWORDS,
     "write($self, path)\n--\n\nSerialise the quantised index to a `.qbrq` file.\n\n`path` is forwarded to the "
     "filesystem unmodified — no `..` / traversal\nsanitisation — so treat it as trusted input (see the module "
     "docstring)."},
    {"load", fastcall(rq_load), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "load($cls, path)\n--\n\nLoad a `RankQuant` index from a `.qbrq` file written by [`RankQuant::write`]\n(legacy "
     "`.znrq` files are also accepted).\n\n`path` is forwarded to the filesystem unmodified — no `..` / "
     "traversal\nsanitisation — so treat it as trusted input (see the module docstring)."},
    {"swap_remove", fastcall(rq_swap_remove), METH_FASTCALL | METH_KEYWORDS,
     "swap_remove($self, idx)\n--\n\nRemove the vector at `idx` in O(1) by swapping with the last vector.\nRaises "
     "`IndexError` if `idx >= len(self)`."},
    {"search_asymmetric_subset", fastcall(rq_search_asymmetric_subset), METH_FASTCALL | METH_KEYWORDS,
     "search_asymmetric_subset($self, query, candidates, k)\n--\n\nAsymmetric scoring restricted to a candidate "
     "subset (e.g. the top-M\nshortlist from a [`Bitmap`] or [`SignBitmap`] probe). Returns\n``(scores, "
     "global_ids)`` where ``global_ids`` are the original doc\nindices (mapped from the local candidate slot).\n\nBoth "
     "returned arrays have length ``min(k, len(candidates))`` — **not**\n``k``. When ``k > len(candidates)`` the "
     "result is silently capped to the\ncandidate count; the subset path does not pad with sentinel rows. A\ncaller "
     "assembling a fixed-width ``(n_q, k)`` buffer must therefore size\neach row by its candidate count, not by "
     "``k``.\n\nUses the same AVX-512 → AVX2 → scalar dispatch as ``search_asymmetric``.\n\n``candidates`` may be "
     "unsorted and may contain duplicates. Duplicate\ncandidate IDs are scored as separate entries and can produce "
     "duplicate\nhits; callers that require unique row IDs should deduplicate before\ncalling.\n\nIf the shortlist "
     "came from [`Bitmap`], this is the exact RankQuant\nrerank stage over that survivor set; it does not itself "
     "apply or\ncalibrate a bitmap overlap threshold.\n\n``candidates`` may be a 1-D array of any integer dtype — "
     "the ``uint32``\nemitted by ``top_m_candidates``/``top_m_candidates_batched`` or a plain\n``int64`` index array "
     "(``np.arange``, ``np.where(...)[0]``, fancy-index\nresults). Ids are converted to ``uint32``; a negative id, "
     "one ``>= 2**32``,\nor one ``>= len(self)`` raises a ``ValueError``/``IndexError``."},
    {"is_empty", reinterpret_cast<PyCFunction>(is_empty_method<Record>), METH_NOARGS, kIsEmptyDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only from Python. The all-null entry ends the table.
PyGetSetDef rq_getset[] = {
    {"dim", dim_getter<Record>, nullptr, nullptr, nullptr},
    {"bits", rq_bits, nullptr, nullptr, nullptr},
    {"bytes_per_vec", rq_bytes_per_vec, nullptr, nullptr, nullptr},
    {"byte_size", rq_byte_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// CPython takes the part before the last dot as the type's __module__, so the class reports itself
// as belonging to builtins. The method and getset tables have static storage, so the pointers
// handed over here stay valid for the life of the process.
PyType_Spec* rankquant_class_spec() {
    return class_spec<Record>("builtins.RankQuant", rq_new, rq_repr, "RankQuant(dim, bits)\n--\n\n", rq_methods,
                              rq_getset);
}

}  // namespace quibre::py
