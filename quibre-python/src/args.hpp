// Argument helpers: float arrays validated and converted to float32, id arrays
// turned into unsigned 32-bit ids, and the capacity check of every add.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "numpy.hpp"
#include "util.hpp"

namespace quibre::py {

void gate_float_ndim(PyObject* obj, std::uint64_t ndim);
void require_c_contiguous(PyObject* obj);
std::uint64_t axis_len(PyObject* obj, Py_ssize_t axis);

// A read-only, C-ordered, all-finite float32 array (the caller's own when it
// already is one, otherwise NumPy's conversion), borrowed in the registry.
np::ArrayBorrow as_f32_1d(PyObject* obj, std::optional<std::uint64_t> expected);
np::ArrayBorrow as_f32_2d(PyObject* obj, std::uint64_t dim);

// The values of an array returned by as_f32_1d / as_f32_2d, copied into a
// buffer owned by the call, after re-testing its layout; the copy itself is
// tested for finiteness (ValueError as in the helpers), so the engine never
// sees a value that changed after the helper's test. An array resized since
// the helper's test is refused: another width with the width ValueError,
// any other change with that of ArrayBorrow::require_unchanged.
std::vector<float> copy_f32(const np::ArrayBorrow& a);
// The same layout test alone, for callers that check before they copy:
// ValueError "array must be C-contiguous; call np.ascontiguousarray() first".
void require_f32_block(const np::ArrayBorrow& a);
// Rows of an array returned by as_f32_2d (0 for a 1-D one is never asked).
inline std::uint64_t rows_of(const np::ArrayBorrow& a) { return a.dim(0); }

void check_add_capacity(std::uint64_t n_vectors, std::uint64_t adding, std::uint64_t elems_per_vec,
                        std::uint64_t elem_size);

// Ids given by the caller: its uint32 array in place, or an owned copy.
class CandidateIds {
public:
    explicit CandidateIds(np::ArrayBorrow borrowed) : v_(std::move(borrowed)) {}
    explicit CandidateIds(std::vector<std::uint32_t> owned) : v_(std::move(owned)) {}

    bool is_borrowed() const noexcept { return std::holds_alternative<np::ArrayBorrow>(v_); }
    std::span<const std::uint32_t> as_slice() const;
    // The ids as an owned vector; lets go of the caller's array.
    std::vector<std::uint32_t> into_owned() &&;

private:
    std::variant<np::ArrayBorrow, std::vector<std::uint32_t>> v_;
};

CandidateIds as_u32_ids_1d(PyObject* obj, const char* label);
void check_ids_in_range(std::span<const std::uint32_t> ids, std::uint64_t n_vectors, const char* label);

}  // namespace quibre::py
