// Ordinal transforms shared by every rank-based index kind, and rank::Rank,
// the index of full rank vectors.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "util.hpp"

namespace quibre::rank {

std::vector<std::uint16_t> rank_transform(std::span<const float> v);
void rank_transform_into(std::span<const float> v, std::span<std::uint16_t> out);

std::uint8_t rank_to_bucket(std::uint16_t rank, std::uint64_t d, std::uint8_t bits);
std::vector<std::uint8_t> bucket_ranks(std::span<const std::uint16_t> ranks, std::uint8_t bits);
std::vector<std::uint8_t> pack_buckets(std::span<const std::uint8_t> codes, std::uint8_t bits);
std::vector<std::uint8_t> unpack_buckets(std::span<const std::uint8_t> packed, std::uint64_t d, std::uint8_t bits);
std::uint64_t packed_bytes_per_vec(std::uint64_t d, std::uint8_t bits);
float bucket_centre(std::uint8_t bucket, std::uint8_t bits);
float rank_norm(std::uint64_t d);
float rankquant_norm(std::uint64_t d, std::uint8_t bits);

// Full rank vectors, one row of dim ranks per stored vector.
struct Rank {
    util::Buffer<std::uint16_t> ranks;
    std::uint64_t dim = 0;
    std::uint64_t n_vectors = 0;

    static Rank create(std::uint64_t dim);

    void add(std::span<const float> vectors);
    SearchResult search(std::span<const float> queries, std::uint64_t k) const;
    SearchResult search_asymmetric(std::span<const float> queries, std::uint64_t k) const;
    std::uint64_t swap_remove(std::uint64_t idx);
};

}  // namespace quibre::rank
