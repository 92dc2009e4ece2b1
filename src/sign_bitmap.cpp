#include "sign_bitmap.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "bit_scan.hpp"
#include "bitmap.hpp"
#include "failure.hpp"
#include "pool.hpp"

namespace quibre::sign_bitmap {

namespace {

using bit_scan::Emit;

// Stored rows of one pool item of a dense scan at the least: below that the
// handing out of items would cost more than it spreads.
constexpr std::size_t kMinRangeRows = 256;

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

// The matrix of emit(distance) of nq query bitmaps against the n stored rows,
// query-major (out holds nq rows of n entries), each entry written once.
// Ranges of stored rows go to the pool, each still one pass for the whole
// batch; a range writes only its own columns of every query's row, so the
// worker that fills a part of a fresh buffer is the first to touch it.
// Distances are exact counts: the split changes no entry.
void fill_matrix(const std::uint64_t* words, std::size_t n, std::size_t qpv, const std::uint64_t* qbits,
                 std::size_t nq, std::uint32_t* out, Emit emit) {
    const std::size_t tile = bit_scan::tile_rows(qpv);
    const std::size_t tiles_per_range = std::max<std::size_t>(
        (std::max<std::size_t>(kMinRangeRows, n / (pool::num_threads() * 4)) + tile - 1) / tile, 1);
    const std::size_t range = tiles_per_range * tile;
    pool::for_each((n + range - 1) / range, [&](std::size_t r) {
        const std::size_t i0 = r * range;
        bit_scan::scan_tiles<bit_scan::Xor>(qbits, nq, words + i0 * qpv, std::min(range, n - i0), qpv, out + i0, n,
                                            emit);
    });
}

// A result buffer of count entries, left unset: every entry is written once
// by the scan. Large ones get transparent huge pages from the row allocator,
// so a fresh matrix costs a fault per 2 MiB, not per 4 KiB.
Scores unset_scores(std::uint64_t count) {
    if (count > Scores{}.max_size()) fail("capacity overflow");
    Scores out;
    out.resize(static_cast<std::size_t>(count));
    return out;
}

// The shortlists of nq query bitmaps (qpv words each, from qbits): distances
// (at most 2^24) rank directly, the smallest first.
std::vector<std::vector<std::uint32_t>> shortlists(const SignBitmap& idx, const std::uint64_t* qbits,
                                                   std::uint64_t nq, std::uint64_t m_eff, bool on_pool) {
    const std::size_t tile = bit_scan::tile_rows(idx.qpv);
    const std::uint64_t n = idx.n_vectors;
    const bitmap::ShortlistPlan plan =
        on_pool ? bitmap::plan_shortlists(nq, n, m_eff, tile, pool::num_threads()) : bitmap::ShortlistPlan{nq, n, tile};
    return bitmap::collect_shortlists(
        nq, n, m_eff, plan, on_pool,
        [&](std::uint64_t q0, std::uint64_t qn, std::uint64_t i0, std::uint64_t count, std::uint32_t* out) {
            bit_scan::score_block<bit_scan::Xor>(qbits + q0 * idx.qpv, qn, idx.words.data() + i0 * idx.qpv, count,
                                                 idx.qpv, out, count, Emit::count());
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
    bit_scan::scan_tiles<bit_scan::Xor>(query_bits.data(), 1, words.data(), n_vectors, qpv, out.data(), n_vectors,
                                        Emit::count());
}

void sign_scan_collect_batched(std::span<const std::uint64_t> words, std::uint64_t n_vectors, std::uint64_t qpv,
                               std::span<const std::uint64_t> query_bits, std::uint64_t nq,
                               std::span<std::uint32_t> out) {
    if (n_vectors == 0) return;
    require_len(words.size(), n_vectors, qpv);
    require_len(query_bits.size(), nq, qpv);
    require_len(out.size(), nq, n_vectors);
    fill_matrix(words.data(), n_vectors, qpv, query_bits.data(), nq, out.data(), Emit::count());
}

Scores SignBitmap::score_all(std::span<const float> query) const {
    const std::vector<std::uint64_t> qbits = build_query_bitmap(query);
    Scores out = unset_scores(n_vectors);
    if (n_vectors == 0) return out;
    fill_matrix(words.data(), n_vectors, qpv, qbits.data(), 1, out.data(), Emit::from(dim_as_u32(dim)));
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

Scores SignBitmap::score_all_batched_flat(std::span<const float> queries) const {
    const std::uint64_t nq = rows_of(queries.size(), dim);
    if (nq == 0) return {};
    const std::vector<std::uint64_t> block = build_query_block(*this, queries, nq);
    if (n_vectors == 0) return {};
    std::uint64_t len;
    if (__builtin_mul_overflow(nq, n_vectors, &len)) {
        fail("batched dense score buffer length (batch * n) overflows usize");
    }
    const Emit agreement = Emit::from(dim_as_u32(dim));
    Scores out = unset_scores(len);
    fill_matrix(words.data(), n_vectors, qpv, block.data(), nq, out.data(), agreement);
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
