#include "rank.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "failure.hpp"
#include "k_search.hpp"
#include "pool.hpp"
#include "util.hpp"
#include "vector_paths.hpp"

#if QUIBRE_X86_64_VECTOR
#include <emmintrin.h>
#endif

namespace quibre::rank {

namespace {

bool valid_pack_bits(std::uint8_t bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8; }

// Below this many coordinates a comparison sort of the keys is as fast.
constexpr std::size_t kRadixMinDim = 80;

// Sorts the keys (a 32-bit order above a 16-bit index) by their order bits,
// one byte a pass from the lowest. Every pass is stable and the keys start in
// index order, so equal orders stay in ascending index order: the result is
// the keys in ascending order, as a comparison sort would give.
void radix_sort_keys(std::vector<std::uint64_t>& keys) {
    const std::size_t d = keys.size();
    std::uint32_t count[4][256] = {};
    for (std::uint64_t k : keys) {
        for (unsigned p = 0; p < 4; ++p) ++count[p][(k >> (16 + 8 * p)) & 0xff];
    }
    std::vector<std::uint64_t> other(d);
    for (unsigned p = 0; p < 4; ++p) {
        const unsigned shift = 16 + 8 * p;
        // A byte shared by every key leaves the order as it is.
        if (count[p][(keys[0] >> shift) & 0xff] == d) continue;
        std::uint32_t next[256];
        std::uint32_t sum = 0;
        for (unsigned b = 0; b < 256; ++b) {
            next[b] = sum;
            sum += count[p][b];
        }
        for (std::uint64_t k : keys) other[next[(k >> shift) & 0xff]++] = k;
        keys.swap(other);
    }
}

// Fills out with the ranks of v; d <= 65535 and v finite, checked by callers.
// Each coordinate becomes one integer key: the value's position in the float
// order (with -0.0 folded into +0.0, so equal values get equal keys) above its
// index. The keys are distinct, so sorting them gives the one permutation that
// orders by value, then by ascending index, whatever sort is used; sorting
// plain integers is several times faster than sorting indices through a
// comparison of the values they point at.
void ranks_of(std::span<const float> v, std::span<std::uint16_t> out) {
    const std::size_t d = v.size();
    if (d == 0) return;
    if (d == 1) {
        out[0] = 0;
        return;
    }
    std::vector<std::uint64_t> keys(d);
    for (std::size_t i = 0; i < d; ++i) {
        const float x = v[i] + 0.0f;  // -0.0 + 0.0 is +0.0
        const auto order = static_cast<std::uint32_t>(total_order_key(x)) ^ 0x80000000u;
        keys[i] = (static_cast<std::uint64_t>(order) << 16) | i;
    }
    if (d < kRadixMinDim) {
        std::sort(keys.begin(), keys.end());
    } else {
        radix_sort_keys(keys);
    }
    for (std::size_t r = 0; r < d; ++r) out[keys[r] & 0xffffu] = static_cast<std::uint16_t>(r);
}

}  // namespace

std::vector<std::uint16_t> rank_transform(std::span<const float> v) {
    if (v.size() >= 65536) fail("dim must fit in u16");
    util::check_finite(v);
    std::vector<std::uint16_t> out(v.size(), 0);
    ranks_of(v, out);
    return out;
}

void rank_transform_into(std::span<const float> v, std::span<std::uint16_t> out) {
    if (out.size() != v.size()) fail("out must have the same length as v");
    if (v.size() > 65535) fail("dim must fit in u16");
    util::check_finite(v);
    ranks_of(v, out);
}

std::uint8_t rank_to_bucket(std::uint16_t rank, std::uint64_t d, std::uint8_t bits) {
    if (bits > 8) fail("bits too large");
    if (d == 0) fail("d must be positive");
    if (rank >= d) fail(format("rank ({}) must be < d ({})", rank, d));
    return static_cast<std::uint8_t>((static_cast<std::uint64_t>(rank) << bits) / d);
}

std::vector<std::uint8_t> bucket_ranks(std::span<const std::uint16_t> ranks, std::uint8_t bits) {
    if (bits > 8) fail("bits too large");
    std::vector<std::uint8_t> out(ranks.size());
    const std::uint64_t d = ranks.size();
    for (std::size_t i = 0; i < ranks.size(); ++i) out[i] = rank_to_bucket(ranks[i], d, bits);
    return out;
}

std::vector<std::uint8_t> pack_buckets(std::span<const std::uint8_t> codes, std::uint8_t bits) {
    if (!valid_pack_bits(bits)) fail("bits must be 1, 2, 4, or 8");
    const std::uint64_t cpb = 8 / bits;
    const std::uint64_t d = codes.size();
    // Formatted only on failure: this runs for every packed row and every scan.
    if (d % cpb != 0) {
        assert_eq(d % cpb, 0u, format("d ({}) must be a multiple of codes_per_byte ({}) for bits = {}", d, cpb, bits));
    }
    const unsigned levels = 1u << bits;
    std::vector<std::uint8_t> out(d / cpb, 0);
    for (std::uint64_t i = 0; i < d; ++i) {
        unsigned code = codes[i];
        if (code > levels - 1) {
            fail(format("bucket code {} out of range: every code must be < 1 << bits ({})", code, levels));
        }
        out[i / cpb] |= static_cast<std::uint8_t>(code << (bits * (cpb - 1 - i % cpb)));
    }
    return out;
}

std::vector<std::uint8_t> unpack_buckets(std::span<const std::uint8_t> packed, std::uint64_t d, std::uint8_t bits) {
    if (!valid_pack_bits(bits)) fail("bits must be 1, 2, 4, or 8");
    const std::uint64_t cpb = 8 / bits;
    assert_eq(static_cast<std::uint64_t>(packed.size()) * cpb, d);
    const unsigned mask = (1u << bits) - 1;
    std::vector<std::uint8_t> out(d);
    for (std::uint64_t i = 0; i < d; ++i) {
        out[i] = static_cast<std::uint8_t>((packed[i / cpb] >> (bits * (cpb - 1 - i % cpb))) & mask);
    }
    return out;
}

std::uint64_t packed_bytes_per_vec(std::uint64_t d, std::uint8_t bits) {
    if (!valid_pack_bits(bits)) fail("bits must be 1,2,4,8");
    const std::uint64_t cpb = 8 / bits;
    // Formatted only on failure: this runs for every packed row and every scan.
    if (d % cpb != 0) {
        assert_eq(d % cpb, 0u, format("d ({}) must be a multiple of codes_per_byte ({}) for bits = {}", d, cpb, bits));
    }
    return d / cpb;
}

float bucket_centre(std::uint8_t bucket, std::uint8_t bits) {
    if (bits > 8) fail("bits too large");
    const unsigned levels = 1u << bits;
    if (bucket >= levels) fail(format("bucket {} out of range for bits = {}", bucket, bits));
    return static_cast<float>(bucket) - static_cast<float>(levels - 1) / 2.0f;
}

float rank_norm(std::uint64_t d) {
    double x = static_cast<double>(d);
    double t = x * x;
    t = t + (-1.0);
    t = t * x;
    t = t / 12.0;
    return static_cast<float>(std::sqrt(t));
}

float rankquant_norm(std::uint64_t d, std::uint8_t bits) {
    if (!valid_pack_bits(bits)) fail("bits must be 1,2,4,8");
    double l = static_cast<double>(1u << bits);
    double t = l * l;
    t = t + (-1.0);
    t = t / 12.0;
    t = t * static_cast<double>(d);
    return static_cast<float>(std::sqrt(t));
}

// ---------------------------------------------------------------------------
// rank::Rank

namespace {

// Queries are processed in blocks so that a stored row, once in cache, is
// scored against several queries. Each score is still computed in a fixed
// order by whichever task scores that row, and the best k of a query do not
// depend on how its rows are split (k_search.hpp): blocking never changes a
// result.
constexpr std::size_t kQueryBlock = 16;

// The centred query ranks qc = 2q - (d - 1) of a permutation sum to zero, so
// sum (2r - (d - 1)) qc = 2 sum r qc: the stored ranks enter the kernel as
// they are, with no centring pass per row. The narrow kernel multiplies 16-bit
// values into 32-bit sums; by Cauchy-Schwarz every partial sum is at most
// sqrt(sum r^2 * sum qc^2), which for d <= kNarrowDimLimit stays below 2^31.
constexpr std::uint64_t kNarrowDimLimit = 1800;

// Dot products of two stored rows with four centred queries at once: each row
// value is loaded once for four queries, each query value once for two rows.
// The sums are exact integers, so any order gives the same result.
template <class Acc, class Elem, class RowElem>
void dot_2x4(const RowElem* __restrict r0, const RowElem* __restrict r1, const Elem* const* q, std::size_t dim,
             Acc out[8]) {
    const Elem* __restrict q0 = q[0];
    const Elem* __restrict q1 = q[1];
    const Elem* __restrict q2 = q[2];
    const Elem* __restrict q3 = q[3];
    Acc a00 = 0, a01 = 0, a02 = 0, a03 = 0, a10 = 0, a11 = 0, a12 = 0, a13 = 0;
    for (std::size_t c = 0; c < dim; ++c) {
        const Acc x0 = r0[c], x1 = r1[c];
        const Acc y0 = q0[c], y1 = q1[c], y2 = q2[c], y3 = q3[c];
        a00 += x0 * y0;
        a01 += x0 * y1;
        a02 += x0 * y2;
        a03 += x0 * y3;
        a10 += x1 * y0;
        a11 += x1 * y1;
        a12 += x1 * y2;
        a13 += x1 * y3;
    }
    out[0] = a00, out[1] = a01, out[2] = a02, out[3] = a03;
    out[4] = a10, out[5] = a11, out[6] = a12, out[7] = a13;
}

// f(rank) of every coordinate of queries q0 .. q0 + qn, one row of dim each.
template <class Elem, class F>
std::vector<Elem> query_ranks_as(std::span<const float> queries, std::size_t q0, std::size_t qn, std::size_t dim, F f) {
    std::vector<Elem> out(qn * dim);
    std::vector<std::uint16_t> q(dim);
    for (std::size_t j = 0; j < qn; ++j) {
        rank_transform_into(queries.subspan((q0 + j) * dim, dim), q);
        for (std::size_t c = 0; c < dim; ++c) out[j * dim + c] = static_cast<Elem>(f(static_cast<std::int32_t>(q[c])));
    }
    return out;
}

// The centred ranks qc = 2q - (d - 1) of queries q0 .. q0 + qn.
template <class Elem>
std::vector<Elem> centred_query_ranks(std::span<const float> queries, std::size_t q0, std::size_t qn, std::size_t dim) {
    const auto dm1 = static_cast<std::int32_t>(dim - 1);
    return query_ranks_as<Elem>(queries, q0, qn, dim, [dm1](std::int32_t q) { return 2 * q - dm1; });
}

// Stored rows r0 .. r0 + n_vectors - 1 of an index: a k-search offers them
// to its collectors as ids 0 .. n_vectors - 1 (k_search::run adds r0).
struct RowView {
    const std::uint16_t* ranks;
    std::uint64_t n_vectors;
    std::uint64_t dim;
};

// acc / 4 with acc = 2 * sum r qc, that is (sum r qc) / 2: exact in float.
template <class Acc>
float symmetric_score(Acc half, float scale) {
    return (static_cast<float>(2 * static_cast<std::int64_t>(half)) / 4.0f) * scale;
}

template <class Acc, class Elem>
void symmetric_block(const RowView& idx, std::span<const float> queries, std::size_t q0, std::size_t qn,
                     float scale, std::vector<TopK>& tops) {
    // Stored ranks are read as Elem: below 2^15 for the narrow kernel.
    using RowElem = std::conditional_t<std::is_same_v<Elem, std::int16_t>, std::int16_t, std::uint16_t>;
    const std::size_t dim = idx.dim;
    const std::vector<Elem> qc = centred_query_ranks<Elem>(queries, q0, qn, dim);
    const auto* base = reinterpret_cast<const RowElem*>(idx.ranks);
    for (std::uint64_t i = 0; i < idx.n_vectors; i += 2) {
        const bool pair = i + 1 < idx.n_vectors;
        const RowElem* r0 = base + i * dim;
        const RowElem* r1 = pair ? r0 + dim : r0;
        for (std::size_t j = 0; j < qn; j += 4) {
            // A short last group repeats its final query; the copies are not offered.
            const Elem* q[4];
            for (std::size_t t = 0; t < 4; ++t) q[t] = qc.data() + std::min(j + t, qn - 1) * dim;
            Acc acc[8];
            dot_2x4<Acc, Elem, RowElem>(r0, r1, q, dim, acc);
            for (std::size_t t = 0; t < 4 && j + t < qn; ++t) {
                tops[j + t].maybe_insert(i, symmetric_score(acc[t], scale));
                if (pair) tops[j + t].maybe_insert(i + 1, symmetric_score(acc[4 + t], scale));
            }
        }
    }
}

#if QUIBRE_X86_64_VECTOR

// The kernel on x86-64: 16-bit products summed pairwise into 32-bit lanes
// (pmaddwd, baseline SSE2), three stored rows against four queries per pass,
// so every row value is loaded once for four queries and every query value
// once for three rows. Dims above kNarrowDimLimit reuse it on shifted or split
// values (see below); the portable loop above serves other platforms.
//
// Twelve accumulators, three row registers and one product register fill the
// sixteen xmm registers exactly; each product is a register copy of a row, a
// multiply-add of that copy by an aligned query vector straight from memory,
// and one add. Compilers given the same block as intrinsics load the query
// into a seventeenth register and spill accumulators, so the loop is written
// out by hand.
constexpr std::size_t kRows = 3;
constexpr std::size_t kQueries = 4;
constexpr std::size_t kLanes = 8;  // 16-bit coordinates per vector

// Queries are packed per group of kQueries as [chunk][query][lane]: chunk c of
// the group is four vectors, the group's coordinates 8c .. 8c + 7. When dim is
// not a multiple of kLanes one more chunk follows, for the tail, whose lane l
// stands for coordinate tail_start(dim) + l; lanes already covered by the full
// chunks (the rows are read overlapping there) and lanes past dim hold zero.
std::size_t tail_start(std::size_t dim) { return dim >= kLanes ? dim - kLanes : 0; }

struct alignas(16) QueryLanes {
    std::int16_t v[kLanes];
};

// Shared by the hand-written 3 x 4 kernels below: op(query operand, row
// register, accumulator) for row vectors in xmm12 .. xmm14 against four query
// operands, accumulator 4 r + t for row r and query t; the twelve
// accumulators stored in that order to acc with the move mov.
#define QUIBRE_3X4(op, q0, q1, q2, q3)                                                                  \
    op(q0, 12, 0) op(q0, 13, 4) op(q0, 14, 8) op(q1, 12, 1) op(q1, 13, 5) op(q1, 14, 9) op(q2, 12, 2) \
        op(q2, 13, 6) op(q2, 14, 10) op(q3, 12, 3) op(q3, 13, 7) op(q3, 14, 11)
#define QUIBRE_STORE_12(mov)                                                                                        \
    mov " %%xmm0, 0(%[acc])\n\t" mov " %%xmm1, 16(%[acc])\n\t" mov " %%xmm2, 32(%[acc])\n\t" mov                \
        " %%xmm3, 48(%[acc])\n\t" mov " %%xmm4, 64(%[acc])\n\t" mov " %%xmm5, 80(%[acc])\n\t" mov               \
        " %%xmm6, 96(%[acc])\n\t" mov " %%xmm7, 112(%[acc])\n\t" mov " %%xmm8, 128(%[acc])\n\t" mov              \
        " %%xmm9, 144(%[acc])\n\t" mov " %%xmm10, 160(%[acc])\n\t" mov " %%xmm11, 176(%[acc])\n\t"

// acc[r * kQueries + t] = rows[r] . queries[t] in four 32-bit partial sums:
// `full` chunks from rows[r] on against the group's packed chunks at q, then,
// if tail_rows is not null, one more chunk from tail_rows[r] against the chunk
// after them. With kShifted every row value v is read as the 16-bit value
// v - *shift (eight equal lanes), wrapping.
template <bool kShifted>
void madd_3x4(const std::int16_t* const rows[kRows], const std::int16_t* const* tail_rows, const QueryLanes* q,
              std::size_t full, __m128i acc[kRows * kQueries], const __m128i* shift = nullptr) {
    const auto bytes = static_cast<std::ptrdiff_t>(full * sizeof(QueryLanes));
    // One index register walks up to zero: rows advance 16 bytes a chunk, the
    // packed queries 64, hence the scale of 4.
    std::ptrdiff_t i = -bytes;
    const char* r0 = reinterpret_cast<const char*>(rows[0]) + bytes;
    const char* r1 = reinterpret_cast<const char*>(rows[1]) + bytes;
    const char* r2 = reinterpret_cast<const char*>(rows[2]) + bytes;
    const char* qe = reinterpret_cast<const char*>(q) + kQueries * bytes;
    const std::int16_t* t0 = tail_rows ? tail_rows[0] : nullptr;
    const std::int16_t* t1 = tail_rows ? tail_rows[1] : nullptr;
    const std::int16_t* t2 = tail_rows ? tail_rows[2] : nullptr;
#define QUIBRE_MADD(qmem, row, a) \
    "movdqa %%xmm" #row ", %%xmm15\n\tpmaddwd " qmem ", %%xmm15\n\tpaddd %%xmm15, %%xmm" #a "\n\t"
#define QUIBRE_MADD_3X4(q0, q1, q2, q3) QUIBRE_3X4(QUIBRE_MADD, q0, q1, q2, q3)
#define QUIBRE_LOAD_ROWS(m0, m1, m2, fix) \
    "movdqu " m0 ", %%xmm12\n\tmovdqu " m1 ", %%xmm13\n\tmovdqu " m2 ", %%xmm14\n\t" fix
#define QUIBRE_KERNEL(fix)                                                                                        \
    asm volatile(                                                                                                 \
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"            \
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"            \
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"        \
        "test %[i], %[i]\n\t"                                                                                     \
        "jz 2f\n\t"                                                                                               \
        "1:\n\t" QUIBRE_LOAD_ROWS("(%[r0],%[i])", "(%[r1],%[i])", "(%[r2],%[i])", fix)                           \
            QUIBRE_MADD_3X4("(%[q],%[i],4)", "16(%[q],%[i],4)", "32(%[q],%[i],4)", "48(%[q],%[i],4)")         \
        "add $16, %[i]\n\t"                                                                                       \
        "jnz 1b\n\t"                                                                                              \
        "2:\n\t"                                                                                                  \
        "test %[t0], %[t0]\n\t"                                                                                   \
        "jz 3f\n\t" QUIBRE_LOAD_ROWS("(%[t0])", "(%[t1])", "(%[t2])", fix)                                       \
            QUIBRE_MADD_3X4("(%[q])", "16(%[q])", "32(%[q])", "48(%[q])")                                     \
        "3:\n\t"                                                                                                  \
        QUIBRE_STORE_12("movdqa")                                                                                 \
        : [i] "+r"(i)                                                                                             \
        : [r0] "r"(r0), [r1] "r"(r1), [r2] "r"(r2), [q] "r"(qe), [t0] "r"(t0), [t1] "r"(t1), [t2] "r"(t2),       \
          [acc] "r"(acc), [shift] "r"(shift)                                                                      \
        : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
          "xmm11", "xmm12", "xmm13", "xmm14", "xmm15")
    if constexpr (kShifted) {
        QUIBRE_KERNEL("psubw (%[shift]), %%xmm12\n\tpsubw (%[shift]), %%xmm13\n\tpsubw (%[shift]), %%xmm14\n\t");
    } else {
        QUIBRE_KERNEL("");
    }
#undef QUIBRE_KERNEL
#undef QUIBRE_LOAD_ROWS
#undef QUIBRE_MADD_3X4
#undef QUIBRE_MADD
}

// The four lane sums of each of a, b, c, d, as one vector.
__m128i lane_sums(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

// Queries per pass over the stored rows. Every group of three rows is
// fetched from memory once per pass and then scored against all of them from
// the first-level cache; the packed queries themselves (at most
// 64 * 1800 * 2 bytes) are read from the second-level cache, which costs the
// kernel little. With fewer queries a pass waits on memory.
constexpr std::size_t kNarrowQueryBlock = 64;
static_assert(kNarrowQueryBlock % kQueries == 0);

// Above kNarrowDimLimit the same 16-bit loop serves, on values shifted by
// m = (d - 1) / 2 so that each fits in 16 bits, |v - m| <= R = d - 1 - m, and
// with the dim cut into segments whose 32-bit lane sums cannot overflow; the
// segment sums are added up in 64 bits.
//
// Shifted: the kernel sums (r - m)(q - m) over the raw query ranks q. As r
// and q are both permutations of 0 .. d - 1, that is sum r q - m d (d - 1) +
// d m^2, and sum r qc = 2 sum r q - d (d - 1)^2 / 2. A lane gains at most
// 2 R^2 a chunk, the four lanes of a sum together 8 R^2.
//
// Split, where shifted segments would be shorter than kMinShiftedSegment
// chunks (dims above 7947): as the centred query ranks sum to zero, sum r qc = sum (r - m) qc, and each qc splits as
// 256 hi + lo, hi in [-256, 255], lo in [0, 255]. The two halves enter the
// kernel as two queries, so a group holds two real queries; the four lanes of
// a sum gain at most 2048 R a chunk.
enum class Method { narrow, shifted, split };

constexpr std::size_t kHalves = 2;
constexpr std::int64_t kLaneLimit = 0x7fffffff;
constexpr std::size_t kMinShiftedSegment = 16;

std::int64_t value_shift(std::size_t dim) { return static_cast<std::int64_t>((dim - 1) / 2); }

// Full chunks per segment, leaving room for the tail chunk in the last one;
// 0 when not even one chunk fits.
std::size_t segment_chunks(Method method, std::size_t dim) {
    const std::int64_t r = static_cast<std::int64_t>(dim) - 1 - value_shift(dim);
    const std::int64_t per_chunk = method == Method::shifted ? 8 * r * r : 2048 * r;
    return static_cast<std::size_t>(std::max<std::int64_t>(kLaneLimit / per_chunk - 1, 0));
}

// Queries per pass of the shifted method: as many as the narrow method's, but
// no more than keep their packed values within a share of the second-level
// cache, and no fewer than kQueryBlock.
constexpr std::size_t kShiftedPackBytes = 192 * 1024;

std::size_t shifted_query_block(std::size_t dim) {
    const std::size_t fit = kShiftedPackBytes / (dim * sizeof(std::int16_t)) / kQueries * kQueries;
    return std::clamp(fit, kQueryBlock, kNarrowQueryBlock);
}

Method wide_method(std::size_t dim) {
    return segment_chunks(Method::shifted, dim) >= kMinShiftedSegment ? Method::shifted : Method::split;
}

// Scores every row of the view against queries q0 .. q0 + qn, three rows by one
// query group at a time: four queries, or two split ones.
template <Method kMethod>
void symmetric_block_simd(const RowView& idx, std::span<const float> queries, std::size_t q0, std::size_t qn,
                          float scale, std::vector<TopK>& tops) {
    constexpr bool kWide = kMethod != Method::narrow;
    constexpr std::size_t kParts = kMethod == Method::split ? kHalves : 1;
    constexpr std::size_t kPerGroup = kQueries / kParts;
    const std::size_t dim = idx.dim;
    const std::size_t full = dim / kLanes;
    const bool tail = dim % kLanes != 0;
    const std::size_t chunks = full + (tail ? 1 : 0);
    const std::size_t groups = (qn + kPerGroup - 1) / kPerGroup;
    const std::int64_t m = value_shift(dim);
    using Value = std::conditional_t<kMethod == Method::split, std::int32_t, std::int16_t>;
    const auto less_m = [m](std::int32_t q) { return q - m; };
    const std::vector<Value> qv = kMethod == Method::shifted ? query_ranks_as<Value>(queries, q0, qn, dim, less_m)
                                                             : centred_query_ranks<Value>(queries, q0, qn, dim);
    const auto part = [](Value v, std::size_t p) -> std::int16_t {
        if constexpr (kMethod == Method::split) {
            return static_cast<std::int16_t>(p == 0 ? v >> 8 : v & 0xff);
        } else {
            return v;
        }
    };
    // Missing queries of a short last group are zero and are not offered.
    std::vector<QueryLanes> packed(groups * chunks * kQueries, QueryLanes{});
    const std::size_t ts = tail_start(dim);
    for (std::size_t j = 0; j < qn; ++j) {
        for (std::size_t p = 0; p < kParts; ++p) {
            QueryLanes* g = packed.data() + (j / kPerGroup) * chunks * kQueries + (j % kPerGroup) * kParts + p;
            for (std::size_t c = 0; c < full * kLanes; ++c) {
                g[(c / kLanes) * kQueries].v[c % kLanes] = part(qv[j * dim + c], p);
            }
            for (std::size_t l = 0; l < kLanes && tail; ++l) {
                const std::size_t c = ts + l;
                if (c >= full * kLanes && c < dim) g[full * kQueries].v[l] = part(qv[j * dim + c], p);
            }
        }
    }
    const auto* base = reinterpret_cast<const std::int16_t*>(idx.ranks);
    const std::size_t n = idx.n_vectors;
    // Rows shorter than one vector are scored from zero-padded copies.
    alignas(16) std::int16_t short_rows[kRows][kLanes] = {};
    alignas(16) __m128i acc[kRows * kQueries];
    alignas(16) std::int32_t sums[kRows * kQueries];
    const __m128i shift = _mm_set1_epi16(static_cast<std::int16_t>(m));
    const std::size_t segment = kWide ? segment_chunks(kMethod, dim) : full;
    const auto d64 = static_cast<std::int64_t>(dim);
    // sum r qc from a shifted sum: 2 (s + m d (d - 1) - d m^2) - d (d - 1)^2 / 2.
    const std::int64_t shifted_offset = 2 * (m * d64 * (d64 - 1) - d64 * m * m) - d64 * (d64 - 1) * (d64 - 1) / 2;
    // symmetric_score in four lanes: float(2 acc) / 4 is float(acc) * 0.5
    // exactly, as scaling by a power of two never rounds.
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 scale4 = _mm_set1_ps(scale);
    // A pair scoring below its collector's admission score would be dropped
    // by the offer, so it is not made; absent queries admit nothing.
    alignas(16) float admit_of[kNarrowQueryBlock];
    for (std::size_t j = 0; j < groups * kQueries && !kWide; ++j) {
        admit_of[j] = j < qn ? tops[j].admission_score() : std::numeric_limits<float>::infinity();
    }
    const std::size_t triple_bytes = kRows * dim * sizeof(std::int16_t);
    for (std::size_t i = 0; i < n; i += kRows) {
        // The three rows are adjacent: fetch the next three while these are
        // scored against every query group.
        if (i + kRows < n) {
            const char* next = reinterpret_cast<const char*>(base + (i + kRows) * dim);
            for (std::size_t b = 0; b < triple_bytes; b += 64) _mm_prefetch(next + b, _MM_HINT_T1);
        }
        // A short last group of rows repeats its final row; the copies are not offered.
        const std::size_t nr = std::min(kRows, n - i);
        const std::int16_t* rows[kRows];
        const std::int16_t* tail_rows[kRows];
        for (std::size_t r = 0; r < kRows; ++r) {
            rows[r] = base + (i + std::min(r, nr - 1)) * dim;
            if (tail && full > 0) tail_rows[r] = rows[r] + ts;
            if (tail && full == 0) {
                std::copy_n(rows[r], dim, short_rows[r]);
                tail_rows[r] = short_rows[r];
            }
        }
        for (std::size_t g = 0; g < groups; ++g) {
            const QueryLanes* qg = packed.data() + g * chunks * kQueries;
            if constexpr (kWide) {
                std::int64_t total[kRows * kQueries] = {};
                for (std::size_t s0 = 0; s0 < full; s0 += segment) {
                    const std::size_t len = std::min(segment, full - s0);
                    const bool last = s0 + len == full;
                    const std::int16_t* seg_rows[kRows] = {rows[0] + s0 * kLanes, rows[1] + s0 * kLanes,
                                                           rows[2] + s0 * kLanes};
                    madd_3x4<true>(seg_rows, tail && last ? tail_rows : nullptr, qg + s0 * kQueries, len, acc, &shift);
                    for (std::size_t r = 0; r < kRows; ++r) {
                        const __m128i* a = acc + r * kQueries;
                        auto* dst = reinterpret_cast<__m128i*>(sums + r * kQueries);
                        _mm_store_si128(dst, lane_sums(a[0], a[1], a[2], a[3]));
                    }
                    for (std::size_t k = 0; k < kRows * kQueries; ++k) total[k] += sums[k];
                }
                const std::size_t nu = std::min(kPerGroup, qn - g * kPerGroup);
                for (std::size_t u = 0; u < nu; ++u) {
                    TopK& top = tops[g * kPerGroup + u];
                    for (std::size_t r = 0; r < nr; ++r) {
                        const std::int64_t* t = total + r * kQueries + kParts * u;
                        const std::int64_t sum =
                            kMethod == Method::split ? 256 * t[0] + t[1] : 2 * t[0] + shifted_offset;
                        top.maybe_insert(i + r, symmetric_score(sum, scale));
                    }
                }
            } else {
                madd_3x4<false>(rows, tail ? tail_rows : nullptr, qg, full, acc);
                // The scores of a row against four queries at once; only those a
                // collector would keep are offered, in row order per query.
                float* admit = admit_of + g * kQueries;
                for (std::size_t r = 0; r < nr; ++r) {
                    const __m128i* a = acc + r * kQueries;
                    const __m128 sums4 = _mm_cvtepi32_ps(lane_sums(a[0], a[1], a[2], a[3]));
                    const __m128 sc = _mm_mul_ps(_mm_mul_ps(sums4, half), scale4);
                    auto hits = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(sc, _mm_load_ps(admit))));
                    if (hits == 0) continue;
                    alignas(16) float scores[kQueries];
                    _mm_store_ps(scores, sc);
                    for (; hits != 0; hits &= hits - 1) {
                        const auto t = static_cast<std::size_t>(std::countr_zero(hits));
                        TopK& top = tops[g * kQueries + t];
                        top.maybe_insert(i + r, scores[t]);
                        admit[t] = top.admission_score();
                    }
                }
            }
        }
    }
}

#endif

// The L2-normalised queries q0 .. q0 + qn, one row of dim each, and for each
// t = qsum x centre, its coordinates summed in index order from -0.0.
struct NormalisedQueries {
    std::vector<float> values;
    std::vector<float> offsets;
};

NormalisedQueries normalised_queries(std::span<const float> queries, std::size_t q0, std::size_t qn, std::size_t dim,
                                     float centre) {
    NormalisedQueries out{std::vector<float>(qn * dim), std::vector<float>(qn)};
    for (std::size_t j = 0; j < qn; ++j) {
        std::vector<float> v = util::l2_normalise(queries.subspan((q0 + j) * dim, dim));
        float s = -0.0f;
        for (float x : v) s = s + x;
        out.offsets[j] = s * centre;
        std::copy(v.begin(), v.end(), out.values.begin() + static_cast<std::ptrdiff_t>(j * dim));
    }
    return out;
}

#if QUIBRE_X86_64_VECTOR

// The asymmetric kernel on x86-64. Every (query, row) pair keeps its own
// strictly sequential sum, so the only freedom is to advance many pairs side
// by side: a multiply and an add per pair and coordinate, with each addition
// waiting four cycles on the one before it in its pair. Twelve rows (three
// vectors of four) against four queries give twelve independent chains of
// vector additions, enough to keep both floating-point ports busy with one
// multiply and one add a cycle; the twelve accumulators, three row vectors
// and one product fill the sixteen xmm registers.
//
// The rows of a panel are converted to float once, transposed to
// [coordinate][row] so that one vector holds four rows' coordinate c, and
// then scored against every query group of the pass. Each query value is
// stored four times over ([group][coordinate][query][lane], one cache line
// per coordinate of a group), so that it enters a multiply straight from
// memory, with no shuffle.
constexpr std::size_t kAsymVecs = 3;
constexpr std::size_t kAsymRows = 4 * kAsymVecs;
constexpr std::size_t kAsymQueries = 4;
constexpr std::size_t kAsymChains = kAsymVecs * kAsymQueries;

// Queries per pass: their packed values (64 bytes per coordinate of a group
// of four) within most of a 1 MiB second-level cache, from 16 to 128 queries.
// Converting a panel costs about one group's scoring, so the more groups a
// pass holds, the less that costs per query; measured at dims 128 to 1536,
// 960 KiB and 192 queries gained nothing, half these sizes lost 4 to 10%.
constexpr std::size_t kAsymPackBytes = 768 * 1024;
constexpr std::size_t kAsymMinBlock = 16;
constexpr std::size_t kAsymMaxBlock = 128;

std::size_t asymmetric_query_block(std::size_t dim) {
    const std::size_t fit = kAsymPackBytes / (dim * 4 * sizeof(float)) / kAsymQueries * kAsymQueries;
    return std::clamp<std::size_t>(fit, kAsymMinBlock, kAsymMaxBlock);
}

struct alignas(16) FloatLanes {
    float v[4];
};

// acc[v * kAsymQueries + t] = the dot products, coordinate by coordinate
// from +0.0, of rows 4v .. 4v + 3 of the panel with query t of the group.
//
// Written out by hand, as the integer kernel above: compilers given the same
// block as intrinsics keep a query vector in a seventeenth register and spill
// accumulators. Each product is a register copy of a row vector multiplied by
// the query's four copies straight from memory, then one add.
void asymmetric_3x4(const float* panel, const float* q, std::size_t dim, __m128 acc[kAsymChains]) {
    // One index register walks up to zero, 16 bytes a coordinate: the packed
    // queries advance 64 bytes a coordinate (scale 4), the panel 48.
    std::ptrdiff_t i = -static_cast<std::ptrdiff_t>(dim) * 16;
    const float* pe = panel + dim * kAsymRows;
    const float* qe = q + dim * kAsymQueries * 4;
#define QUIBRE_FMUL(qmem, row, a) \
    "movaps %%xmm" #row ", %%xmm15\n\tmulps " qmem ", %%xmm15\n\taddps %%xmm15, %%xmm" #a "\n\t"
    asm volatile(
        "xorps %%xmm0, %%xmm0\n\txorps %%xmm1, %%xmm1\n\txorps %%xmm2, %%xmm2\n\txorps %%xmm3, %%xmm3\n\t"
        "xorps %%xmm4, %%xmm4\n\txorps %%xmm5, %%xmm5\n\txorps %%xmm6, %%xmm6\n\txorps %%xmm7, %%xmm7\n\t"
        "xorps %%xmm8, %%xmm8\n\txorps %%xmm9, %%xmm9\n\txorps %%xmm10, %%xmm10\n\txorps %%xmm11, %%xmm11\n\t"
        "lea (%[i],%[i],2), %%rax\n\t"
        "1:\n\t"
        "movaps (%[p],%%rax), %%xmm12\n\tmovaps 16(%[p],%%rax), %%xmm13\n\tmovaps 32(%[p],%%rax), %%xmm14\n\t"
        QUIBRE_3X4(QUIBRE_FMUL, "(%[q],%[i],4)", "16(%[q],%[i],4)", "32(%[q],%[i],4)", "48(%[q],%[i],4)")
        "add $48, %%rax\n\t"
        "add $16, %[i]\n\t"
        "jnz 1b\n\t"
        QUIBRE_STORE_12("movaps")
        : [i] "+r"(i)
        : [p] "r"(pe), [q] "r"(qe), [acc] "r"(acc)
        : "cc", "memory", "rax", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
          "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#undef QUIBRE_FMUL
#undef QUIBRE_STORE_12
#undef QUIBRE_3X4
}

// Rows rows[0 .. kAsymRows) as floats into panel, [coordinate][row].
void fill_panel(const std::uint16_t* const rows[kAsymRows], std::size_t dim, float* panel) {
    const __m128i zero = _mm_setzero_si128();
    const std::size_t whole = dim / 4 * 4;
    for (std::size_t v = 0; v < kAsymVecs; ++v) {
        const std::uint16_t* const* rv = rows + 4 * v;
        float* out = panel + 4 * v;
        for (std::size_t c = 0; c < whole; c += 4) {
            __m128 x[4];
            for (std::size_t r = 0; r < 4; ++r) {
                const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rv[r] + c));
                x[r] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(w, zero));
            }
            _MM_TRANSPOSE4_PS(x[0], x[1], x[2], x[3]);
            for (std::size_t l = 0; l < 4; ++l) _mm_store_ps(out + (c + l) * kAsymRows, x[l]);
        }
        for (std::size_t c = whole; c < dim; ++c) {
            for (std::size_t r = 0; r < 4; ++r) out[c * kAsymRows + r] = static_cast<float>(rv[r][c]);
        }
    }
}

// Scores four rows from their dot products, inv x (dot - off), and offers
// those of the first `valid` lanes, rows first .. first + 3, that reach the
// collector's admission score; a pair scoring below it would be dropped by
// the offer, so it is not made.
inline void offer_four(__m128 dot, __m128 off, __m128 inv, std::size_t first, std::size_t valid, TopK& top,
                       float& admit) {
    const __m128 sc = _mm_mul_ps(inv, _mm_sub_ps(dot, off));
    auto hits = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(sc, _mm_set1_ps(admit))));
    if (valid < 4) hits &= (1u << valid) - 1;
    if (hits == 0) return;
    alignas(16) float scores[4];
    _mm_store_ps(scores, sc);
    for (; hits != 0; hits &= hits - 1) {
        const auto l = static_cast<std::size_t>(std::countr_zero(hits));
        top.maybe_insert(first + l, scores[l]);
    }
    admit = top.admission_score();
}

void asymmetric_block(const RowView& idx, std::span<const float> queries, std::size_t q0, std::size_t qn,
                      float inv_norm, float centre, std::vector<TopK>& tops) {
    const std::size_t dim = idx.dim;
    const NormalisedQueries nqs = normalised_queries(queries, q0, qn, dim, centre);
    const std::size_t groups = (qn + kAsymQueries - 1) / kAsymQueries;
    // Missing queries of a short last group are zero and are not offered.
    std::vector<FloatLanes> packed(groups * dim * kAsymQueries, FloatLanes{});
    for (std::size_t j = 0; j < qn; ++j) {
        FloatLanes* g = packed.data() + (j / kAsymQueries) * dim * kAsymQueries + j % kAsymQueries;
        for (std::size_t c = 0; c < dim; ++c) std::fill_n(g[c * kAsymQueries].v, 4, nqs.values[j * dim + c]);
    }
    std::vector<FloatLanes> panel(dim * kAsymVecs);
    float* panel_values = panel.data()->v;
    const float* packed_values = packed.data()->v;
    const __m128 inv = _mm_set1_ps(inv_norm);
    std::vector<float> admit(qn);
    for (std::size_t j = 0; j < qn; ++j) admit[j] = tops[j].admission_score();
    const std::uint16_t* base = idx.ranks;
    const std::size_t n = idx.n_vectors;
    const std::size_t panel_bytes = kAsymRows * dim * sizeof(std::uint16_t);
    for (std::size_t i = 0; i < n; i += kAsymRows) {
        // The panel's rows are adjacent: fetch the next panel's while this
        // one is scored against every query group.
        if (i + kAsymRows < n) {
            const char* next = reinterpret_cast<const char*>(base + (i + kAsymRows) * dim);
            const std::size_t bytes = std::min(panel_bytes, (n - i - kAsymRows) * dim * sizeof(std::uint16_t));
            for (std::size_t b = 0; b < bytes; b += 64) _mm_prefetch(next + b, _MM_HINT_T1);
        }
        // A short last panel repeats its final row; the copies are not offered.
        const std::size_t nr = std::min(kAsymRows, n - i);
        const std::uint16_t* rows[kAsymRows];
        for (std::size_t r = 0; r < kAsymRows; ++r) rows[r] = base + (i + std::min(r, nr - 1)) * dim;
        fill_panel(rows, dim, panel_values);
        for (std::size_t g = 0; g < groups; ++g) {
            alignas(16) __m128 acc[kAsymChains];
            asymmetric_3x4(panel_values, packed_values + g * dim * kAsymQueries * 4, dim, acc);
            for (std::size_t t = 0; t < kAsymQueries && g * kAsymQueries + t < qn; ++t) {
                const std::size_t j = g * kAsymQueries + t;
                const __m128 off = _mm_set1_ps(nqs.offsets[j]);
                TopK& top = tops[j];
                for (std::size_t v = 0; v < kAsymVecs && 4 * v < nr; ++v) {
                    offer_four(acc[v * kAsymQueries + t], off, inv, i + 4 * v, nr - 4 * v, top, admit[j]);
                }
            }
        }
    }
}

// Batches of one to kFewMax queries. The panel kernel above spreads its lanes
// over four queries and converts a panel once for all of them; with fewer
// queries most lanes idle and one or two queries pay the conversion. Here the
// lanes run over rows: a vector holds four rows' coordinate c, multiplied by
// the query's value at c stored four times over, so every pair still sums
// its products strictly in coordinate order from +0.0.
//
// The ranks are converted on the fly, eight rows and eight coordinates at a
// time: two rows' 16-bit values interleaved make one 32-bit lane per
// coordinate, 4 x 4 transposes of those lanes gather the eight rows of one
// coordinate into one vector, and a mask and a shift split it into two rows'
// lanes of 32-bit integers for the conversion. Only the interleave and the
// transposes take the shuffle unit; the mask, shift and conversion share the
// two arithmetic units with the multiplies and adds. Measured at dims 384
// and 768, this beats the panel kernel up to four queries, and loses from
// eight, where the panel's conversion is shared by two groups.
constexpr std::size_t kFewMax = 4;

// Octets of rows per group for q queries: enough independent sums to hide
// the latency of the additions, few enough to keep them in registers.
constexpr std::size_t few_octets(std::size_t q) { return q <= 2 ? 2 : 1; }

// Lane l of the result: row 2l's coordinate c in its low 16 bits, row
// 2l + 1's above; row r starts at g + r * dim.
inline __m128i pair_lanes(const std::uint16_t* g, std::size_t dim, std::size_t c) {
    auto pair = [&](std::size_t l) {
        return static_cast<int>(g[2 * l * dim + c] | std::uint32_t{g[(2 * l + 1) * dim + c]} << 16);
    };
    return _mm_setr_epi32(pair(0), pair(1), pair(2), pair(3));
}

// Byte offsets of rows 1, 3, 5 and 7 of an octet from its row 0.
struct OctetStrides {
    std::ptrdiff_t s1, s3, s5, s7;
};

// The 4 x 4 transpose of 32-bit lanes: out[k] lane l = in[l] lane k.
inline void transpose_lanes(__m128i p0, __m128i p1, __m128i p2, __m128i p3, __m128i out[4]) {
    const __m128i u0 = _mm_unpacklo_epi32(p0, p1);
    const __m128i u1 = _mm_unpackhi_epi32(p0, p1);
    const __m128i u2 = _mm_unpacklo_epi32(p2, p3);
    const __m128i u3 = _mm_unpackhi_epi32(p2, p3);
    out[0] = _mm_unpacklo_epi64(u0, u2);
    out[1] = _mm_unpackhi_epi64(u0, u2);
    out[2] = _mm_unpacklo_epi64(u1, u3);
    out[3] = _mm_unpackhi_epi64(u1, u3);
}

// out[k] = pair_lanes for coordinate c + k, k < 8, of the octet whose row 0's
// coordinate c is at p. The loads are written out by hand so that the eight
// rows are read through one pointer and four offset registers: compilers
// give each row a pointer of its own, to advance every time.
inline void pair_lanes8(const std::uint16_t* p, const OctetStrides& st, __m128i out[8]) {
    __m128i a0, a1, b0, b1, c0, c1, d0, d1;
    asm("movdqu (%[p]), %[a0]\n\tmovdqu (%[p],%[s1]), %[a1]\n\t"
        "movdqu (%[p],%[s1],2), %[b0]\n\tmovdqu (%[p],%[s3]), %[b1]\n\t"
        "movdqu (%[p],%[s1],4), %[c0]\n\tmovdqu (%[p],%[s5]), %[c1]\n\t"
        "movdqu (%[p],%[s3],2), %[d0]\n\tmovdqu (%[p],%[s7]), %[d1]\n\t"
        : [a0] "=x"(a0), [a1] "=x"(a1), [b0] "=x"(b0), [b1] "=x"(b1), [c0] "=x"(c0), [c1] "=x"(c1),
          [d0] "=x"(d0), [d1] "=x"(d1)
        : [p] "r"(p), [s1] "r"(st.s1), [s3] "r"(st.s3), [s5] "r"(st.s5), [s7] "r"(st.s7)
        : "memory");
    transpose_lanes(_mm_unpacklo_epi16(a0, a1), _mm_unpacklo_epi16(b0, b1), _mm_unpacklo_epi16(c0, c1),
                    _mm_unpacklo_epi16(d0, d1), out);
    transpose_lanes(_mm_unpackhi_epi16(a0, a1), _mm_unpackhi_epi16(b0, b1), _mm_unpackhi_epi16(c0, c1),
                    _mm_unpackhi_epi16(d0, d1), out + 4);
}

// acc[t][o][h] for query t and octet o: the sums of rows 8o + 2l + h (lane
// l) after one more coordinate, whose paired lanes are p and whose query
// values, four copies each, are at qc.
template <std::size_t Q, std::size_t O>
inline void few_step(__m128 (&acc)[Q][O][2], std::size_t o, __m128i p, const FloatLanes* qc) {
    const __m128 even = _mm_cvtepi32_ps(_mm_and_si128(p, _mm_set1_epi32(0xffff)));
    const __m128 odd = _mm_cvtepi32_ps(_mm_srli_epi32(p, 16));
    for (std::size_t t = 0; t < Q; ++t) {
        const __m128 qv = _mm_load_ps(qc[t].v);
        acc[t][o][0] = _mm_add_ps(acc[t][o][0], _mm_mul_ps(even, qv));
        acc[t][o][1] = _mm_add_ps(acc[t][o][1], _mm_mul_ps(odd, qv));
    }
}

// out as acc of few_step after every coordinate of the 8 O rows from g, dim
// apart, against the packed queries; next .. next + next_bytes is fetched
// meanwhile, at the pace the rows are read.
template <std::size_t Q, std::size_t O>
void few_dots(const std::uint16_t* g, std::size_t dim, const FloatLanes* packed, const char* next,
              std::size_t next_bytes, __m128 (&out)[Q][O][2]) {
    __m128 acc[Q][O][2];
    for (auto& a : acc) {
        for (auto& b : a) b[0] = b[1] = _mm_setzero_ps();
    }
    const auto s = static_cast<std::ptrdiff_t>(dim * sizeof(std::uint16_t));
    const OctetStrides st{s, 3 * s, 5 * s, 7 * s};
    const std::size_t whole = dim / 8 * 8;
    for (std::size_t c = 0; c < whole; c += 8) {
        const std::size_t ahead = c * 8 * O * sizeof(std::uint16_t);
        if (ahead < next_bytes) {
            for (std::size_t b = 0; b < 2 * O; ++b) _mm_prefetch(next + ahead + 64 * b, _MM_HINT_T0);
        }
#pragma GCC unroll 8
        for (std::size_t o = 0; o < O; ++o) {
            __m128i p[8];
            pair_lanes8(g + 8 * o * dim + c, st, p);
#pragma GCC unroll 8
            for (std::size_t k = 0; k < 8; ++k) few_step(acc, o, p[k], packed + (c + k) * Q);
        }
    }
    for (std::size_t c = whole; c < dim; ++c) {
#pragma GCC unroll 8
        for (std::size_t o = 0; o < O; ++o) few_step(acc, o, pair_lanes(g + 8 * o * dim, dim, c), packed + c * Q);
    }
    for (std::size_t t = 0; t < Q; ++t) {
        for (std::size_t o = 0; o < O; ++o) {
            out[t][o][0] = acc[t][o][0];
            out[t][o][1] = acc[t][o][1];
        }
    }
}

// The Q normalised queries against every row of idx, into tops[0 .. Q).
template <std::size_t Q>
void asymmetric_few(const RowView& idx, const NormalisedQueries& nqs, float inv_norm, std::vector<TopK>& tops) {
    constexpr std::size_t O = few_octets(Q);
    constexpr std::size_t kRows = 8 * O;
    const std::size_t dim = idx.dim;
    // [coordinate][query], each value four times over.
    std::vector<FloatLanes> packed(dim * Q);
    for (std::size_t t = 0; t < Q; ++t) {
        for (std::size_t c = 0; c < dim; ++c) std::fill_n(packed[c * Q + t].v, 4, nqs.values[t * dim + c]);
    }
    const __m128 inv = _mm_set1_ps(inv_norm);
    float admit[Q];
    for (std::size_t t = 0; t < Q; ++t) admit[t] = tops[t].admission_score();
    const std::uint16_t* base = idx.ranks;
    const std::size_t n = idx.n_vectors;
    // A short last group is scored from a copy that repeats its final row;
    // the copies are not offered.
    std::vector<std::uint16_t> last;
    for (std::size_t i = 0; i < n; i += kRows) {
        const std::size_t nr = std::min(kRows, n - i);
        const std::uint16_t* g = base + i * dim;
        if (nr < kRows) {
            last.resize(kRows * dim);
            for (std::size_t r = 0; r < kRows; ++r) {
                std::copy_n(g + std::min(r, nr - 1) * dim, dim, last.data() + r * dim);
            }
            g = last.data();
        }
        // The next group's rows are adjacent too.
        const bool more = i + kRows < n;
        const char* next = more ? reinterpret_cast<const char*>(base + (i + kRows) * dim) : nullptr;
        const std::size_t next_bytes = more ? std::min(kRows, n - i - kRows) * dim * sizeof(std::uint16_t) : 0;
        __m128 acc[Q][O][2];
        few_dots<Q, O>(g, dim, packed.data(), next, next_bytes, acc);
        for (std::size_t t = 0; t < Q; ++t) {
            const __m128 off = _mm_set1_ps(nqs.offsets[t]);
            TopK& top = tops[t];
            for (std::size_t v = 0; v < 2 * O && 4 * v < nr; ++v) {
                // Back to row order: lanes of even and odd rows interleaved.
                const __m128 e = acc[t][v / 2][0];
                const __m128 od = acc[t][v / 2][1];
                const __m128 dot = v % 2 == 0 ? _mm_unpacklo_ps(e, od) : _mm_unpackhi_ps(e, od);
                offer_four(dot, off, inv, i + 4 * v, nr - 4 * v, top, admit[t]);
            }
        }
    }
}

// The few-query kernel for qn <= kFewMax queries, else the panel kernel.
void asymmetric_scan(const RowView& idx, std::span<const float> queries, std::size_t q0, std::size_t qn,
                     float inv_norm, float centre, std::vector<TopK>& tops) {
    if (qn > kFewMax) {
        asymmetric_block(idx, queries, q0, qn, inv_norm, centre, tops);
        return;
    }
    const NormalisedQueries nqs = normalised_queries(queries, q0, qn, idx.dim, centre);
    if (qn == 1) asymmetric_few<1>(idx, nqs, inv_norm, tops);
    if (qn == 2) asymmetric_few<2>(idx, nqs, inv_norm, tops);
    if (qn == 3) asymmetric_few<3>(idx, nqs, inv_norm, tops);
    if (qn == 4) asymmetric_few<4>(idx, nqs, inv_norm, tops);
}

#else

// Width of the row group scored together by the portable asymmetric loop:
// each row keeps its own accumulator and its own strictly sequential sum.
constexpr std::size_t kRowGroup = 8;

void asymmetric_scan(const RowView& idx, std::span<const float> queries, std::size_t q0, std::size_t qn,
                     float inv_norm, float centre, std::vector<TopK>& tops) {
    const std::size_t dim = idx.dim;
    const NormalisedQueries nqs = normalised_queries(queries, q0, qn, dim, centre);
    // A group of rows transposed to [coordinate][row] floats, so the inner
    // loop advances every row of the group by one coordinate at a time.
    std::vector<float> group(dim * kRowGroup);
    const std::uint16_t* base = idx.ranks;
    for (std::uint64_t i0 = 0; i0 < idx.n_vectors; i0 += kRowGroup) {
        const std::size_t g = static_cast<std::size_t>(std::min<std::uint64_t>(kRowGroup, idx.n_vectors - i0));
        for (std::size_t r = 0; r < kRowGroup; ++r) {
            const std::uint16_t* row = base + (i0 + std::min(r, g - 1)) * dim;
            for (std::size_t c = 0; c < dim; ++c) group[c * kRowGroup + r] = static_cast<float>(row[c]);
        }
        for (std::size_t j = 0; j < qn; ++j) {
            const float* q = nqs.values.data() + j * dim;
            float acc[kRowGroup];
            for (float& a : acc) a = 0.0f;
            for (std::size_t c = 0; c < dim; ++c) {
                const float qc = q[c];
                const float* gc = group.data() + c * kRowGroup;
                for (std::size_t r = 0; r < kRowGroup; ++r) acc[r] = acc[r] + qc * gc[r];
            }
            for (std::size_t r = 0; r < g; ++r) {
                float u = acc[r] - nqs.offsets[j];
                tops[j].maybe_insert(i0 + r, inv_norm * u);
            }
        }
    }
}

#endif

// Shared preamble of both searches: shape checks and the result buffers.
}  // namespace

Rank Rank::create(std::uint64_t dim) {
    if (dim < 2 || dim > MAX_DIM) fail(format("dim {} out of range [2, {}]", dim, MAX_DIM));
    Rank r;
    r.dim = dim;
    return r;
}

void Rank::add(std::span<const float> vectors) {
    const std::uint64_t rows = vectors.size() / dim;
    if (rows * dim != vectors.size()) fail("vectors length must be a multiple of dim");
    util::check_finite(vectors);
    const std::uint64_t total = util::check_capacity(n_vectors, rows, dim);
    if (rows == 0) return;
    const std::uint64_t first = n_vectors;
    ranks.resize(total * dim);
    std::uint16_t* base = ranks.data();
    try {
        pool::for_each(rows, [&](std::size_t r) {
            rank_transform_into(vectors.subspan(r * dim, dim), std::span(base + (first + r) * dim, dim));
        });
    } catch (...) {
        ranks.resize(first * dim);
        throw;
    }
    n_vectors = total;
}

SearchResult Rank::search(std::span<const float> queries, std::uint64_t k) const {
    SearchResult res = util::prepare_search(queries, dim, n_vectors, k);
    if (res.k_eff == 0) return res;
    const float norm = rank_norm(dim);
    const float scale = 1.0f / (norm * norm);
    // Each query block over a range of rows, into its collectors.
    auto run = [&](std::size_t max_block, auto&& block) {
        k_search::run(max_block, 1, n_vectors, dim * sizeof(std::uint16_t), 0, res,
                      [&](std::size_t q0, std::size_t qn, std::uint64_t r0, std::uint64_t rn, std::vector<TopK>& tops) {
                          block(RowView{ranks.data() + r0 * dim, rn, dim}, q0, qn, tops);
                      });
    };
#if QUIBRE_X86_64_VECTOR
    if (dim <= kNarrowDimLimit) {
        run(kNarrowQueryBlock, [&](const RowView& rows, std::size_t q0, std::size_t qn, std::vector<TopK>& tops) {
            symmetric_block_simd<Method::narrow>(rows, queries, q0, qn, scale, tops);
        });
    } else if (wide_method(dim) == Method::shifted) {
        run(shifted_query_block(dim), [&](const RowView& rows, std::size_t q0, std::size_t qn, std::vector<TopK>& tops) {
            symmetric_block_simd<Method::shifted>(rows, queries, q0, qn, scale, tops);
        });
    } else {
        run(kQueryBlock, [&](const RowView& rows, std::size_t q0, std::size_t qn, std::vector<TopK>& tops) {
            symmetric_block_simd<Method::split>(rows, queries, q0, qn, scale, tops);
        });
    }
#else
    run(kQueryBlock, [&](const RowView& rows, std::size_t q0, std::size_t qn, std::vector<TopK>& tops) {
        if (dim <= kNarrowDimLimit) {
            symmetric_block<std::int32_t, std::int16_t>(rows, queries, q0, qn, scale, tops);
        } else {
            symmetric_block<std::int64_t, std::int32_t>(rows, queries, q0, qn, scale, tops);
        }
    });
#endif
    return res;
}

SearchResult Rank::search_asymmetric(std::span<const float> queries, std::uint64_t k) const {
    SearchResult res = util::prepare_search(queries, dim, n_vectors, k);
    if (res.k_eff == 0) return res;
    const float inv_norm = 1.0f / rank_norm(dim);
    const float centre = (static_cast<float>(dim) - 1.0f) * 0.5f;
#if QUIBRE_X86_64_VECTOR
    // A pass pays for converting its rows once, however few queries it
    // scores, and fills its last group of four with empty lanes: full blocks
    // over ranges of the rows keep the threads busy at less cost than short
    // blocks over all of them. A batch of at most kFewMax queries is one
    // block, split over the rows alike.
    const std::size_t max_block = res.nq <= kFewMax ? kFewMax : asymmetric_query_block(dim);
    const std::size_t align = max_block;
#else
    const std::size_t max_block = kQueryBlock;
    const std::size_t align = 1;
#endif
    k_search::run(max_block, align, n_vectors, dim * sizeof(std::uint16_t), 0, res,
                  [&](std::size_t q0, std::size_t qn, std::uint64_t r0, std::uint64_t rn, std::vector<TopK>& tops) {
                      asymmetric_scan(RowView{ranks.data() + r0 * dim, rn, dim}, queries, q0, qn, inv_norm, centre,
                                      tops);
                  });
    return res;
}

std::uint64_t Rank::swap_remove(std::uint64_t idx) {
    if (idx >= n_vectors) fail(format("swap_remove index (is {}) should be < len (is {})", idx, n_vectors));
    const std::uint64_t last = n_vectors - 1;
    if (idx != last) {
        std::copy_n(ranks.begin() + static_cast<std::ptrdiff_t>(last * dim), dim,
                    ranks.begin() + static_cast<std::ptrdiff_t>(idx * dim));
    }
    ranks.resize(last * dim);
    n_vectors = last;
    return last;
}

}  // namespace quibre::rank
