// sign_bitmap::SignBitmap: each stored vector as the signs of its
// coordinates; scored by Hamming distance or sign agreement.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util.hpp"

namespace quibre::sign_bitmap {

// Bit j of a row (bit j % 64 of word j / 64, least significant first) is set
// iff coordinate j was strictly greater than 0.0. The Hamming distance of two
// rows counts the coordinates whose bits differ; the sign agreement is
// dim - distance. Both fit in 32 bits since dim is at most 2^24.
// Dense scores: every entry is written by the scan, so the buffer starts unset.
using Scores = util::Buffer<std::uint32_t>;

struct SignBitmap {
    util::Buffer<std::uint64_t> words;  // n_vectors x qpv, row-major
    std::uint64_t dim = 0;
    std::uint64_t qpv = 0;
    std::uint64_t n_vectors = 0;

    // An empty index. dim is not checked here: the callers check it.
    static SignBitmap create(std::uint64_t dim);

    // Appends one row per dim values of vectors (row-major).
    void add(std::span<const float> vectors);

    // The qpv words of the query, built exactly as add stores a row.
    std::vector<std::uint64_t> build_query_bitmap(std::span<const float> query) const;

    // Sign agreement of the query with every stored row, entry i for row i.
    Scores score_all(std::span<const float> query) const;

    // The min(m, n_vectors) row ids nearest to the query: smaller Hamming
    // distance first, equal distances by ascending id.
    std::vector<std::uint32_t> top_m_candidates(std::span<const float> query, std::uint64_t m) const;

    // Sign agreements of nq = queries.size() / dim queries with every stored
    // row, query-major (nq x n_vectors); empty when nq or n_vectors is 0.
    Scores score_all_batched_flat(std::span<const float> queries) const;

    // One top_m_candidates list per query, list q for query q.
    std::vector<std::vector<std::uint32_t>> top_m_candidates_batched(std::span<const float> queries,
                                                                     std::uint64_t m) const;
};

// out[i] = Hamming distance of query_bits (qpv words) to stored row i, for
// every i below n_vectors; nothing else of out is written. Runs on the calling
// thread.
void sign_scan_collect(std::span<const std::uint64_t> words, std::uint64_t n_vectors, std::uint64_t qpv,
                       std::span<const std::uint64_t> query_bits, std::span<std::uint32_t> out);

// out[q * n_vectors + i] = Hamming distance of query bitmap q (words q * qpv
// to q * qpv + qpv - 1 of query_bits) to stored row i. Every stored row is
// read from memory once for the whole batch. Runs on the calling thread.
void sign_scan_collect_batched(std::span<const std::uint64_t> words, std::uint64_t n_vectors, std::uint64_t qpv,
                               std::span<const std::uint64_t> query_bits, std::uint64_t nq,
                               std::span<std::uint32_t> out);

}  // namespace quibre::sign_bitmap
