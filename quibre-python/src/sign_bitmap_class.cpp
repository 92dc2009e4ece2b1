// The SignBitmap class: coordinate signs as bits, scored by sign agreement;
// single and batched shortlists for a later rerank.
#include <algorithm>

#include "args.hpp"
#include "classes.hpp"
#include "persistence.hpp"
#include "rank_io.hpp"
#include "sign_bitmap.hpp"

namespace quibre::py {

namespace {

using Record = sign_bitmap::SignBitmap;

// Parameter order here is the index order in the bodies below: for the two top_m signatures a[0]
// is the query input and a[1] is m. The names must also agree with the signature lines in the
// method table.
constexpr Signature<1> kNew{"SignBitmap", "__new__", {"dim"}};
constexpr Signature<1> kAdd{"SignBitmap", "add", {"vectors"}};
constexpr Signature<2> kTopM{"SignBitmap", "top_m_candidates", {"query", "m"}};
constexpr Signature<2> kTopMBatched{"SignBitmap", "top_m_candidates_batched", {"queries", "m"}};
constexpr Signature<1> kScoreAll{"SignBitmap", "score_all", {"query"}};
constexpr Signature<1> kScoreAllBatched{"SignBitmap", "score_all_batched", {"queries"}};
constexpr Signature<1> kBuildQuery{"SignBitmap", "build_query_bitmap", {"query"}};

// rows x max(qpv, n_vectors) bounds both buffers a batched call makes (the
// query bitmaps and the distance matrix), so the engine's own size checks
// never fire.
void check_batch_size(std::uint64_t rows, const Record& r) {
    std::uint64_t product;
    // Taking the larger factor lets one multiplication stand for both buffers. The builtin returns
    // true when the exact product does not fit in 64 bits; 2^32 rows against 2^32 vectors gives
    // 2^64 and is refused. Only that flag matters here, the product itself is dropped. An empty
    // batch has product 0 and passes.
    if (__builtin_mul_overflow(rows, std::max(r.qpv, r.n_vectors), &product)) {
        raise(PyExc_ValueError, "batch * index size overflows usize");
    }
}

PyObject* sign_bitmap_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return entry([&] {
        auto a = bind(kNew, args, kwargs);
        std::uint64_t dim = to_u64(a[0], "dim");
        // Zero needs its own test because 0 % 64 is 0. The multiple of 64 means each row fills
        // whole 64-bit words, one bit per coordinate: dim 128 gives 2 words, while dim 100 would
        // leave a word partly used and is refused.
        if (dim == 0 || dim % 64 != 0) raise(PyExc_ValueError, "dim must be a positive multiple of 64");
        if (dim > MAX_SIGN_BITMAP_DIM) {
            raise(PyExc_ValueError,
                  format("dim {} exceeds the maximum sign-bitmap dimension {}", dim, MAX_SIGN_BITMAP_DIM));
        }
        return new_instance(ClassId::SignBitmap, Record::create(dim));
    });
}

PyObject* sign_bitmap_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Row width as qpv words of 8 bytes, the same product that bytes_per_vec reports.
    return add_method<Record>(kAdd, [](const Record& r) { return r.qpv; }, 8, self, args, nargs, kwnames);
}

PyObject* sign_bitmap_top_m_candidates(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<Record>(self, Borrow::Shared, kTopM, args, nargs, kwnames, [](Record& r, auto& a) {
        // m is converted before the query, so a bad m is the error reported when both are wrong.
        std::uint64_t m = to_u64(a[1], "m");
        np::ArrayBorrow query = as_f32_1d(a[0], r.dim);
        // The engine runs without the interpreter lock, so it gets a private copy that no Python
        // thread can alter during the scan.
        std::vector<float> copy = copy_f32(query);
        std::vector<std::uint32_t> ids = without_gil([&] { return r.top_m_candidates(copy, m); });
        // With m 10 and 3 stored vectors the array has 3 ids, and an empty index gives an empty
        // array. result_array asserts this length, so the engine's own cap on m has to agree with
        // it, and n_vectors has to be the value the search saw.
        const std::uint64_t m_eff = std::min(m, r.n_vectors);
        return np::result_array(std::move(ids), m_eff);
    });
}

PyObject* sign_bitmap_top_m_candidates_batched(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
    return method<Record>(self, Borrow::Shared, kTopMBatched, args, nargs, kwnames, [](Record& r, auto& a) {
        std::uint64_t m = to_u64(a[1], "m");
        np::ArrayBorrow queries = as_f32_2d(a[0], r.dim);
        const std::uint64_t rows = rows_of(queries);
        // The copy re-tests the row-major layout first, so its refusal still
        // comes before the batch-size test.
        std::vector<float> copy = copy_f32(queries);
        // Runs before the lock is released, because a refusal raises a Python error, and before
        // the engine sizes its buffers from these numbers.
        check_batch_size(rows, r);
        std::vector<std::vector<std::uint32_t>> lists =
            without_gil([&] { return r.top_m_candidates_batched(copy, m); });
        // Taken from the index and not from the lists, so that a batch of 0 queries still yields
        // shape (0, m_eff).
        const std::uint64_t m_eff = std::min(m, r.n_vectors);
        std::uint64_t total;
        // total is the exact element count for the reserve below, so the inserts never reallocate.
        // As m_eff is at most n_vectors, it cannot exceed the product that check_batch_size
        // tested.
        if (__builtin_mul_overflow(rows, m_eff, &total)) {
            raise(PyExc_ValueError, "result size (batch * m) overflows usize");
        }
        assert_eq(static_cast<std::uint64_t>(lists.size()), rows, "one candidate list per query");
        std::vector<std::uint32_t> flat;
        flat.reserve(total);
        for (const std::vector<std::uint32_t>& list : lists) {
            // The flat buffer has no row offsets: the ids of query j must start at j * m_eff. With
            // m_eff 3, query 1 occupies entries 3 to 5. One short list would shift every later
            // row, hence an assertion per list and not just on the total.
            assert_eq(static_cast<std::uint64_t>(list.size()), m_eff, "candidate list length");
            flat.insert(flat.end(), list.begin(), list.end());
        }
        // Frees the per-query lists now that flat holds their ids, so both copies are not kept
        // while the array is built.
        lists = {};
        return np::result_array(std::move(flat), rows, m_eff);
    });
}

PyObject* sign_bitmap_score_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<Record>(self, Borrow::Shared, kScoreAll, args, nargs, kwnames, [](Record& r, auto& a) {
        np::ArrayBorrow query = as_f32_1d(a[0], r.dim);
        std::vector<float> copy = copy_f32(query);
        // The score buffer itself becomes the array's memory, so a result of n_vectors entries is
        // never copied. result_array asserts that there is one score per stored vector.
        sign_bitmap::Scores scores = without_gil([&] { return r.score_all(copy); });
        return np::result_array(std::move(scores), r.n_vectors);
    });
}

PyObject* sign_bitmap_score_all_batched(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<Record>(self, Borrow::Shared, kScoreAllBatched, args, nargs, kwnames, [](Record& r, auto& a) {
        np::ArrayBorrow queries = as_f32_2d(a[0], r.dim);
        // The row count is read from the borrowed array, since the flat copy made next no longer
        // carries a shape.
        const std::uint64_t rows = rows_of(queries);
        std::vector<float> copy = copy_f32(queries);
        // Has to precede the engine call, which allocates a score for each pair of query and
        // stored vector; 3 queries over 1000 vectors make 3000 entries, returned with shape (3,
        // 1000).
        check_batch_size(rows, r);
        sign_bitmap::Scores scores = without_gil([&] { return r.score_all_batched_flat(copy); });
        return np::result_array(std::move(scores), rows, r.n_vectors);
    });
}

// One pass over dim values, so the lock stays held; the engine reads the
// checked copy.
PyObject* sign_bitmap_build_query_bitmap(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method<Record>(self, Borrow::Shared, kBuildQuery, args, nargs, kwnames, [](Record& r, auto& a) {
        np::ArrayBorrow query = as_f32_1d(a[0], r.dim);
        // The temporary copy lives until the end of this full expression, which covers the whole
        // call. The result owns its words and must be qpv long, or result_array's assertion fails.
        std::vector<std::uint64_t> bits = r.build_query_bitmap(copy_f32(query));
        return np::result_array(std::move(bits), r.qpv);
    });
}

PyObject* sign_bitmap_bytes_per_vec(PyObject* self, void*) {
    // Words times 8 bytes: dim 128 has qpv 2 and reports 16.
    return reader<Record>(self, [](const Record& r) { return int_from_u64(r.qpv * 8); });
}
PyObject* sign_bitmap_byte_size(PyObject* self, void*) {
    // Counts the stored words in use, not the vector's spare capacity or the size of the object
    // around it.
    return reader<Record>(self, [](const Record& r) { return int_from_u64(r.words.size() * 8); });
}

PyObject* sign_bitmap_repr(PyObject* self) {
    return reader<Record>(self, [](const Record& r) {
        return str_from(format("SignBitmap(dim={}, n={})", r.dim, r.n_vectors));
    });
}

// Pastes the prefix to form sign_bitmap_write and sign_bitmap_load, which the table below names;
// the expansion must therefore come first.
QUIBRE_PERSISTENCE_FUNCTIONS(sign_bitmap, Record, ClassId::SignBitmap, rank_io::write_sign_bitmap,
                             rank_io::read_sign_bitmap)

PyMethodDef sign_bitmap_methods[] = {
    {"add", fastcall(sign_bitmap_add), METH_FASTCALL | METH_KEYWORDS, "add($self, vectors)\n--\n\n"},
    {"top_m_candidates", fastcall(sign_bitmap_top_m_candidates), METH_FASTCALL | METH_KEYWORDS,
     "top_m_candidates($self, query, m)\n--\n\nTop-`m` candidate doc IDs for a single query, ranked by ascending "
     "Hamming\ndistance (= descending sign agreement). Returns a 1-D `uint32` array of\nlength `min(m, len(index))`."},
    {"top_m_candidates_batched", fastcall(sign_bitmap_top_m_candidates_batched), METH_FASTCALL | METH_KEYWORDS,
     "top_m_candidates_batched($self, queries, m)\n--\n\nBatched: streams the sign-bitmap corpus once per CHUNK=8 "
     "queries via the\nAVX-512 VPOPCNTDQ XOR-popcount kernel. `queries` is a flat `(batch, dim)`\narray. Returns a "
     "2-D `uint32` array of shape `(batch, m_eff)` where\n`m_eff = min(m, len(index))`. The second dimension is "
     "`m_eff` regardless of\n`batch` — an empty queries array (`batch=0`) returns shape `(0, m_eff)`,\nnot `(0, 0)`, "
     "so callers get a consistent column count across batched calls."},
    {"score_all", fastcall(sign_bitmap_score_all), METH_FASTCALL | METH_KEYWORDS,
     "score_all($self, query)\n--\n\nDense full-corpus sign-agreement scores for a single query. Returns a\n1-D "
     "`uint32` array of length `len(index)`, aligned by document id."},
    {"score_all_batched", fastcall(sign_bitmap_score_all_batched), METH_FASTCALL | METH_KEYWORDS,
     "score_all_batched($self, queries)\n--\n\nBatched dense full-corpus sign-agreement scores. Returns a 2-D "
     "`uint32`\narray of shape `(batch, len(index))`, aligned by query row and document id."},
    {"build_query_bitmap", fastcall(sign_bitmap_build_query_bitmap), METH_FASTCALL | METH_KEYWORDS,
     "build_query_bitmap($self, query)\n--\n\nBuild the query-side sign bitmap from an FP32 query, returned as a "
     "1-D\n`uint64` array of `dim / 64` words (`bit j` set iff `q[j] > 0`)."},
    {"is_empty", reinterpret_cast<PyCFunction>(is_empty_method<Record>), METH_NOARGS, kIsEmptyDoc},
    {"write", fastcall(sign_bitmap_write), METH_FASTCALL | METH_KEYWORDS,
     "write($self, path)\n--\n\nPersist the sign-bitmap payload to a `.qbsb` file. Format: 13-byte header\n(`QBSB` "
     "magic + version + dim + n_vectors) + LE u64 bitmaps.\n\n`path` is forwarded to the filesystem unmodified — no "
     "`..` / traversal\nsanitisation — so treat it as trusted input (see the module docstring)."},
    {"load", fastcall(sign_bitmap_load), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "load($cls, path)\n--\n\nLoad a `SignBitmap` from a `.qbsb` file previously written by\n[`SignBitmap::write`] "
     "(legacy `.znsb` files are also accepted). Raises\n`IOError` if the file is missing, malformed, or its payload "
     "length\ndisagrees with the header-declared shape.\n\n`path` is forwarded to the filesystem unmodified — no "
     "`..` / traversal\nsanitisation — so treat it as trusted input (see the module docstring)."},
    {nullptr, nullptr, 0, nullptr},
};

// No setters, so assignment from Python fails. dim comes from the shared getter template, the
// others from the readers above, and the null entry ends the list.
PyGetSetDef sign_bitmap_getset[] = {
    {"dim", dim_getter<Record>, nullptr, nullptr, nullptr},
    {"bytes_per_vec", sign_bitmap_bytes_per_vec, nullptr, nullptr, nullptr},
    {"byte_size", sign_bitmap_byte_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Ties the constructor, repr and both tables to Record. The tables are static, so they outlive the
// type built from this spec; the prefix before the dot becomes the class's __module__.
PyType_Spec* sign_bitmap_class_spec() {
    return class_spec<Record>("builtins.SignBitmap", sign_bitmap_new, sign_bitmap_repr, "SignBitmap(dim)\n--\n\n",
                              sign_bitmap_methods, sign_bitmap_getset);
}

}  // namespace quibre::py
