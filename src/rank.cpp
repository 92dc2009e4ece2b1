#include "rank.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "failure.hpp"
#include "pool.hpp"
#include "util.hpp"

namespace quibre::rank {

namespace {

bool valid_pack_bits(std::uint8_t bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8; }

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
    std::sort(keys.begin(), keys.end());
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
    assert_eq(d % cpb, 0u, format("d ({}) must be a multiple of codes_per_byte ({}) for bits = {}", d, cpb, bits));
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
    assert_eq(d % cpb, 0u, format("d ({}) must be a multiple of codes_per_byte ({}) for bits = {}", d, cpb, bits));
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
// scored against several queries. Each query's row of results is still
// computed by one task in a fixed order, so blocking never changes a score.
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

template <class Acc, class Elem>
void symmetric_block(const Rank& idx, std::span<const float> queries, std::size_t q0, std::size_t qn,
                     std::uint64_t k_eff, float scale, SearchResult& out) {
    // Stored ranks are read as Elem: below 2^15 for the narrow kernel.
    using RowElem = std::conditional_t<std::is_same_v<Elem, std::int16_t>, std::int16_t, std::uint16_t>;
    const std::size_t dim = idx.dim;
    const auto dm1 = static_cast<std::int32_t>(dim - 1);
    std::vector<Elem> qc(qn * dim);
    for (std::size_t j = 0; j < qn; ++j) {
        std::vector<std::uint16_t> q = rank_transform(queries.subspan((q0 + j) * dim, dim));
        for (std::size_t c = 0; c < dim; ++c) qc[j * dim + c] = static_cast<Elem>(2 * static_cast<std::int32_t>(q[c]) - dm1);
    }
    std::vector<TopK> tops;
    tops.reserve(qn);
    for (std::size_t j = 0; j < qn; ++j) tops.emplace_back(k_eff);
    // acc / 4 with acc = 2 * sum r qc, that is (sum r qc) / 2: exact in float.
    const auto score_of = [scale](Acc half) {
        return (static_cast<float>(2 * static_cast<std::int64_t>(half)) / 4.0f) * scale;
    };
    const auto* base = reinterpret_cast<const RowElem*>(idx.ranks.data());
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
                tops[j + t].maybe_insert(i, score_of(acc[t]));
                if (pair) tops[j + t].maybe_insert(i + 1, score_of(acc[4 + t]));
            }
        }
    }
    std::vector<TopK::Entry> scratch;
    for (std::size_t j = 0; j < qn; ++j) {
        std::size_t off = (q0 + j) * k_eff;
        tops[j].finalize_into_with_scratch(scratch, std::span(out.scores).subspan(off, k_eff),
                                           std::span(out.ids).subspan(off, k_eff));
    }
}

// Width of the row group scored together by the asymmetric kernel: each row
// keeps its own accumulator and its own strictly sequential sum.
constexpr std::size_t kRowGroup = 8;

void asymmetric_block(const Rank& idx, std::span<const float> queries, std::size_t q0, std::size_t qn,
                      std::uint64_t k_eff, float inv_norm, float centre, SearchResult& out) {
    const std::size_t dim = idx.dim;
    std::vector<float> qv(qn * dim);
    std::vector<float> qsum(qn);
    for (std::size_t j = 0; j < qn; ++j) {
        std::vector<float> v = util::l2_normalise(queries.subspan((q0 + j) * dim, dim));
        float s = -0.0f;
        for (float x : v) s = s + x;
        qsum[j] = s;
        std::copy(v.begin(), v.end(), qv.begin() + static_cast<std::ptrdiff_t>(j * dim));
    }
    std::vector<TopK> tops;
    tops.reserve(qn);
    for (std::size_t j = 0; j < qn; ++j) tops.emplace_back(k_eff);
    // A group of rows transposed to [coordinate][row] floats, so the inner
    // loop advances every row of the group by one coordinate at a time.
    std::vector<float> group(dim * kRowGroup);
    const std::uint16_t* base = idx.ranks.data();
    for (std::uint64_t i0 = 0; i0 < idx.n_vectors; i0 += kRowGroup) {
        const std::size_t g = static_cast<std::size_t>(std::min<std::uint64_t>(kRowGroup, idx.n_vectors - i0));
        for (std::size_t r = 0; r < kRowGroup; ++r) {
            const std::uint16_t* row = base + (i0 + std::min(r, g - 1)) * dim;
            for (std::size_t c = 0; c < dim; ++c) group[c * kRowGroup + r] = static_cast<float>(row[c]);
        }
        for (std::size_t j = 0; j < qn; ++j) {
            const float* q = qv.data() + j * dim;
            float acc[kRowGroup];
            for (float& a : acc) a = 0.0f;
            for (std::size_t c = 0; c < dim; ++c) {
                const float qc = q[c];
                const float* gc = group.data() + c * kRowGroup;
                for (std::size_t r = 0; r < kRowGroup; ++r) acc[r] = acc[r] + qc * gc[r];
            }
            const float t = qsum[j] * centre;
            for (std::size_t r = 0; r < g; ++r) {
                float u = acc[r] - t;
                tops[j].maybe_insert(i0 + r, inv_norm * u);
            }
        }
    }
    std::vector<TopK::Entry> scratch;
    for (std::size_t j = 0; j < qn; ++j) {
        std::size_t off = (q0 + j) * k_eff;
        tops[j].finalize_into_with_scratch(scratch, std::span(out.scores).subspan(off, k_eff),
                                           std::span(out.ids).subspan(off, k_eff));
    }
}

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
    pool::for_each_block(res.nq, kQueryBlock, [&](std::size_t q0, std::size_t qn) {
        if (dim <= kNarrowDimLimit) {
            symmetric_block<std::int32_t, std::int16_t>(*this, queries, q0, qn, res.k_eff, scale, res);
        } else {
            symmetric_block<std::int64_t, std::int32_t>(*this, queries, q0, qn, res.k_eff, scale, res);
        }
    });
    return res;
}

SearchResult Rank::search_asymmetric(std::span<const float> queries, std::uint64_t k) const {
    SearchResult res = util::prepare_search(queries, dim, n_vectors, k);
    if (res.k_eff == 0) return res;
    const float inv_norm = 1.0f / rank_norm(dim);
    const float centre = (static_cast<float>(dim) - 1.0f) * 0.5f;
    pool::for_each_block(res.nq, kQueryBlock, [&](std::size_t q0, std::size_t qn) {
        asymmetric_block(*this, queries, q0, qn, res.k_eff, inv_norm, centre, res);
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
