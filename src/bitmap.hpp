// bitmap::Bitmap: each stored vector as the bitmap of its n_top largest
// coordinates; scored by the overlap with a query's own top-n_top bitmap.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util.hpp"

namespace quibre::bitmap {

// Coordinate j of a row is bit j % 64 (from the least significant) of word
// j / 64. Every stored row and every query bitmap has exactly n_top bits set;
// at a tie straddling the cut a stored row keeps the higher coordinate indices
// and a query bitmap the lower ones.
struct Bitmap {
    std::vector<std::uint64_t> words;  // n_vectors x qpv, row-major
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

    // One candidate list per query row, from a single pass over the stored rows.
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
