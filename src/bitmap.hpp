// bitmap::Bitmap: each stored vector as the bitmap of its n_top largest
// coordinates; scored by the overlap with a query's own top-n_top bitmap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "pool.hpp"
#include "util.hpp"

namespace quibre::bitmap {

// Shortlists of both bitmap kinds (overlaps here, Hamming distances in
// sign_bitmap) come from one streaming selection: a block of queries meets a
// tile of stored rows while the tile is in L1, each query's scores for the
// tile land in a small buffer, and a per-query collector keeps only the rows
// that can still make its list. No batch x n score matrix is ever built, so
// nothing larger than a few hundred KiB per worker is written, whatever n is.

// The m best of rows offered in ascending id order, ranked by a rank below
// 2^30 (lower is better, equal ranks by ascending id). Admitted rows pile up
// to `cap` before they are cut back to the best m; after a cut only a rank
// below the m-th best kept can get in, since every later row has a larger id.
// So a row that cannot make the list costs a vector compare, and a cut
// (linear in cap) is paid for by the cap - m admissions before it.
class Shortlist {
public:
    // The admission bound before the first cut: above every rank.
    static constexpr std::uint32_t kNoBound = 0x7FFFFFFF;

    Shortlist(std::size_t m, std::size_t cap) : keys_(std::max(cap, m + 1)), m_(m) {}

    // Offers rows first .. first + count - 1 with ranks ranks[0 .. count - 1].
    void offer(const std::uint32_t* ranks, std::size_t count, std::uint64_t first);

    // The best min(m, offered) keys (rank << 32 | id), best first.
    std::span<const std::uint64_t> sorted();

private:
    std::vector<std::uint64_t> keys_;  // admitted rows, in id order
    std::vector<std::uint64_t> scratch_;
    std::size_t m_;
    std::size_t len_ = 0;
    std::uint32_t bound_ = kNoBound;  // kept rows rank at most this, later ones get in below it
};

// How a shortlist call cuts its work: queries in blocks of query_block, the
// stored rows in ranges of range_rows, one pool item per block and range;
// tile_rows rows are scored per step (a range that is a multiple of it has
// no short tile). Every plan gives the same lists.
struct ShortlistPlan {
    std::uint64_t query_block = 1;
    std::uint64_t range_rows = 1;
    std::uint64_t tile_rows = 1;
};

// The plan for nq queries over n stored rows with lists of m_eff (>= 1) at
// `threads` threads.
ShortlistPlan plan_shortlists(std::uint64_t nq, std::uint64_t n, std::uint64_t m_eff, std::uint64_t tile_rows,
                              std::size_t threads);

// The length a Shortlist of m ids fills before it is cut back.
std::size_t shortlist_cap(std::uint64_t m);

// The best m_eff (1 to n) ids of n stored rows for each of nq queries, list
// q for query q. score_tile(q0, qn, i0, count, out) writes the score of query
// q0 + j against stored row i0 + r to out[j * count + r], as a rank (below
// 2^30, lower is better). On the pool when on_pool, else all on the calling
// thread; ranks are exact integers and the collectors exact, so the lists do
// not depend on the plan.
template <class ScoreTile>
std::vector<std::vector<std::uint32_t>> collect_shortlists(std::uint64_t nq, std::uint64_t n, std::uint64_t m_eff,
                                                           const ShortlistPlan& plan,
                                                           bool on_pool, ScoreTile&& score_tile) {
    std::vector<std::vector<std::uint32_t>> lists(nq);
    const std::uint64_t n_blocks = (nq + plan.query_block - 1) / plan.query_block;
    const std::uint64_t n_ranges = (n + plan.range_rows - 1) / plan.range_rows;
    // With several ranges each query keeps one sorted part per range, merged below.
    std::vector<std::vector<std::uint64_t>> parts(n_ranges > 1 ? nq * n_ranges : 0);
    const std::size_t cap = std::min<std::uint64_t>(shortlist_cap(m_eff), std::min(n, plan.range_rows));
    auto item = [&](std::size_t it) {
        const std::uint64_t b = it / n_ranges, g = it % n_ranges;
        const std::uint64_t q0 = b * plan.query_block, qn = std::min(plan.query_block, nq - q0);
        const std::uint64_t r0 = g * plan.range_rows, r1 = std::min(n, r0 + plan.range_rows);
        std::vector<Shortlist> tops(qn, Shortlist(m_eff, cap));
        std::vector<std::uint32_t> scores(qn * plan.tile_rows);
        for (std::uint64_t i0 = r0; i0 < r1; i0 += plan.tile_rows) {
            const std::uint64_t count = std::min(plan.tile_rows, r1 - i0);
            score_tile(q0, qn, i0, count, scores.data());
            for (std::uint64_t j = 0; j < qn; ++j) tops[j].offer(scores.data() + j * count, count, i0);
        }
        for (std::uint64_t j = 0; j < qn; ++j) {
            const std::span<const std::uint64_t> keys = tops[j].sorted();
            if (n_ranges > 1) {
                parts[(q0 + j) * n_ranges + g].assign(keys.begin(), keys.end());
                continue;
            }
            std::vector<std::uint32_t>& ids = lists[q0 + j];
            ids.resize(keys.size());
            for (std::size_t i = 0; i < keys.size(); ++i) ids[i] = static_cast<std::uint32_t>(keys[i]);
        }
    };
    auto merge = [&](std::size_t q) {
        std::vector<std::uint64_t> keys;
        for (std::uint64_t g = 0; g < n_ranges; ++g) {
            std::vector<std::uint64_t>& part = parts[q * n_ranges + g];
            keys.insert(keys.end(), part.begin(), part.end());
            part = {};
        }
        const auto end = keys.begin() + static_cast<std::ptrdiff_t>(m_eff);
        std::nth_element(keys.begin(), end - 1, keys.end());
        std::sort(keys.begin(), end);
        std::vector<std::uint32_t>& ids = lists[q];
        ids.resize(m_eff);
        for (std::size_t i = 0; i < m_eff; ++i) ids[i] = static_cast<std::uint32_t>(keys[i]);
    };
    if (on_pool) {
        pool::for_each(n_blocks * n_ranges, item);
        if (n_ranges > 1) pool::for_each(nq, merge);
    } else {
        for (std::size_t it = 0; it < n_blocks * n_ranges; ++it) item(it);
        if (n_ranges > 1) {
            for (std::size_t q = 0; q < nq; ++q) merge(q);
        }
    }
    return lists;
}

// Coordinate j of a row is bit j % 64 (from the least significant) of word
// j / 64. Every stored row and every query bitmap has exactly n_top bits set;
// at a tie straddling the cut a stored row keeps the higher coordinate indices
// and a query bitmap the lower ones.
struct Bitmap {
    util::Buffer<std::uint64_t> words;  // n_vectors x qpv, row-major
    std::uint64_t dim = 0;
    std::uint64_t n_top = 0;
    std::uint64_t qpv = 0;
    std::uint64_t n_vectors = 0;

    // Checks nothing: the caller guarantees dim a multiple of 64 up to 65472
    // and 0 < n_top < dim.
    static Bitmap create(std::uint64_t dim, std::uint64_t n_top);

    // vectors: whole rows of dim floats, row-major.
    void add(std::span<const float> vectors);

    // qpv words holding the n_top largest coordinates of query (dim floats).
    std::vector<std::uint64_t> build_query_bitmap_fp32(std::span<const float> query) const;

    // nq x k_eff overlaps (as floats) and ids, best first, equal overlaps by ascending id.
    SearchResult search(std::span<const float> queries, std::uint64_t k) const;

    // The min(m, n_vectors) ids of largest overlap with query, best first,
    // equal overlaps by ascending id.
    std::vector<std::uint32_t> top_m_candidates(std::span<const float> query, std::uint64_t m) const;

    // One candidate list per query row; each block of queries reads the stored
    // rows once.
    std::vector<std::vector<std::uint32_t>> top_m_candidates_batched(std::span<const float> queries,
                                                                     std::uint64_t m) const;

    // The lists of top_m_candidates_batched, computed batch_size query rows at a
    // time, one chunk per pool item.
    std::vector<std::vector<std::uint32_t>> top_m_candidates_batched_chunked(std::span<const float> queries,
                                                                             std::uint64_t m,
                                                                             std::uint64_t batch_size) const;

    // The best min(k, ids.size()) of the listed rows (repeats scored once per
    // occurrence); nq is 1. Result ids are the listed row ids.
    SearchResult search_subset(std::span<const float> query, std::span<const std::uint32_t> ids,
                               std::uint64_t k) const;

    // out[j] = overlap of q_bitmap (qpv words) with stored row ids[j].
    void body_overlap_scores_subset(std::span<const std::uint64_t> q_bitmap, std::span<const std::uint32_t> ids,
                                    std::span<std::uint32_t> out) const;
};

}  // namespace quibre::bitmap
