#include "bitmap.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <memory>

#include "failure.hpp"
#include "pool.hpp"
#include "util.hpp"

namespace quibre::bitmap {

namespace {

// Stored rows scored together against one query bitmap: each row has its own
// accumulator, and each query word is loaded once for the whole tile.
constexpr std::size_t kRowTile = 8;

// Stored rows scored against every query of a batch or block before moving on:
// at most about 16 KiB of them, so they stay in L1 while the queries pass over
// them, and at least 16, so that each query's overlaps for the run fill whole
// cache lines of its own output row.
std::uint64_t rows_per_run(std::uint64_t qpv) {
    const std::uint64_t fit = (16384 / 8) / std::max<std::uint64_t>(qpv, 1);
    return std::clamp<std::uint64_t>(fit - fit % kRowTile, 16, 512);
}

// Queries per search task: a stored tile, once in cache, serves all of them.
constexpr std::size_t kQueryBlock = 32;

// A length whose byte size does not fit the address space is a broken
// invariant of the caller, not a refused allocation.
template <class T>
void check_buffer_len(std::uint64_t len) {
    if (len > std::vector<T>().max_size()) fail("capacity overflow");
}

std::uint32_t overlap(const std::uint64_t* q, const std::uint64_t* row, std::size_t qpv) {
    std::uint32_t acc = 0;
    for (std::size_t w = 0; w < qpv; ++w) acc += static_cast<std::uint32_t>(std::popcount(q[w] & row[w]));
    return acc;
}

// out[r] = overlap of q with each of the `count` rows at `rows`. Qpv > 0 fixes
// the row length at compile time, so that the common short rows unroll
// completely; 0 takes it from qpv.
template <std::size_t Qpv>
void overlap_rows_of(const std::uint64_t* q, const std::uint64_t* rows, std::size_t count, std::size_t qpv,
                     std::uint32_t* out) {
    const std::size_t len = Qpv != 0 ? Qpv : qpv;
    std::size_t r = 0;
    for (; r + kRowTile <= count; r += kRowTile) {
        const std::uint64_t* tile = rows + r * len;
        std::uint32_t acc[kRowTile] = {};
        for (std::size_t w = 0; w < len; ++w) {
            const std::uint64_t qw = q[w];
            for (std::size_t t = 0; t < kRowTile; ++t) {
                acc[t] += static_cast<std::uint32_t>(std::popcount(qw & tile[t * len + w]));
            }
        }
        for (std::size_t t = 0; t < kRowTile; ++t) out[r + t] = acc[t];
    }
    for (; r < count; ++r) out[r] = overlap(q, rows + r * len, len);
}

void overlap_rows(const std::uint64_t* q, const std::uint64_t* rows, std::size_t count, std::size_t qpv,
                  std::uint32_t* out) {
    switch (qpv) {
        case 1: return overlap_rows_of<1>(q, rows, count, qpv, out);
        case 2: return overlap_rows_of<2>(q, rows, count, qpv, out);
        case 4: return overlap_rows_of<4>(q, rows, count, qpv, out);
        case 8: return overlap_rows_of<8>(q, rows, count, qpv, out);
        case 12: return overlap_rows_of<12>(q, rows, count, qpv, out);
        case 16: return overlap_rows_of<16>(q, rows, count, qpv, out);
        default: return overlap_rows_of<0>(q, rows, count, qpv, out);
    }
}

// A monotone map of finite floats to unsigned integers; -0.0 and +0.0 both
// map to the image of +0.0, as they compare equal.
std::uint32_t ordered_bits(float x) {
    if (x == 0.0f) x = 0.0f;
    const auto u = std::bit_cast<std::uint32_t>(x);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

enum class Ties { keep_higher_index, keep_lower_index };

// Sets in out (qpv zero words) the bits of the n_top largest of the finite
// values v; where equal values straddle the cut, `ties` says which coordinate
// indices win. Each coordinate becomes one key, value above index (flipped
// for the lower-index rule), so the keys are distinct and the set of the n_top
// largest keys is exactly the set a full sort would give; a selection finds
// it in linear time. keys is scratch.
void set_top_bits(std::span<const float> v, std::uint64_t n_top, Ties ties, std::span<std::uint64_t> out,
                  std::vector<std::uint64_t>& keys) {
    const std::size_t dim = v.size();  // at most 65472: an index fits 16 bits
    const std::uint64_t flip = ties == Ties::keep_lower_index ? 0xFFFF : 0;
    keys.resize(dim);
    for (std::size_t j = 0; j < dim; ++j) keys[j] = (std::uint64_t{ordered_bits(v[j])} << 16) | (j ^ flip);
    const auto top = keys.begin() + static_cast<std::ptrdiff_t>(n_top);
    if (n_top < dim) std::nth_element(keys.begin(), top, keys.end(), std::greater<>());
    for (auto it = keys.begin(); it != top; ++it) {
        const std::uint64_t j = (*it & 0xFFFF) ^ flip;
        out[j >> 6] |= std::uint64_t{1} << (j & 63);
    }
}

void fill_query_bitmap(std::span<const float> query, std::uint64_t n_top, std::span<std::uint64_t> out,
                       std::vector<std::uint64_t>& keys) {
    set_top_bits(query, n_top, Ties::keep_lower_index, out, keys);
}

// The m_eff first ids of 0..s.size()-1 in candidate order: overlap
// descending, then id ascending. Every overlap is at most n_top (the bit count
// of the query bitmap), so a histogram gives the m_eff-th best overlap and
// each id is then placed straight at its final position, ties in ascending
// id order: two linear passes over s, no comparison sort.
std::vector<std::uint32_t> select_best(std::span<const std::uint32_t> s, std::uint64_t m_eff, std::uint64_t n_top) {
    std::vector<std::uint64_t> next(n_top + 1, 0);
    for (std::uint32_t v : s) ++next[v];
    // Walk down from the best overlap until m_eff ids are covered; `cut` is the
    // lowest overlap that still (partly) makes it. next[v] becomes the first
    // output position of overlap v.
    std::uint64_t taken = 0;
    std::uint64_t cut = n_top;
    for (;;) {
        const std::uint64_t here = next[cut];
        next[cut] = taken;
        if (taken + here >= m_eff || cut == 0) break;
        taken += here;
        --cut;
    }
    std::vector<std::uint32_t> out(m_eff);
    std::uint64_t filled = 0;
    for (std::size_t i = 0; i < s.size() && filled < m_eff; ++i) {
        const std::uint32_t v = s[i];
        if (v < cut) continue;
        std::uint64_t& pos = next[v];
        if (v == cut && pos >= m_eff) continue;
        out[pos++] = static_cast<std::uint32_t>(i);
        ++filled;
    }
    return out;
}

}  // namespace

Bitmap Bitmap::create(std::uint64_t dim, std::uint64_t n_top) {
    Bitmap b;
    b.dim = dim;
    b.n_top = n_top;
    b.qpv = dim / 64;
    return b;
}

namespace {

std::uint64_t rows_in(std::size_t len, std::uint64_t dim) {
    if (dim == 0) fail("attempt to divide by zero");
    return len / dim;
}

}  // namespace

void Bitmap::add(std::span<const float> vectors) {
    const std::uint64_t rows = rows_in(vectors.size(), dim);
    assert_eq(vectors.size(), rows * dim);
    util::check_finite(vectors);
    const std::uint64_t total = util::check_capacity(n_vectors, rows, qpv);
    if (rows == 0) return;
    const std::uint64_t first = n_vectors;
    check_buffer_len<std::uint64_t>(total * qpv);
    words.resize(total * qpv, 0);
    std::uint64_t* base = words.data();
    try {
        pool::for_each(rows, [&](std::size_t r) {
            std::vector<std::uint64_t> keys;
            set_top_bits(vectors.subspan(r * dim, dim), n_top, Ties::keep_higher_index,
                         std::span(base + (first + r) * qpv, qpv), keys);
        });
    } catch (...) {
        words.resize(first * qpv);
        throw;
    }
    n_vectors = total;
}

std::vector<std::uint64_t> Bitmap::build_query_bitmap_fp32(std::span<const float> query) const {
    assert_eq(query.size(), dim);
    util::check_finite(query);
    std::vector<std::uint64_t> out(qpv, 0);
    std::vector<std::uint64_t> keys;
    fill_query_bitmap(query, n_top, out, keys);
    return out;
}

SearchResult Bitmap::search(std::span<const float> queries, std::uint64_t k) const {
    SearchResult res;
    res.nq = rows_in(queries.size(), dim);
    assert_eq(queries.size(), res.nq * dim);
    util::check_finite(queries);
    res.k_eff = std::min(k, n_vectors);
    const std::uint64_t len = util::search_result_len(res.nq, res.k_eff);
    check_buffer_len<std::int64_t>(len);
    res.scores.assign(len, -std::numeric_limits<float>::infinity());
    res.ids.assign(len, -1);
    if (res.k_eff == 0) return res;

    pool::for_each_block(res.nq, kQueryBlock, [&](std::size_t q0, std::size_t qn) {
        std::vector<std::uint64_t> qbits(qn * qpv, 0);
        std::vector<std::uint64_t> keys;
        std::vector<TopK> tops;
        tops.reserve(qn);
        for (std::size_t j = 0; j < qn; ++j) {
            fill_query_bitmap(queries.subspan((q0 + j) * dim, dim), n_top, std::span(qbits).subspan(j * qpv, qpv),
                              keys);
            tops.emplace_back(res.k_eff);
        }
        const std::uint64_t run = rows_per_run(qpv);
        std::vector<std::uint32_t> s(run);
        for (std::uint64_t i0 = 0; i0 < n_vectors; i0 += run) {
            const std::uint64_t count = std::min(run, n_vectors - i0);
            const std::uint64_t* rows = words.data() + i0 * qpv;
            for (std::size_t j = 0; j < qn; ++j) {
                overlap_rows(qbits.data() + j * qpv, rows, count, qpv, s.data());
                // Most rows fall below the collector's floor; skipping them
                // there saves the call, and the collector would drop them anyway.
                TopK& top = tops[j];
                float floor = top.admission_score();
                for (std::uint64_t r = 0; r < count; ++r) {
                    const float score = static_cast<float>(s[r]);
                    if (score < floor) continue;
                    top.maybe_insert(i0 + r, score);
                    floor = top.admission_score();
                }
            }
        }
        std::vector<TopK::Entry> scratch;
        for (std::size_t j = 0; j < qn; ++j) {
            const std::size_t off = (q0 + j) * res.k_eff;
            tops[j].finalize_into_with_scratch(scratch, std::span(res.scores).subspan(off, res.k_eff),
                                               std::span(res.ids).subspan(off, res.k_eff));
        }
    });
    return res;
}

std::vector<std::uint32_t> Bitmap::top_m_candidates(std::span<const float> query, std::uint64_t m) const {
    assert_eq(query.size(), dim);
    util::check_finite(query);
    const std::uint64_t m_eff = std::min(m, n_vectors);
    if (m_eff == 0) return {};
    std::vector<std::uint64_t> qbits(qpv, 0);
    std::vector<std::uint64_t> keys;
    fill_query_bitmap(query, n_top, qbits, keys);
    std::vector<std::uint32_t> s(n_vectors);
    overlap_rows(qbits.data(), words.data(), n_vectors, qpv, s.data());
    return select_best(s, m_eff, n_top);
}

std::vector<std::vector<std::uint32_t>> Bitmap::top_m_candidates_batched(std::span<const float> queries,
                                                                         std::uint64_t m) const {
    const std::uint64_t batch = rows_in(queries.size(), dim);
    assert_eq(queries.size(), batch * dim);
    util::check_finite(queries);
    const std::uint64_t m_eff = std::min(m, n_vectors);
    check_buffer_len<std::vector<std::uint32_t>>(batch);
    std::vector<std::vector<std::uint32_t>> lists(batch);
    if (batch == 0 || m_eff == 0) return lists;

    std::uint64_t block_len;
    if (__builtin_mul_overflow(batch, qpv, &block_len)) {
        fail("batched query-bitmap buffer length (batch * qpv) overflows usize");
    }
    check_buffer_len<std::uint64_t>(block_len);
    std::vector<std::uint64_t> block(block_len, 0);
    std::vector<std::uint64_t> keys;
    for (std::uint64_t b = 0; b < batch; ++b) {
        fill_query_bitmap(queries.subspan(b * dim, dim), n_top, std::span(block).subspan(b * qpv, qpv), keys);
    }

    const std::uint64_t n = n_vectors;
    std::uint64_t matrix_len;
    if (__builtin_mul_overflow(batch, n, &matrix_len)) {
        fail("batched candidate score buffer length (batch * n) overflows usize");
    }
    check_buffer_len<std::uint32_t>(matrix_len);
    // Every entry is written by the pass below.
    auto matrix = std::make_unique_for_overwrite<std::uint32_t[]>(matrix_len);

    // One pass over the stored rows: a run of rows is loaded once and scored
    // against every query bitmap of the batch while it is in cache; each
    // query's overlaps for the run land contiguously in its own matrix row.
    // Runs go to the pool: each writes only its own columns of the matrix,
    // and overlaps are exact counts, so the split changes no entry.
    const std::uint64_t run = rows_per_run(qpv);
    pool::for_each((n + run - 1) / run, [&](std::size_t r) {
        const std::uint64_t i0 = r * run;
        const std::uint64_t count = std::min(run, n - i0);
        const std::uint64_t* rows = words.data() + i0 * qpv;
        for (std::uint64_t b = 0; b < batch; ++b) {
            overlap_rows(block.data() + b * qpv, rows, count, qpv, &matrix[b * n + i0]);
        }
    });

    pool::for_each(batch, [&](std::size_t b) {
        lists[b] = select_best(std::span<const std::uint32_t>(&matrix[b * n], n), m_eff, n_top);
    });
    return lists;
}

std::vector<std::vector<std::uint32_t>> Bitmap::top_m_candidates_batched_chunked(std::span<const float> queries,
                                                                                 std::uint64_t m,
                                                                                 std::uint64_t batch_size) const {
    const std::uint64_t n_rows = rows_in(queries.size(), dim);
    assert_eq(queries.size(), n_rows * dim);
    if (n_rows == 0) return {};
    std::uint64_t chunk_len;
    if (__builtin_mul_overflow(batch_size, dim, &chunk_len)) fail("batch_size * dim overflows usize");
    if (chunk_len == 0) fail("chunk_size must not be zero");

    const std::uint64_t n_chunks = (n_rows - 1) / batch_size + 1;
    std::vector<std::vector<std::vector<std::uint32_t>>> per_chunk(n_chunks);
    pool::for_each(n_chunks, [&](std::size_t c) {
        const std::uint64_t start = c * chunk_len;
        const std::uint64_t len = std::min<std::uint64_t>(chunk_len, queries.size() - start);
        per_chunk[c] = top_m_candidates_batched(queries.subspan(start, len), m);
    });

    std::vector<std::vector<std::uint32_t>> lists;
    lists.reserve(n_rows);
    for (auto& chunk : per_chunk) {
        for (auto& list : chunk) lists.push_back(std::move(list));
    }
    return lists;
}

SearchResult Bitmap::search_subset(std::span<const float> query, std::span<const std::uint32_t> ids,
                                   std::uint64_t k) const {
    assert_eq(query.size(), dim);
    util::check_finite(query);
    SearchResult res;
    res.nq = 1;
    res.k_eff = std::min<std::uint64_t>(k, ids.size());
    if (res.k_eff == 0) return res;

    std::vector<std::uint64_t> qbits(qpv, 0);
    std::vector<std::uint64_t> keys;
    fill_query_bitmap(query, n_top, qbits, keys);
    std::vector<std::uint32_t> overlaps(ids.size(), 0);
    body_overlap_scores_subset(qbits, ids, overlaps);

    // A hit packed as overlap << 32 | ~id: the larger key is the better hit
    // (higher overlap, then smaller id), and repeated ids give equal keys.
    std::vector<std::uint64_t> hits(ids.size());
    for (std::size_t j = 0; j < ids.size(); ++j) {
        hits[j] = (std::uint64_t{overlaps[j]} << 32) | std::uint64_t{~ids[j]};
    }
    overlaps = {};
    const auto k_end = hits.begin() + static_cast<std::ptrdiff_t>(res.k_eff);
    std::nth_element(hits.begin(), k_end - 1, hits.end(), std::greater<>());
    std::sort(hits.begin(), k_end, std::greater<>());

    res.scores.resize(res.k_eff);
    res.ids.resize(res.k_eff);
    for (std::size_t j = 0; j < res.k_eff; ++j) {
        res.scores[j] = static_cast<float>(static_cast<std::uint32_t>(hits[j] >> 32));
        res.ids[j] = static_cast<std::int64_t>(~static_cast<std::uint32_t>(hits[j]));
    }
    return res;
}

void Bitmap::body_overlap_scores_subset(std::span<const std::uint64_t> q_bitmap, std::span<const std::uint32_t> ids,
                                        std::span<std::uint32_t> out) const {
    assert_eq(q_bitmap.size(), qpv);
    assert_eq(out.size(), ids.size());
    for (std::uint32_t id : ids) {
        if (id >= n_vectors) fail(format("body_overlap_scores_subset: doc_id out of range [0, {})", n_vectors));
    }
    for (std::size_t j = 0; j < ids.size(); ++j) {
        out[j] = overlap(q_bitmap.data(), words.data() + std::uint64_t{ids[j]} * qpv, qpv);
    }
}

}  // namespace quibre::bitmap
