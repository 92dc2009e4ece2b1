#include "sign_bitmap.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "bitmap.hpp"
#include "failure.hpp"
#include "pool.hpp"

namespace quibre::sign_bitmap {

namespace {

// Stored rows compared together with one query: each query word is loaded once
// for the group and every row keeps its own accumulator.
constexpr std::size_t kRowGroup = 4;
// Stored words (16 KiB) compared with every query of a batch while they sit
// in L1: a tile of whole rows, or for long rows one chunk of a row group,
// so even 2 MiB rows are read from memory once per batch.
constexpr std::size_t kTileWords = 2048;
constexpr std::size_t kWordChunk = kTileWords / kRowGroup;
// Distances turned into agreements per pool item of the single-query path.
constexpr std::size_t kAgreementChunk = std::size_t{1} << 16;

// A zero-filled buffer; a count beyond what a vector can hold is a broken
// invariant of the caller, not an allocation refusal.
template <class T>
std::vector<T> zeroed(std::uint64_t count) {
    if (count > std::vector<T>{}.max_size()) fail("capacity overflow");
    return std::vector<T>(static_cast<std::size_t>(count), T{});
}

std::uint64_t rows_of(std::uint64_t len, std::uint64_t dim) {
    if (dim == 0) fail("attempt to divide by zero");
    const std::uint64_t rows = len / dim;
    assert_eq(len, rows * dim);
    return rows;
}

// A buffer must hold at least count x width entries.
void require_len(std::size_t len, std::uint64_t count, std::uint64_t width) {
    std::uint64_t needed;
    if (__builtin_mul_overflow(count, width, &needed) || needed > len) {
        fail(format("index out of bounds: the len is {} but {} x {} entries are needed", len, count, width));
    }
}

std::uint32_t dim_as_u32(std::uint64_t dim) {
    if (dim > std::numeric_limits<std::uint32_t>::max()) fail("sign bitmap dim fits u32");
    return static_cast<std::uint32_t>(dim);
}

// Bit b of word w is set iff v[64 w + b] > 0.0: 0.0 and -0.0 leave it clear,
// a positive subnormal sets it.
void encode_signs(std::span<const float> v, std::uint64_t* out) {
    const std::size_t n_words = v.size() / 64;
    for (std::size_t w = 0; w < n_words; ++w) {
        const float* x = v.data() + w * 64;
        std::uint64_t bits = 0;
        for (unsigned b = 0; b < 64; ++b) bits |= static_cast<std::uint64_t>(x[b] > 0.0f) << b;
        out[w] = bits;
    }
}

// The query checks of build_query_bitmap, then its bitmap into out (qpv words).
void encode_query_into(const SignBitmap& idx, std::span<const float> query, std::uint64_t* out) {
    assert_eq(query.size(), idx.dim);
    util::check_finite(query);
    encode_signs(query, out);
}

inline std::uint32_t xor_count(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>(std::popcount(a ^ b));
}

// Distances of n_words query words to the same words of n_rows stored rows
// (a multiple of four, stride words apart), written to out or, for a later
// chunk of the same rows, added to it. Four rows at a time: each query word is
// loaded once for the group and every row keeps its own accumulator. Kept out
// of line so that the loop gets the registers to itself. The accumulators are
// 64-bit because GCC packs four 32-bit ones into a vector register, which
// costs more shuffles than the adds it saves; narrowed on the store, they give
// the 32-bit sums exactly.
template <bool kAdd>
[[gnu::noinline]] void tile_distances(const std::uint64_t* q, const std::uint64_t* rows, std::size_t stride,
                                      std::size_t n_words, std::size_t n_rows, std::uint32_t* out) {
    for (std::size_t i = 0; i < n_rows; i += kRowGroup) {
        const std::uint64_t* r0 = rows + i * stride;
        const std::uint64_t* r1 = r0 + stride;
        const std::uint64_t* r2 = r1 + stride;
        const std::uint64_t* r3 = r2 + stride;
        std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (std::size_t w = 0; w < n_words; ++w) {
            const std::uint64_t x = q[w];
            a0 += xor_count(x, r0[w]);
            a1 += xor_count(x, r1[w]);
            a2 += xor_count(x, r2[w]);
            a3 += xor_count(x, r3[w]);
        }
        if constexpr (kAdd) {
            a0 += out[i];
            a1 += out[i + 1];
            a2 += out[i + 2];
            a3 += out[i + 3];
        }
        out[i] = static_cast<std::uint32_t>(a0);
        out[i + 1] = static_cast<std::uint32_t>(a1);
        out[i + 2] = static_cast<std::uint32_t>(a2);
        out[i + 3] = static_cast<std::uint32_t>(a3);
    }
}

// Distance of n query words to n words of one stored row, four words at a time.
inline std::uint32_t distance_x1(const std::uint64_t* q, const std::uint64_t* r, std::size_t n) {
    std::uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    std::size_t w = 0;
    for (; w + 4 <= n; w += 4) {
        a0 += xor_count(q[w], r[w]);
        a1 += xor_count(q[w + 1], r[w + 1]);
        a2 += xor_count(q[w + 2], r[w + 2]);
        a3 += xor_count(q[w + 3], r[w + 3]);
    }
    for (; w < n; ++w) a0 += xor_count(q[w], r[w]);
    return a0 + a1 + a2 + a3;
}

// The distance matrix of nq query bitmaps against n stored rows, query-major.
// The stored rows go by tiles of about kTileWords words and long rows by
// chunks of kWordChunk words; each tile (or chunk) is read from memory once and
// meets every query while it sits in L1, and each query writes a contiguous
// run of its output row per tile. Integer sums, so this grouping changes no
// entry.
// out holds nq rows of out_stride entries; entries 0..n-1 of each are written.
void scan(const std::uint64_t* words, std::size_t n, std::size_t qpv, const std::uint64_t* qbits, std::size_t nq,
          std::uint32_t* out, std::size_t out_stride) {
    if (qpv == 0) {
        for (std::size_t q = 0; q < nq; ++q) std::fill_n(out + q * out_stride, n, 0u);
        return;
    }
    const std::size_t grouped = n - n % kRowGroup;
    const std::size_t tile_rows = std::max(kRowGroup, kTileWords / qpv / kRowGroup * kRowGroup);
    for (std::size_t i0 = 0; i0 < grouped; i0 += tile_rows) {
        const std::size_t i1 = std::min(grouped, i0 + tile_rows);
        for (std::size_t c0 = 0; c0 < qpv; c0 += kWordChunk) {
            const std::size_t cw = std::min(kWordChunk, qpv - c0);
            for (std::size_t q = 0; q < nq; ++q) {
                const std::uint64_t* qw = qbits + q * qpv + c0;
                const std::uint64_t* rows = words + i0 * qpv + c0;
                std::uint32_t* o = out + q * out_stride + i0;
                if (c0 == 0) {
                    tile_distances<false>(qw, rows, qpv, cw, i1 - i0, o);
                } else {
                    tile_distances<true>(qw, rows, qpv, cw, i1 - i0, o);
                }
            }
        }
    }
    for (std::size_t i = grouped; i < n; ++i) {
        const std::uint64_t* row = words + i * qpv;
        for (std::size_t c0 = 0; c0 < qpv; c0 += kWordChunk) {
            const std::size_t cw = std::min(kWordChunk, qpv - c0);
            for (std::size_t q = 0; q < nq; ++q) {
                const std::uint32_t d = distance_x1(qbits + q * qpv + c0, row + c0, cw);
                std::uint32_t& o = out[q * out_stride + i];
                o = c0 == 0 ? d : o + d;
            }
        }
    }
}

void to_agreements(std::span<std::uint32_t> entries, std::uint32_t dim) {
    for (std::uint32_t& x : entries) x = dim - x;
}

// Stored rows per scoring step of a shortlist: the tile scan takes in one go.
std::size_t shortlist_tile_rows(std::size_t qpv) {
    return qpv == 0 ? kTileWords : std::max(kRowGroup, kTileWords / qpv / kRowGroup * kRowGroup);
}

// The shortlists of nq query bitmaps (qpv words each, from qbits): distances
// (at most 2^24) rank directly, the smallest first.
std::vector<std::vector<std::uint32_t>> shortlists(const SignBitmap& idx, const std::uint64_t* qbits,
                                                   std::uint64_t nq, std::uint64_t m_eff, bool on_pool) {
    const std::size_t tile = shortlist_tile_rows(idx.qpv);
    const std::uint64_t n = idx.n_vectors;
    const bitmap::ShortlistPlan plan =
        on_pool ? bitmap::plan_shortlists(nq, n, m_eff, tile, pool::num_threads()) : bitmap::ShortlistPlan{nq, n, tile};
    return bitmap::collect_shortlists(
        nq, n, m_eff, plan, on_pool,
        [&](std::uint64_t q0, std::uint64_t qn, std::uint64_t i0, std::uint64_t count, std::uint32_t* out) {
            scan(idx.words.data() + i0 * idx.qpv, count, idx.qpv, qbits + q0 * idx.qpv, qn, out, count);
        });
}

// The query-bitmap block of a batch: row q is the bitmap of query q, each
// query checked as build_query_bitmap checks it, in query order.
std::vector<std::uint64_t> build_query_block(const SignBitmap& idx, std::span<const float> queries,
                                             std::uint64_t nq) {
    std::uint64_t len;
    if (__builtin_mul_overflow(nq, idx.qpv, &len)) {
        fail("batched query-bitmap buffer length (batch * qpv) overflows usize");
    }
    std::vector<std::uint64_t> block = zeroed<std::uint64_t>(len);
    for (std::uint64_t q = 0; q < nq; ++q) {
        encode_query_into(idx, queries.subspan(q * idx.dim, idx.dim), block.data() + q * idx.qpv);
    }
    return block;
}

}  // namespace

SignBitmap SignBitmap::create(std::uint64_t dim) {
    SignBitmap s;
    s.dim = dim;
    s.qpv = dim / 64;
    return s;
}

void SignBitmap::add(std::span<const float> vectors) {
    util::check_finite(vectors);
    const std::uint64_t rows = rows_of(vectors.size(), dim);
    const std::uint64_t total = util::check_capacity(n_vectors, rows, qpv);
    if (rows == 0) return;
    const std::uint64_t first = n_vectors;
    if (total * qpv > words.max_size()) fail("capacity overflow");
    words.resize(total * qpv);
    std::uint64_t* base = words.data();
    try {
        pool::for_each(rows, [&](std::size_t r) { encode_signs(vectors.subspan(r * dim, dim), base + (first + r) * qpv); });
    } catch (...) {
        // The loop itself can fail to start (the pool cannot be made or
        // cannot queue the job): the index keeps exactly its old rows.
        words.resize(first * qpv);
        throw;
    }
    n_vectors = total;
}

std::vector<std::uint64_t> SignBitmap::build_query_bitmap(std::span<const float> query) const {
    assert_eq(query.size(), dim);
    util::check_finite(query);
    std::vector<std::uint64_t> bits(qpv, 0);
    encode_signs(query, bits.data());
    return bits;
}

void sign_scan_collect(std::span<const std::uint64_t> words, std::uint64_t n_vectors, std::uint64_t qpv,
                       std::span<const std::uint64_t> query_bits, std::span<std::uint32_t> out) {
    if (n_vectors == 0) return;
    if (query_bits.size() != qpv) fail("popcount: doc and query bitmap rows must be equal length");
    require_len(words.size(), n_vectors, qpv);
    require_len(out.size(), n_vectors, 1);
    scan(words.data(), n_vectors, qpv, query_bits.data(), 1, out.data(), n_vectors);
}

void sign_scan_collect_batched(std::span<const std::uint64_t> words, std::uint64_t n_vectors, std::uint64_t qpv,
                               std::span<const std::uint64_t> query_bits, std::uint64_t nq,
                               std::span<std::uint32_t> out) {
    if (n_vectors == 0) return;
    require_len(words.size(), n_vectors, qpv);
    require_len(query_bits.size(), nq, qpv);
    require_len(out.size(), nq, n_vectors);
    // Ranges of stored rows go to the pool, each still one pass for the whole
    // batch; a range writes only its own columns of every query's row, and
    // distances are exact counts, so the split changes no entry.
    const std::size_t range = std::max<std::size_t>(
        kRowGroup * 64, (n_vectors / (pool::num_threads() * 4) + kRowGroup - 1) / kRowGroup * kRowGroup);
    pool::for_each((n_vectors + range - 1) / range, [&](std::size_t r) {
        const std::size_t i0 = r * range;
        const std::size_t len = std::min<std::size_t>(range, n_vectors - i0);
        scan(words.data() + i0 * qpv, len, qpv, query_bits.data(), nq, out.data() + i0, n_vectors);
    });
}

std::vector<std::uint32_t> SignBitmap::score_all(std::span<const float> query) const {
    const std::vector<std::uint64_t> qbits = build_query_bitmap(query);
    std::vector<std::uint32_t> out = zeroed<std::uint32_t>(n_vectors);
    sign_scan_collect(words, n_vectors, qpv, qbits, out);
    const std::uint32_t d = dim_as_u32(dim);
    const std::size_t n = out.size();
    pool::for_each((n + kAgreementChunk - 1) / kAgreementChunk, [&](std::size_t c) {
        const std::size_t i0 = c * kAgreementChunk;
        to_agreements(std::span(out).subspan(i0, std::min(kAgreementChunk, n - i0)), d);
    });
    return out;
}

std::vector<std::uint32_t> SignBitmap::top_m_candidates(std::span<const float> query, std::uint64_t m) const {
    assert_eq(query.size(), dim);
    util::check_finite(query);
    const std::uint64_t m_eff = std::min(m, n_vectors);
    if (m_eff == 0) return {};
    const std::vector<std::uint64_t> qbits = build_query_bitmap(query);
    return std::move(shortlists(*this, qbits.data(), 1, m_eff, false)[0]);
}

std::vector<std::uint32_t> SignBitmap::score_all_batched_flat(std::span<const float> queries) const {
    const std::uint64_t nq = rows_of(queries.size(), dim);
    if (nq == 0) return {};
    const std::vector<std::uint64_t> block = build_query_block(*this, queries, nq);
    if (n_vectors == 0) return {};
    std::uint64_t len;
    if (__builtin_mul_overflow(nq, n_vectors, &len)) {
        fail("batched dense score buffer length (batch * n) overflows usize");
    }
    std::vector<std::uint32_t> out = zeroed<std::uint32_t>(len);
    sign_scan_collect_batched(words, n_vectors, qpv, block, nq, out);
    const std::uint32_t d = dim_as_u32(dim);
    pool::for_each(nq, [&](std::size_t q) { to_agreements(std::span(out).subspan(q * n_vectors, n_vectors), d); });
    return out;
}

std::vector<std::vector<std::uint32_t>> SignBitmap::top_m_candidates_batched(std::span<const float> queries,
                                                                             std::uint64_t m) const {
    const std::uint64_t nq = rows_of(queries.size(), dim);
    util::check_finite(queries);
    const std::uint64_t m_eff = std::min(m, n_vectors);
    if (nq == 0 || m_eff == 0) return std::vector<std::vector<std::uint32_t>>(nq);
    const std::vector<std::uint64_t> block = build_query_block(*this, queries, nq);
    // Nothing of nq x n entries is allocated, but a batch whose count of
    // distances does not fit 64 bits is a broken invariant all the same.
    std::uint64_t len;
    if (__builtin_mul_overflow(nq, n_vectors, &len)) {
        fail("batched candidate score buffer length (batch * n) overflows usize");
    }
    return shortlists(*this, block.data(), nq, m_eff, true);
}

}  // namespace quibre::sign_bitmap
