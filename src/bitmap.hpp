// bitmap::Bitmap: each stored vector as the bitmap of its n_top largest
// coordinates; scored by the overlap with a query's own top-n_top bitmap.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util.hpp"

namespace quibre::bitmap {

struct Bitmap {
    std::vector<std::uint64_t> words;  // n_vectors x qpv, row-major
    std::uint64_t dim = 0;
    std::uint64_t n_top = 0;
    std::uint64_t qpv = 0;
    std::uint64_t n_vectors = 0;

    static Bitmap create(std::uint64_t dim, std::uint64_t n_top);
};

}  // namespace quibre::bitmap
