// The Bitmap class: top-n bitmaps scored by overlap; k-search, candidate
// shortlists (single, batched, chunked) and subset scoring.
#include <algorithm>
#include <functional>

#include "args.hpp"
#include "bitmap.hpp"
#include "classes.hpp"
#include "persistence.hpp"
#include "rank_io.hpp"

namespace quibre::py {

namespace {

using Record = bitmap::Bitmap;

// Passed to the id helpers as the start of their messages, as in "doc id 12 out of range (index
// holds 10 vectors)".
constexpr const char* kDocId = "doc id";

// The position of a name in these lists is the index the method bodies use: for kSearchSubset,
// a[0] is the query, a[1] the ids and a[2] is k. Reordering a list means changing the indexes in
// its method as well.
constexpr Signature<2> kNew{"Bitmap", "__new__", {"dim", "n_top"}};
constexpr Signature<1> kAdd{"Bitmap", "add", {"vectors"}};
constexpr Signature<2> kSearch{"Bitmap", "search", {"queries", "k"}};
constexpr Signature<1> kBuildQuery{"Bitmap", "build_query_bitmap_fp32", {"query"}};
constexpr Signature<3> kSearchSubset{"Bitmap", "search_subset", {"query", "doc_ids", "k"}};
constexpr Signature<2> kTopM{"Bitmap", "top_m_candidates", {"query", "m"}};
constexpr Signature<2> kTopMBatched{"Bitmap", "top_m_candidates_batched", {"queries", "m"}};
constexpr Signature<3> kTopMChunked{"Bitmap", "top_m_candidates_batched_chunked", {"queries", "m", "batch_size"}};
constexpr Signature<2> kBodyOverlap{"Bitmap", "body_overlap_scores_subset", {"q_bitmap", "doc_ids"}};

// rows x max(qpv, n_vectors) covers both batch buffers of the engine (the
// query bitmaps and the overlap matrix), so their own checks are never reached.
void check_batch_size(std::uint64_t rows, const Record& r, const char* message) {
    // Using the larger factor lets one multiplication stand for both buffers. An index that holds
    // no vectors is still tested against qpv.
    std::uint64_t len;
    if (__builtin_mul_overflow(rows, std::max(r.qpv, r.n_vectors), &len)) raise(PyExc_ValueError, message);
}

// The per-query lists (each of m_eff ids) as one (rows, m_eff) uint32 array.
Ref candidate_matrix(std::vector<std::vector<std::uint32_t>>&& lists, std::uint64_t rows, std::uint64_t m_eff,
                     const char* overflow_message) {
    std::uint64_t len;
    // The shape comes from rows and m_eff rather than from the lists, so a batch of no queries
    // still gives an array with m_eff columns.
    if (__builtin_mul_overflow(rows, m_eff, &len)) raise(PyExc_ValueError, overflow_message);
    assert_eq(static_cast<std::uint64_t>(lists.size()), rows, "one candidate list per query row");
    std::vector<std::uint32_t> flat(len);
    for (std::uint64_t b = 0; b < rows; ++b) {
        // A shorter list would leave zeros that look like document 0, and a longer one would spill
        // into the next row.
        assert_eq(static_cast<std::uint64_t>(lists[b].size()), m_eff, "candidate list length");
        // Row b starts at b * m_eff: with m_eff = 3, row 2 fills flat[6] to flat[8].
        std::copy(lists[b].begin(), lists[b].end(), flat.begin() + static_cast<std::ptrdiff_t>(b * m_eff));
    }
    // Destroys the per-query lists before the NumPy result is made, so both forms of the ids are
    // not held longer than needed.
    lists = {};
    return np::result_array(std::move(flat), rows, m_eff);
}

// Both arguments are converted before either is judged, so a value that is not a usable integer is
// reported ahead of a range error. Record::create is reached only with a pair that passed the
// tests.
PyObject* bitmap_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        auto a = bind(kNew, args, kwargs);
        std::uint64_t dim = to_u64(a[0], "dim");
        std::uint64_t n_top = to_u64(a[1], "n_top");
        // A bitmap holds one bit per dimension in 64-bit words, so dim 128 fills exactly 2 words,
        // while 100 would leave a word partly used.
        if (dim == 0 || dim % 64 != 0) raise(PyExc_ValueError, "dim must be a positive multiple of 64");
        if (dim > MAX_DIM) {
            raise(PyExc_ValueError,
                  format("dim {} exceeds the maximum bitmap dimension {} (u16 rank invariant)", dim, MAX_DIM));
        }
        // With n_top equal to dim every bitmap would have all bits set, and each overlap would be
        // the same. For dim 128 the accepted values are 1 to 127.
        if (n_top == 0 || n_top >= dim) {
            raise(PyExc_ValueError,
                  format("n_top must satisfy 0 < n_top < dim (got n_top = {}, dim = {})", n_top, dim));
        }
        return new_instance(ClassId::Bitmap, Record::create(dim, n_top));
    });
}

PyObject* bitmap_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The lambda gives the words per stored vector and 8 is the size of a word in bytes; their
    // product is what bytes_per_vec reports.
    return add_method<Record>(kAdd, [](const Record& r) { return r.qpv; }, 8, self, args, nargs, kwnames);
}

PyObject* bitmap_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The engine's search is a template argument of the shared helper, so this wrapper does no
    // handling of queries or k itself.
    return k_search_method<Record, &Record::search>(kSearch, self, args, nargs, kwnames);
}

PyObject* bitmap_build_query_bitmap_fp32(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    return method<Record>(self, Borrow::Shared, kBuildQuery, args, nargs, kwnames, [](Record& r, auto& a) {
        np::ArrayBorrow query = as_f32_1d(a[0], r.dim);
        // Short and cheap: run with the interpreter lock held, on the checked copy.
        std::vector<std::uint64_t> words = r.build_query_bitmap_fp32(copy_f32(query));
        // The length comes from r.qpv, not words.size(), because words is moved from in the same
        // call and the order in which arguments are evaluated is not fixed.
        return np::result_array(std::move(words), r.qpv);
    });
}

PyObject* bitmap_search_subset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<Record>(self, Borrow::Shared, kSearchSubset, args, nargs, kwnames, [](Record& r, auto& a) {
        // k is converted first, so a bad k is reported before the arrays are looked at.
        std::uint64_t k = to_u64(a[2], "k");
        np::ArrayBorrow query = as_f32_1d(a[0], r.dim);
        // Reports a bad query layout before the ids are converted. It does not replace the test in
        // copy_f32 below, since converting the ids can run Python code that alters the query
        // array.
        require_f32_block(query);
        // The ids are checked in the copy the engine reads: another thread may
        // write into the caller's array meanwhile.
        std::vector<std::uint32_t> owned = std::move(as_u32_ids_1d(a[1], kDocId)).into_owned();
        check_ids_in_range(owned, r.n_vectors, kDocId);
        // Taken after the last step that might run Python code on an argument, so the values
        // tested here are the ones the engine scores.
        std::vector<float> copy = copy_f32(query);
        // With the interpreter lock released the lambda may touch only C++ data: the record, two
        // owned vectors and a number. A borrowed NumPy array must not be used in here.
        SearchResult res = without_gil([&] { return r.search_subset(copy, owned, k); });
        // Python objects can be created only with the lock held, so both arrays are built after
        // the search returns. Their length is k_eff, as reported by the engine, not the k that was
        // asked for.
        Ref scores = np::result_array(std::move(res.scores), res.k_eff);
        Ref found = np::result_array(std::move(res.ids), res.k_eff);
        return tuple2(std::move(scores), std::move(found));
    });
}

PyObject* bitmap_top_m_candidates(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<Record>(self, Borrow::Shared, kTopM, args, nargs, kwnames, [](Record& r, auto& a) {
        std::uint64_t m = to_u64(a[1], "m");
        np::ArrayBorrow query = as_f32_1d(a[0], r.dim);
        std::vector<float> copy = copy_f32(query);
        std::vector<std::uint32_t> ids = without_gil([&] { return r.top_m_candidates(copy, m); });
        // Read before the move in the next line, as the vector's size cannot be relied on once it
        // has been handed over.
        const std::uint64_t n = ids.size();
        return np::result_array(std::move(ids), n);
    });
}

PyObject* bitmap_top_m_candidates_batched(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    return method<Record>(self, Borrow::Shared, kTopMBatched, args, nargs, kwnames, [](Record& r, auto& a) {
        std::uint64_t m = to_u64(a[1], "m");
        np::ArrayBorrow queries = as_f32_2d(a[0], r.dim);
        const std::uint64_t rows = rows_of(queries);
        require_f32_block(queries);
        // Stands before the copy, so a batch whose buffers could not be sized is refused without
        // first duplicating the queries.
        check_batch_size(rows, r, "batch * index size overflows usize");
        std::vector<float> copy = copy_f32(queries);
        // The whole batch goes to the engine in one call, which is why the size test above uses
        // all rows; the chunked method below tests one chunk instead.
        auto lists = without_gil([&] { return r.top_m_candidates_batched(copy, m); });
        // Has to agree with the length of the engine's lists, or the assertion in candidate_matrix
        // fails. With 5 stored vectors and m = 10 the result has 5 columns; an empty index gives
        // 0.
        return candidate_matrix(std::move(lists), rows, std::min(m, r.n_vectors),
                                "result size (batch * m) overflows usize");
    });
}

PyObject* bitmap_top_m_candidates_batched_chunked(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
    return method<Record>(self, Borrow::Shared, kTopMChunked, args, nargs, kwnames, [](Record& r, auto& a) {
        std::uint64_t m = to_u64(a[1], "m");
        std::uint64_t batch_size = to_u64(a[2], "batch_size");
        // Zero is refused rather than clamped, although the clamp below could only lower a value
        // and would let 0 through to the engine.
        if (batch_size == 0) raise(PyExc_ValueError, "batch_size must be > 0");
        np::ArrayBorrow queries = as_f32_2d(a[0], r.dim);
        const std::uint64_t rows = rows_of(queries);
        require_f32_block(queries);
        // The engine gets the clamped chunk length, never the caller's value.
        const std::uint64_t eff = std::min(batch_size, std::max<std::uint64_t>(rows, 1));
        // With 10 rows, a batch_size of 4 stays 4 and one of 1000 becomes 10; with no rows the
        // length is 1, so the engine never gets 0. Testing the clamped length also means that a
        // huge batch_size with few queries is not refused as an overflow.
        check_batch_size(eff, r, "batch_size * index size overflows usize");
        std::vector<float> copy = copy_f32(queries);
        auto lists = without_gil([&] { return r.top_m_candidates_batched_chunked(copy, m, eff); });
        // This result covers all the rows, not one chunk, so candidate_matrix tests rows * m_eff
        // for overflow separately.
        return candidate_matrix(std::move(lists), rows, std::min(m, r.n_vectors),
                                "result size (n_queries * m) overflows usize");
    });
}

PyObject* bitmap_body_overlap_scores_subset(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
    return method<Record>(self, Borrow::Shared, kBodyOverlap, args, nargs, kwnames, [](Record& r, auto& a) {
        np::ArrayBorrow q_bitmap = np::exact_array_param(a[0], NPY_UINT64, "q_bitmap");
        // This span still views the caller's array, so it is used only for the length test and the
        // copy, both before the ids are touched.
        std::span<const std::uint64_t> words = np::contiguous_1d<std::uint64_t>(q_bitmap);
        if (words.size() != r.qpv) {
            raise(PyExc_ValueError,
                  format("q_bitmap length {} does not match dim/64 = {}", q_bitmap.dim(0), r.qpv));
        }
        // The words are copied before the ids are converted (which may run
        // Python code), and the ids are checked in the copy the engine reads:
        // another thread may write into the caller's array meanwhile.
        std::vector<std::uint64_t> q(words.begin(), words.end());
        std::vector<std::uint32_t> owned = std::move(as_u32_ids_1d(a[1], kDocId)).into_owned();
        // The range is tested before the order, so ids that break both rules raise IndexError, not
        // ValueError.
        check_ids_in_range(owned, r.n_vectors, kDocId);
        // Looks for a neighbour pair whose left id is greater than the right one. Equal neighbours
        // are allowed: 3, 3, 7 passes, while 3, 7, 5 stops at the pair 7, 5. Lists of no ids or
        // one id always pass.
        if (std::adjacent_find(owned.begin(), owned.end(), std::greater<>()) != owned.end()) {
            raise(PyExc_ValueError, "doc_ids must be sorted in ascending order");
        }
        // One slot per id, sized before the lock is released; the engine writes the scores into
        // this buffer instead of returning one.
        std::vector<std::uint32_t> out(owned.size(), 0);
        without_gil([&] { r.body_overlap_scores_subset(q, owned, out); });
        const std::uint64_t n = out.size();
        return np::result_array(std::move(out), n);
    });
}

PyObject* bitmap_n_top(PyObject* self, void*) {
    return reader<Record>(self, [](const Record& r) { return int_from_u64(r.n_top); });
}
// qpv counts 64-bit words, hence the factor 8: for dim 128 that is 2 words, or 16 bytes.
PyObject* bitmap_bytes_per_vec(PyObject* self, void*) {
    return reader<Record>(self, [](const Record& r) { return int_from_u64(r.qpv * 8); });
}
// Counts the bitmap words held now, without the record's other fields or any spare capacity.
PyObject* bitmap_byte_size(PyObject* self, void*) {
    return reader<Record>(self, [](const Record& r) { return int_from_u64(r.words.size() * 8); });
}

PyObject* bitmap_repr(PyObject* self) {
    return reader<Record>(self, [](const Record& r) {
        return str_from(format("Bitmap(dim={}, n_top={}, n={})", r.dim, r.n_top, r.n_vectors));
    });
}

// Supplies bitmap_write and bitmap_load, which the method table below refers to; the first
// argument is the prefix of their names.
QUIBRE_PERSISTENCE_FUNCTIONS(bitmap, Record, ClassId::Bitmap, rank_io::write_bitmap, rank_io::read_bitmap)

PyMethodDef bitmap_methods[] = {
    {"add", fastcall(bitmap_add), METH_FASTCALL | METH_KEYWORDS, "add($self, vectors)\n--\n\n"},
    {"search", fastcall(bitmap_search), METH_FASTCALL | METH_KEYWORDS,
     "search($self, queries, k)\n--\n\nBitmap-overlap search: returns the top-`k` doc indices by\n"
     "popcount(query_top AND doc_top). This uses the overlap statistic from\nthe finite threshold theorem but "
     "returns a top-k ranking, not a\ncalibrated threshold-admission set."},
    {"search_subset", fastcall(bitmap_search_subset), METH_FASTCALL | METH_KEYWORDS,
     "search_subset($self, query, doc_ids, k)\n--\n\nSearch one query against a caller-supplied subset of document "
     "IDs.\n\n`doc_ids` are global row ordinals. They may be unsorted and may contain\nduplicates; each entry is "
     "scored independently, so duplicate IDs can\nproduce duplicate hits. Results are ordered by bitmap-overlap "
     "descending,\nthen row ID ascending, matching the quibre core tie policy."},
    {"top_m_candidates", fastcall(bitmap_top_m_candidates), METH_FASTCALL | METH_KEYWORDS,
     "top_m_candidates($self, query, m)\n--\n\nReturn top-`m` candidate doc IDs for a single query as a 1-D "
     "`uint32`\narray. Used as the candidate generator for two-stage retrieval (bitmap\nprobe → exact RankQuant "
     "rerank). This is a fixed-budget shortlist over\nthe formal overlap statistic; the theorem's admission rule is "
     "an\nexplicit overlap threshold."},
    {"build_query_bitmap_fp32", fastcall(bitmap_build_query_bitmap_fp32), METH_FASTCALL | METH_KEYWORDS,
     "build_query_bitmap_fp32($self, query)\n--\n\nBuild the query-side top-`n_top` bitmap from an FP32 query, "
     "returned as a\n1-D `uint64` array of `dim / 64` words (the doc-side packing). Pairs with\n"
     "[`Bitmap::body_overlap_scores_subset`] for staged rescoring. The returned\nbitmap has exactly `n_top` active "
     "coordinates."},
    {"top_m_candidates_batched", fastcall(bitmap_top_m_candidates_batched), METH_FASTCALL | METH_KEYWORDS,
     "top_m_candidates_batched($self, queries, m)\n--\n\nBatched candidate generation: stream the bitmap corpus "
     "once and return\ntop-`m` candidate doc IDs for each query. `queries` is a 2-D `(batch,\ndim)` f32 array; "
     "returns a 2-D `uint32` array of shape `(batch, m_eff)`\nwhere `m_eff = min(m, len(index))`. The column count "
     "is `m_eff`\nregardless of `batch`, so an empty `(0, dim)` input returns `(0, m_eff)`.\nEach row has the same "
     "fixed-budget semantics as\n[`Bitmap::top_m_candidates`]."},
    {"top_m_candidates_batched_chunked", fastcall(bitmap_top_m_candidates_batched_chunked),
     METH_FASTCALL | METH_KEYWORDS,
     "top_m_candidates_batched_chunked($self, queries, m, batch_size)\n--\n\nChunked batched candidate generation: "
     "like\n[`Bitmap::top_m_candidates_batched`] but processes `queries` in groups of\n`batch_size` rows in "
     "parallel — use when the full query workload is\nlarger than one batch fits efficiently in cache. `queries` is "
     "a 2-D `(n,\ndim)` f32 array; returns a 2-D `uint32` array `(n, m_eff)`. `batch_size`\nmust be > 0. Each row "
     "has the same fixed-budget semantics as\n[`Bitmap::top_m_candidates`]."},
    {"body_overlap_scores_subset", fastcall(bitmap_body_overlap_scores_subset), METH_FASTCALL | METH_KEYWORDS,
     "body_overlap_scores_subset($self, q_bitmap, doc_ids)\n--\n\nCompute bitmap-overlap scores for a subset of doc "
     "IDs against a pre-built\nquery bitmap. `q_bitmap` is a 1-D `uint64` array of `dim / 64` words\n(e.g. from "
     "[`Bitmap::build_query_bitmap_fp32`]); `doc_ids` is a 1-D\ninteger array of any dtype (converted to `uint32`) "
     "whose ids must be in\nrange. Returns a 1-D `uint32` array of overlap scores aligned to `doc_ids`.\nThese are "
     "the exact overlap values to compare against an explicit\ncalibrated cutoff when using threshold admission.\n\n"
     "`doc_ids` must additionally be sorted ascending. This is a *Python-side\nergonomic policy*, not a core "
     "requirement: the quibre core accepts unsorted\nids and scores them correctly in input order, just with worse "
     "cache\nlocality. The binding requires the sorted (cache-friendly) form so that\nis the only path Python "
     "callers take — pass `np.sort(doc_ids)` if your\nsurvivor set is unordered."},
    {"is_empty", reinterpret_cast<PyCFunction>(is_empty_method<Record>), METH_NOARGS, kIsEmptyDoc},
    {"write", fastcall(bitmap_write), METH_FASTCALL | METH_KEYWORDS,
     "write($self, path)\n--\n\nSerialise the bitmap index to a `.qbbm` file.\n\n`path` is forwarded to the "
     "filesystem unmodified — no `..` / traversal\nsanitisation — so treat it as trusted input (see the module "
     "docstring)."},
    {"load", fastcall(bitmap_load), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "load($cls, path)\n--\n\nLoad a `Bitmap` index from a `.qbbm` file written by [`Bitmap::write`]\n(legacy "
     "`.znbm` files are also accepted).\n\n`path` is forwarded to the filesystem unmodified — no `..` / "
     "traversal\nsanitisation — so treat it as trusted input (see the module docstring)."},
    {nullptr, nullptr, 0, nullptr},
};

// The null in the setter place makes these attributes read-only from Python, and the all-null
// entry marks the end of the table.
PyGetSetDef bitmap_getset[] = {
    {"dim", dim_getter<Record>, nullptr, nullptr, nullptr},
    {"n_top", bitmap_n_top, nullptr, nullptr, nullptr},
    {"bytes_per_vec", bitmap_bytes_per_vec, nullptr, nullptr, nullptr},
    {"byte_size", bitmap_byte_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Joins the constructor, the repr and the two tables above into one type spec. The text before the
// "--" line is the form from which CPython reads a signature, so it should follow the parameter
// names in kNew.
PyType_Spec* bitmap_class_spec() {
    return class_spec<Record>("builtins.Bitmap", bitmap_new, bitmap_repr, "Bitmap(dim, n_top)\n--\n\n", bitmap_methods,
                              bitmap_getset);
}

}  // namespace quibre::py
