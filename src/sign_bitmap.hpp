// sign_bitmap::SignBitmap: each stored vector as the signs of its
// coordinates; scored by Hamming distance or sign agreement.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util.hpp"

namespace quibre::sign_bitmap {

struct SignBitmap {
    std::vector<std::uint64_t> words;  // n_vectors x qpv, row-major
    std::uint64_t dim = 0;
    std::uint64_t qpv = 0;
    std::uint64_t n_vectors = 0;

    static SignBitmap create(std::uint64_t dim);
};

}  // namespace quibre::sign_bitmap
