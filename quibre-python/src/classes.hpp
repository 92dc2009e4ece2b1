// What the four class files share beyond the call frame.
#pragma once

#include "args.hpp"
#include "frame.hpp"
#include "numpy.hpp"
#include "util.hpp"

namespace quibre::py {

// A fast-call-with-keywords function as a method-table entry.
template <class F>
PyCFunction fastcall(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// IndexError "index {} out of range (index holds {} vectors)".
inline void check_index(std::uint64_t idx, std::uint64_t n_vectors) {
    if (idx >= n_vectors) {
        raise(PyExc_IndexError, format("index {} out of range (index holds {} vectors)", idx, n_vectors));
    }
}

// (scores float32, ids int64), both of shape (nq, k_eff), over the engine's buffers.
inline Ref search_result_tuple(SearchResult&& res) {
    Ref scores = np::result_array(std::move(res.scores), res.nq, res.k_eff);
    Ref ids = np::result_array(std::move(res.ids), res.nq, res.k_eff);
    return tuple2(std::move(scores), std::move(ids));
}

}  // namespace quibre::py
