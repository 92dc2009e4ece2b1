// Stored rows as a plain vector, so that tests can compare them with the rows
// they expect.
#pragma once

#include <vector>

namespace quibre::testing {

template <class T, class A>
std::vector<T> plain(const std::vector<T, A>& v) {
    return std::vector<T>(v.begin(), v.end());
}

}  // namespace quibre::testing
