// quant::RankQuant: bucket codes of coordinate ranks, 1, 2 or 4 bits each,
// packed into bytes, searched through per-query lookup tables.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util.hpp"

namespace quibre::quant {

struct RankQuant {
    std::vector<std::uint8_t> codes;  // n_vectors x bytes_per_vec(), row-major
    std::uint64_t dim = 0;
    std::uint64_t n_vectors = 0;
    std::uint8_t bits = 0;

    static RankQuant create(std::uint64_t dim, std::uint8_t bits);
    std::uint64_t bytes_per_vec() const;
    std::uint64_t byte_size() const { return codes.size(); }
};

}  // namespace quibre::quant
