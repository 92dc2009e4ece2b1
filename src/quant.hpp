// quant::RankQuant: bucket codes of coordinate ranks, 1, 2 or 4 bits each,
// packed into bytes, searched through per-query lookup tables.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util.hpp"

namespace quibre::quant {

// Every stored row holds the buckets of a permutation of 0..dim-1, so each
// bucket occurs exactly dim / levels times: all rows share the mean code
// (levels - 1) / 2 and the centred norm rank::rankquant_norm(dim, bits).
struct RankQuant {
    util::Buffer<std::uint8_t> codes;  // n_vectors x bytes_per_vec(), row-major
    std::uint64_t dim = 0;
    std::uint64_t n_vectors = 0;
    std::uint8_t bits = 0;

    // An empty index; bits is 1, 2 or 4, dim in [2, MAX_DIM] and a multiple of
    // max(levels, codes_per_byte).
    static RankQuant create(std::uint64_t dim, std::uint8_t bits);
    std::uint64_t bytes_per_vec() const;
    std::uint64_t byte_size() const { return codes.size(); }

    // vectors: whole rows of dim floats, row-major; one packed row appended per row.
    void add(std::span<const float> vectors);

    // Correlation of the query's and the rows' centred bucket codes.
    SearchResult search(std::span<const float> queries, std::uint64_t k) const;
    // Cosine of the L2-normalised float query with the rows' centred codes.
    SearchResult search_asymmetric(std::span<const float> queries, std::uint64_t k) const;

    // The asymmetric scores of the listed rows only (dim floats of query; ids
    // below n_vectors, at most n_vectors of them, repeats scored once per
    // occurrence), the best min(k, candidates.size()) by score descending, then
    // id ascending. nq is 1; the ids are the listed row ids.
    SearchResult search_asymmetric_subset(std::span<const float> query, std::span<const std::uint32_t> candidates,
                                          std::uint64_t k) const;

    // Moves the last row into idx; returns the old index of the moved row.
    std::uint64_t swap_remove(std::uint64_t idx);
};

// The norm that scales asymmetric scores: the centred norm of every stored row.
float asymmetric_norm(std::uint64_t dim, std::uint8_t bits);

// The exact norm of a centred bucket-code row of dim coordinates at any bits
// 1..8, also when dim is not a multiple of the level count.
float exact_rankquant_norm(std::uint64_t dim, std::uint8_t bits);

// The symmetric bucket-code search over a corpus that is not stored, at any
// bits 1..8: corpus and queries are row-major rows of dim floats; row j of the
// corpus has id j.
SearchResult rankquant_eval_search(std::span<const float> corpus, std::span<const float> queries,
                                   std::uint64_t dim, std::uint8_t bits, std::uint64_t k);

}  // namespace quibre::quant
