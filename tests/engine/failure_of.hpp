// The message of the internal failure a callable raises, for tests.
#pragma once

#include <string>

#include "failure.hpp"

namespace quibre::testing {

template <class F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const InternalFailure& e) {
        return e.message();
    }
    return "<no failure>";
}

}  // namespace quibre::testing
