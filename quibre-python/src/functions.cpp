// The ten module functions: the ordinal transforms themselves and the
// evaluation search over an unstored corpus.
#include "classes.hpp"
#include "quant.hpp"
#include "rank.hpp"

namespace quibre::py {

namespace {

constexpr const char* kCallerNotContiguous = "array must be C-contiguous; call np.ascontiguousarray() first";

// These widths divide a byte into whole codes: 8, 4 or 2 of them. A width of 3 would leave codes
// straddling bytes.
bool packing_bits(std::uint8_t bits) { return bits == 1 || bits == 2 || bits == 4; }

void require_packing_bits(std::uint8_t bits) {
    if (!packing_bits(bits)) raise(PyExc_ValueError, "bits must be 1, 2, or 4");
}

// Tests the upper end only. At 7 bits the largest bucket index is 127, and bits = 0 passes with
// the single bucket 0.
void require_bucket_bits(std::uint8_t bits) {
    if (bits >= 8) raise(PyExc_ValueError, "bits must be <= 7");
}

template <std::size_t N, class Body>
PyObject* function(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
    // Binding happens inside entry, so a wrong argument list and an exception from the body take
    // the same way out. Unlike method(), there is no instance and hence no borrow flag to take.
    return entry([&]() -> Ref { return body(bind(sig, args, nargs, kwnames)); });
}

// The parameter list that METH_FASTCALL | METH_KEYWORDS calls for. The unnamed first parameter is
// the module object, which none of these functions use.
#define QUIBRE_FN(name) PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

// The order of the names fixes the indices into a, so a[0] is "v". The null class makes error
// texts read "rank_transform()".
constexpr Signature<1> kRankTransform{nullptr, "rank_transform", {"v"}};
QUIBRE_FN(fn_rank_transform) {
    return function(kRankTransform, args, nargs, kwnames, [](auto a) {
        np::ArrayBorrow v = as_f32_1d(a[0], std::nullopt);
        require_f32_block(v);
        // Ranks run from 0 to the length minus one and are stored as uint16. The longest input let
        // through, 65535 values, has 65534 as its top rank.
        if (v.size() >= 65536) raise(PyExc_ValueError, format("length {} exceeds u16::MAX ({})", v.size(), 65535));
        const std::vector<float> values = copy_f32(v);
        std::vector<std::uint16_t> ranks = rank::rank_transform(values);
        // Read before the move: the arguments of result_array are evaluated in no fixed order, and
        // a moved-from vector need not keep its size.
        const std::uint64_t n = ranks.size();
        return np::result_array(std::move(ranks), n);
    });
}

constexpr Signature<3> kRankToBucket{nullptr, "rank_to_bucket", {"rank", "d", "bits"}};
QUIBRE_FN(fn_rank_to_bucket) {
    return function(kRankToBucket, args, nargs, kwnames, [](auto a) {
        // Arguments are converted in parameter order, so with several bad ones the first is
        // reported.
        std::uint16_t rank = to_u16(a[0], "rank");
        std::uint64_t d = to_u64(a[1], "d");
        std::uint8_t bits = to_u8(a[2], "bits");
        require_bucket_bits(bits);
        // Comes before the rank test, which would also refuse d = 0, since no rank is below 0, but
        // with a less fitting message.
        if (d == 0) raise(PyExc_ValueError, "d must be > 0");
        // Ranks count from 0, so with d = 8 the last valid rank is 7.
        if (rank >= d) raise(PyExc_ValueError, format("rank ({}) must be < d ({})", rank, d));
        return int_from_u64(rank::rank_to_bucket(rank, d, bits));
    });
}

constexpr Signature<2> kBucketRanks{nullptr, "bucket_ranks", {"ranks", "bits"}};
QUIBRE_FN(fn_bucket_ranks) {
    return function(kBucketRanks, args, nargs, kwnames, [](auto a) {
        np::ArrayBorrow ranks = np::exact_array_param(a[0], NPY_UINT16, "ranks");
        std::uint8_t bits = to_u8(a[1], "bits");
        require_bucket_bits(bits);
        std::span<const std::uint16_t> r = np::contiguous_1d<std::uint16_t>(ranks);
        // The array's own length serves as d: an array of three may hold 0, 1 and 2. Only the
        // range is checked, so repeated ranks pass, and an empty array has nothing to refuse.
        for (std::uint16_t x : r) {
            if (x >= r.size()) raise(PyExc_ValueError, format("rank ({}) must be < d ({})", x, r.size()));
        }
        std::vector<std::uint8_t> codes = rank::bucket_ranks(r, bits);
        const std::uint64_t n = codes.size();
        return np::result_array(std::move(codes), n);
    });
}

constexpr Signature<2> kPackBuckets{nullptr, "pack_buckets", {"buckets", "bits"}};
QUIBRE_FN(fn_pack_buckets) {
    return function(kPackBuckets, args, nargs, kwnames, [](auto a) {
        np::ArrayBorrow buckets = np::exact_array_param(a[0], NPY_UINT8, "buckets");
        std::uint8_t bits = to_u8(a[1], "bits");
        require_packing_bits(bits);
        std::span<const std::uint8_t> codes = np::contiguous_1d<std::uint8_t>(buckets);
        // With bits = 2, a byte holds 4 codes and each code has 4 possible values, 0 to 3.
        const unsigned cpb = 8u / bits, levels = 1u << bits;
        // Only whole bytes are packed, with no padding. At bits = 2, 8 codes fill 2 bytes, while 6
        // codes are refused.
        if (codes.size() % cpb != 0) {
            raise(PyExc_ValueError, format("len {} must be a multiple of {} for bits = {}", codes.size(), cpb, bits));
        }
        for (std::uint8_t b : codes) {
            // Any bit above the code's field makes the shifted value nonzero. At bits = 2, 3 >> 2
            // is 0 and passes, while 5 >> 2 is 1 and raises.
            if ((b >> bits) != 0) {
                raise(PyExc_ValueError, format("bucket value {} out of range [0, {}) for bits = {}", b, levels, bits));
            }
        }
        std::vector<std::uint8_t> packed = rank::pack_buckets(codes, bits);
        const std::uint64_t n = packed.size();
        return np::result_array(std::move(packed), n);
    });
}

constexpr Signature<3> kUnpackBuckets{nullptr, "unpack_buckets", {"packed", "d", "bits"}};
QUIBRE_FN(fn_unpack_buckets) {
    return function(kUnpackBuckets, args, nargs, kwnames, [](auto a) {
        np::ArrayBorrow packed = np::exact_array_param(a[0], NPY_UINT8, "packed");
        std::uint64_t d = to_u64(a[1], "d");
        std::uint8_t bits = to_u8(a[2], "bits");
        require_packing_bits(bits);
        std::span<const std::uint8_t> bytes = np::contiguous_1d<std::uint8_t>(packed);
        const std::uint64_t cpb = 8u / bits;
        std::uint64_t codes;
        // Three bytes at bits = 2 hold 12 codes, so d must be 12. Comparing the product also
        // refuses a d that does not fill its last byte, and the overflow check keeps a wrapped
        // product from matching d by chance.
        if (__builtin_mul_overflow(static_cast<std::uint64_t>(bytes.size()), cpb, &codes) || codes != d) {
            raise(PyExc_ValueError, format("packed length {} * {} codes/byte != d = {}", bytes.size(), cpb, d));
        }
        std::vector<std::uint8_t> out = rank::unpack_buckets(bytes, d, bits);
        // The check above has tied d to the real input size, so it can serve as the length of the
        // result.
        return np::result_array(std::move(out), d);
    });
}

constexpr Signature<2> kBytesPerVec{nullptr, "rankquant_bytes_per_vec", {"d", "bits"}};
QUIBRE_FN(fn_rankquant_bytes_per_vec) {
    return function(kBytesPerVec, args, nargs, kwnames, [](auto a) {
        std::uint64_t d = to_u64(a[0], "d");
        std::uint8_t bits = to_u8(a[1], "bits");
        require_packing_bits(bits);
        const std::uint64_t cpb = 8u / bits;
        // With d = 1024 and bits = 2 the result is 1024 / 4 = 256 bytes. A d of 10 leaves a
        // remainder of 2 and is refused; d = 0 passes and gives 0.
        if (d % cpb != 0) raise(PyExc_ValueError, format("d {} must be a multiple of {} for bits = {}", d, cpb, bits));
        return int_from_u64(d / cpb);
    });
}

constexpr Signature<2> kBucketCentre{nullptr, "bucket_centre", {"bucket", "bits"}};
QUIBRE_FN(fn_bucket_centre) {
    return function(kBucketCentre, args, nargs, kwnames, [](auto a) {
        std::uint8_t bucket = to_u8(a[0], "bucket");
        std::uint8_t bits = to_u8(a[1], "bits");
        require_bucket_bits(bits);
        const unsigned levels = 1u << bits;
        // With bits = 3 there are 8 levels, so 7 is the last valid bucket.
        if (bucket >= levels) {
            raise(PyExc_ValueError, format("bucket {} out of range [0, {}) for bits = {}", bucket, levels, bits));
        }
        return float_from_f32(rank::bucket_centre(bucket, bits));
    });
}

constexpr Signature<1> kRankNorm{nullptr, "rank_norm", {"d"}};
QUIBRE_FN(fn_rank_norm) {
    // Needs only the length, not a vector. For d = 3 the documented formula gives sqrt(3 * 8 / 12)
    // = sqrt(2), which is the norm of the centred ranks -1, 0, 1.
    return function(kRankNorm, args, nargs, kwnames,
                    [](auto a) { return float_from_f32(rank::rank_norm(to_u64(a[0], "d"))); });
}

constexpr Signature<2> kRankquantNorm{nullptr, "rankquant_norm", {"d", "bits"}};
QUIBRE_FN(fn_rankquant_norm) {
    return function(kRankquantNorm, args, nargs, kwnames, [](auto a) {
        std::uint64_t d = to_u64(a[0], "d");
        std::uint8_t bits = to_u8(a[1], "bits");
        // Narrower than the check in bucket_centre: bits = 3 is accepted there but not here.
        require_packing_bits(bits);
        return float_from_f32(rank::rankquant_norm(d, bits));
    });
}

constexpr Signature<4> kEvalSearch{nullptr, "rankquant_eval_search", {"corpus", "queries", "bits", "k"}};
QUIBRE_FN(fn_rankquant_eval_search) {
    return function(kEvalSearch, args, nargs, kwnames, [](auto a) {
        // The two numbers are converted before the matrices, so a bad bits or k is reported
        // without any work on the arrays.
        std::uint8_t bits = to_u8(a[2], "bits");
        std::uint64_t k = to_u64(a[3], "k");
        // Wider than the packing widths, since nothing is stored here, but zero is refused, unlike
        // in require_bucket_bits.
        if (bits < 1 || bits > 7) raise(PyExc_ValueError, "bits must be in 1..=7");
        std::uint64_t width;
        // The width is the corpus's column count. A two-dimensional float32 array gives it
        // directly; other input has to pass gate_float_ndim before its second axis is asked for.
        if (np::is_array_of(a[0], NPY_FLOAT32, 2)) {
            width = static_cast<std::uint64_t>(PyArray_DIMS(np::as_array(a[0]))[1]);
        } else {
            gate_float_ndim(a[0], 2);
            width = axis_len(a[0], 1);
        }
        // Checked before either matrix is converted or copied, so an unusable width is refused
        // early.
        if (width < 2 || width > MAX_DIM) {
            raise(PyExc_ValueError, format("corpus width must be in [2, {}]", MAX_DIM));
        }
        // The corpus sets the width for both conversions, because every query is compared with
        // corpus rows of that same length.
        np::ArrayBorrow corpus = as_f32_2d(a[0], width);
        np::ArrayBorrow queries = as_f32_2d(a[1], width);
        // The copies are made while the interpreter lock is held. Once it is released, other
        // threads may write to the arrays, but not to these vectors.
        std::vector<float> corpus_copy = copy_f32(corpus);
        std::vector<float> queries_copy = copy_f32(queries);
        // The lambda touches only C++ vectors and numbers, as required without the lock. If the
        // search throws, the lock is taken again during unwinding, before entry sets the Python
        // exception.
        SearchResult res =
            without_gil([&] { return quant::rankquant_eval_search(corpus_copy, queries_copy, width, bits, k); });
        // Creates Python objects, so it has to stay outside the lambda, where the lock is held
        // again.
        return search_result_tuple(std::move(res));
    });
}

#undef QUIBRE_FN

// The flags must agree with the parameter list of QUIBRE_FN. The first line of each docstring, up
// to the "--" marker, is what Python exposes as the text signature, so it has to be kept in step
// with the matching Signature by hand.
PyMethodDef functions[] = {
    {"rank_transform", fastcall(fn_rank_transform), METH_FASTCALL | METH_KEYWORDS,
     "rank_transform(v)\n--\n\nDimension-wise rank transform: `out[k]` = rank of `v[k]` among `v` (ties\nbroken by "
     "index), equivalent to numpy `argsort(argsort(v))`. Returns a 1-D\n`uint16` array; `len(v)` must be <= 65535 (the "
     "u16 rank invariant)."},
    {"rank_to_bucket", fastcall(fn_rank_to_bucket), METH_FASTCALL | METH_KEYWORDS,
     "rank_to_bucket(rank, d, bits)\n--\n\nBucket a single rank into one of `1 << bits` equal-width bins on `[0, d)`."},
    {"bucket_ranks", fastcall(fn_bucket_ranks), METH_FASTCALL | METH_KEYWORDS,
     "bucket_ranks(ranks, bits)\n--\n\nBucket every entry of a rank vector. Returns a 1-D `uint8` array."},
    {"pack_buckets", fastcall(fn_pack_buckets), METH_FASTCALL | METH_KEYWORDS,
     "pack_buckets(buckets, bits)\n--\n\nPack bucket indices (each in `[0, 1 << bits)`) into a dense byte stream.\n"
     "`bits` ∈ {1, 2, 4}; `len(buckets)` must be a multiple of `8 / bits`."},
    {"unpack_buckets", fastcall(fn_unpack_buckets), METH_FASTCALL | METH_KEYWORDS,
     "unpack_buckets(packed, d, bits)\n--\n\nUnpack a `bits`-bit packed byte stream into `d` bucket indices (inverse "
     "of\n`pack_buckets`). Returns a 1-D `uint8` array."},
    {"rankquant_bytes_per_vec", fastcall(fn_rankquant_bytes_per_vec), METH_FASTCALL | METH_KEYWORDS,
     "rankquant_bytes_per_vec(d, bits)\n--\n\nBytes per packed RankQuant document at dimension `d` and bit width "
     "`bits`."},
    {"bucket_centre", fastcall(fn_bucket_centre), METH_FASTCALL | METH_KEYWORDS,
     "bucket_centre(bucket, bits)\n--\n\nMean-centred value of a bucket index for a `bits`-bit RankQuant scheme."},
    {"rank_norm", fastcall(fn_rank_norm), METH_FASTCALL | METH_KEYWORDS,
     "rank_norm(d)\n--\n\nAnalytical L2 norm of a mean-centred rank vector of length `d`:\n`sqrt(d * (d^2 - 1) / "
     "12)`."},
    {"rankquant_norm", fastcall(fn_rankquant_norm), METH_FASTCALL | METH_KEYWORDS,
     "rankquant_norm(d, bits)\n--\n\nAnalytical L2 norm of a mean-centred `bits`-bit RankQuant vector of length\n`d` "
     "(assumes uniform bucket composition, exact for permutation ranks)."},
    {"rankquant_eval_search", fastcall(fn_rankquant_eval_search), METH_FASTCALL | METH_KEYWORDS,
     "rankquant_eval_search(corpus, queries, bits, k)\n--\n\nEval-only symmetric RankQuant-style search for arbitrary "
     "`bits` in `1..=7`.\n\nThis rank-transforms and buckets the raw `corpus`/`queries` matrices on the\nfly, so it "
     "supports non-byte-aligned widths such as `bits=3` without changing\n`RankQuant` storage or `.qbrq` persistence. "
     "Returns `(scores, indices)` with\nthe same shape contract as `RankQuant.search`."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Hands out the static table itself. The interpreter keeps pointers to its entries for as long as
// the functions exist, so a temporary copy would not do.
PyMethodDef* module_functions() { return functions; }

}  // namespace quibre::py
