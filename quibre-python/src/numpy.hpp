// NumPy access: the C-API table fetched at first use (never at import), the
// shared borrow registry for the memory of array arguments, and result arrays
// over buffers the extension owns.
#pragma once

#include "frame.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#ifndef QUIBRE_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL quibre_ARRAY_API
#include <numpy/arrayobject.h>

namespace quibre::py::np {

// Makes the C-API table usable; an internal failure
// "Failed to access NumPy array API capsule: ..." when it cannot be fetched.
void ensure_api();

inline PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

// obj is an ndarray (or subclass) of ndim dimensions whose dtype is
// equivalent to typenum (same kind and size, native byte order).
bool is_array_of(PyObject* obj, int typenum, int ndim);

// A reference to an array together with its shared borrow in the registry,
// released (borrow first, then the reference) when it goes.
//
// Python code that runs after the borrow (a later argument's conversion) may
// resize the array (ndarray.resize without its reference check) or reshape
// it in place. So the borrow keeps a view of the array as it was when taken,
// which nothing else can reach: the accessors describe that view, the checks
// ran on it, and the registry holds its region, so the borrow released is the
// borrow taken. Its data is read only while the array still has that layout.
class ArrayBorrow {
public:
    ArrayBorrow() = default;
    // Takes a new reference to obj and a shared registry borrow of its memory.
    explicit ArrayBorrow(PyObject* obj);
    // Takes over the reference in ref and borrows its memory.
    explicit ArrayBorrow(Ref ref);
    ArrayBorrow(ArrayBorrow&& o) noexcept;
    ArrayBorrow& operator=(ArrayBorrow&& o) noexcept;
    ~ArrayBorrow();
    void reset();

    PyObject* object() const noexcept { return ref_.get(); }
    // The array as it was when borrowed.
    PyArrayObject* array() const noexcept { return as_array(view_.get()); }
    explicit operator bool() const noexcept { return static_cast<bool>(ref_); }

    int ndim() const { return PyArray_NDIM(array()); }
    std::uint64_t dim(int i) const { return static_cast<std::uint64_t>(PyArray_DIMS(array())[i]); }
    std::int64_t stride(int i) const { return PyArray_STRIDES(array())[i]; }
    std::uint64_t size() const { return static_cast<std::uint64_t>(PyArray_SIZE(array())); }
    char* data() const { return static_cast<char*>(PyArray_DATA(array())); }

    // Whether the array still has the dtype, data, shape and strides it had when borrowed.
    bool unchanged() const;
    // ValueError "array was resized while the call's arguments were
    // converted: shape {} when checked, {} now" unless unchanged().
    void require_unchanged() const;

private:
    Ref ref_;
    Ref view_;
    bool borrowed_ = false;
};

// A 1-D read-only array parameter of an exact dtype; a wrong object raises
// TypeError "'{}' object is not an instance of 'ndarray'" with the note.
ArrayBorrow exact_array_param(PyObject* obj, int typenum, const char* param);

// The data of a 1-D borrowed array as a contiguous run, or ValueError
// "array must be C-contiguous; call np.ascontiguousarray() first".
template <class T>
std::span<const T> contiguous_1d(const ArrayBorrow& a) {
    a.require_unchanged();
    if (a.size() == 0) return {};
    if (a.size() > 1 && a.stride(0) != static_cast<std::int64_t>(sizeof(T))) {
        raise(PyExc_ValueError, "array must be C-contiguous; call np.ascontiguousarray() first");
    }
    return {reinterpret_cast<const T*>(a.data()), static_cast<std::size_t>(a.size())};
}

// Result arrays: a NumPy array over the very buffer, no copy; a small owner
// object frees it when the array and all its views are gone.
template <class T>
struct NpyType;
template <> struct NpyType<float> { static constexpr int value = NPY_FLOAT32; };
template <> struct NpyType<std::int64_t> { static constexpr int value = NPY_INT64; };
template <> struct NpyType<std::uint64_t> { static constexpr int value = NPY_UINT64; };
template <> struct NpyType<std::uint32_t> { static constexpr int value = NPY_UINT32; };
template <> struct NpyType<std::uint16_t> { static constexpr int value = NPY_UINT16; };
template <> struct NpyType<std::uint8_t> { static constexpr int value = NPY_UINT8; };

struct OwnedBuffer {
    virtual ~OwnedBuffer() = default;
};
template <class V>
struct VectorBuffer final : OwnedBuffer {
    explicit VectorBuffer(V&& v) : data(std::move(v)) {}
    V data;
};

Ref make_array(int typenum, int nd, const std::uint64_t* shape, void* data, OwnedBuffer* owner);

// Any std::vector, whatever its allocator (the engine's unset score buffers too).
template <class T, class A>
Ref result_array(std::vector<T, A>&& buf, std::uint64_t n) {
    assert_eq(static_cast<std::uint64_t>(buf.size()), n);
    auto* owner = new VectorBuffer<std::vector<T, A>>(std::move(buf));
    std::uint64_t shape[1] = {n};
    return make_array(NpyType<T>::value, 1, shape, owner->data.data(), owner);
}

template <class T, class A>
Ref result_array(std::vector<T, A>&& buf, std::uint64_t rows, std::uint64_t cols) {
    assert_eq(static_cast<std::uint64_t>(buf.size()), rows * cols);
    auto* owner = new VectorBuffer<std::vector<T, A>>(std::move(buf));
    std::uint64_t shape[2] = {rows, cols};
    return make_array(NpyType<T>::value, 2, shape, owner->data.data(), owner);
}

}  // namespace quibre::py::np
