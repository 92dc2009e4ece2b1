/*
 * Turns Python arguments into buffers the engine can read: float arrays become checked float32
 * borrows, id arrays become unsigned 32-bit ids, and the size of an add is tested for overflow. An
 * array that is already float32 goes straight to checked_f32; other input first passes the dtype,
 * dimension, width and contiguity gates, is converted by NumPy, and then meets the same checks. A
 * borrow still points at memory Python code can change, so callers test it again, through copy_f32
 * or CandidateIds, just before use. Failures leave as a Python error raised through a C++
 * exception.
 */
#include "args.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quibre::py {

namespace {

constexpr const char* kNotContiguous =
    "expected a C-contiguous NumPy array; got non-contiguous input. Use np.ascontiguousarray(x, dtype=np.float32) if "
    "you intend to make a copy.";
// Reported when an array already borrowed fails a later layout test, while kNotContiguous belongs
// to the first look at a float argument.
constexpr const char* kCallerNotContiguous = "array must be C-contiguous; call np.ascontiguousarray() first";
constexpr const char* kNotFinite = "input contains NaN or infinity; quibre requires all-finite f32 embeddings";

// Element strides, truncated toward zero, of a float32 array.
std::int64_t elem_stride(const np::ArrayBorrow& a, int i) { return a.stride(i) / 4; }

// Handles one or two dimensions. The stride of an axis with fewer than two entries is ignored
// because it is never stepped, so a (1, 8) array passes whatever its row stride is.
bool layout_ok(const np::ArrayBorrow& a) {
    if (a.ndim() == 1) return a.dim(0) < 2 || elem_stride(a, 0) == 1;
    const std::uint64_t rows = a.dim(0), cols = a.dim(1);
    if (rows == 0 || cols == 0) return true;
    return (cols == 1 || elem_stride(a, 1) == 1) && (rows == 1 || elem_stride(a, 0) == static_cast<std::int64_t>(cols));
}

// The layout the callers read: one block of size() floats from data().
bool block_ok(const np::ArrayBorrow& a) {
    // Strides are compared in bytes here, so this is stricter than layout_ok: a stride of 6 bytes
    // truncates to one element there but is refused here.
    if (a.size() == 0) return true;
    if (a.ndim() == 1) return a.dim(0) < 2 || a.stride(0) == 4;
    const std::uint64_t rows = a.dim(0), cols = a.dim(1);
    return (cols == 1 || a.stride(1) == 4) && (rows == 1 || a.stride(0) == static_cast<std::int64_t>(cols) * 4);
}

// Values are tested a block at a time without a branch per value, so that the
// test vectorises: it runs with the interpreter lock held.
constexpr std::uint64_t kFiniteBlock = 256;

// Takes the largest magnitude pattern of m floats and compares it once at the end. The memcpy
// allows data that is not aligned to 4 bytes, and m = 0 gives true.
bool block_finite(const char* p, std::uint64_t m) {
    std::uint32_t largest = 0;
    for (std::uint64_t i = 0; i < m; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, p + i * 4, 4);
        // The mask drops the sign bit, so -1.0 (0xbf800000) counts as 0x3f800000. Infinity is
        // exactly 0x7f800000 and every NaN lies above it, so one maximum reveals either.
        largest = std::max(largest, bits & 0x7fffffffu);
    }
    return largest < 0x7f800000u;
}

// Walks size() floats straight from data() and ignores strides, so the layout must have been
// accepted first. For 600 values the blocks hold 256, 256 and 88; an empty array runs no block.
void check_finite_values(const np::ArrayBorrow& a) {
    const char* base = a.data();
    const std::uint64_t n = a.size();
    for (std::uint64_t i0 = 0; i0 < n; i0 += kFiniteBlock) {
        if (!block_finite(base + i0 * 4, std::min(kFiniteBlock, n - i0))) raise(PyExc_ValueError, kNotFinite);
    }
}

void raise_width(std::uint64_t got, std::uint64_t want) {
    raise(PyExc_ValueError, format("array width {} does not match index dimension {}", got, want));
}

// The checks of a float32 array, the caller's own or the one NumPy's
// conversion returned: its own last dimension against the width when one is
// given, the layout rule, the finiteness rule.
np::ArrayBorrow checked_f32(np::ArrayBorrow a, std::optional<std::uint64_t> width) {
    if (width) {
        // The last axis is the width in both shapes: the length of a 1-D array, the columns of a
        // 2-D one.
        const std::uint64_t got = a.dim(a.ndim() - 1);
        if (got != *width) raise_width(got, *width);
    }
    if (!layout_ok(a)) raise(PyExc_ValueError, kNotContiguous);
    check_finite_values(a);
    return a;
}

// Looks the function up by name on each call, which can run Python code. The returned borrow takes
// over the reference to the result, so the converted array lives as long as the borrow.
np::ArrayBorrow convert_to_f32(PyObject* obj, int ndim, const char* wrong_result) {
    Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
    Ref fn = Ref::checked(PyObject_GetAttrString(numpy.get(), "ascontiguousarray"));
    Ref dtype = Ref::checked(PyUnicode_FromString("float32"));
    Ref out = Ref::checked(PyObject_CallFunctionObjArgs(fn.get(), obj, dtype.get(), nullptr));
    // The result's type and dimensions are tested because an array-like object may convert to
    // something other than its attributes announced.
    if (!np::is_array_of(out.get(), NPY_FLOAT32, ndim)) raise(PyExc_TypeError, wrong_result);
    return np::ArrayBorrow(std::move(out));
}

// Reads of an array-like's attributes whose failure counts as "not so": the
// exception is dropped, except a PanicException, which goes on unchanged.
Ref attr_or_none(PyObject* obj, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
    if (!value) clear_error_unless_panic();
    return value;
}

// Serves error messages only, so an object without a dtype yields a phrase instead of a second
// exception.
std::string dtype_text(PyObject* obj) {
    Ref dtype = attr_or_none(obj, "dtype");
    return dtype ? str_or_unprintable(dtype.get()) : std::string("a non-array object");
}

bool float_kind(PyObject* obj) {
    Ref dtype = attr_or_none(obj, "dtype");
    Ref kind = dtype ? attr_or_none(dtype.get(), "kind") : Ref();
    // The length test must precede PyUnicode_ReadChar, which needs a valid index. NumPy gives kind
    // 'f' to real floating types, while integers, booleans and complex numbers have other letters.
    return kind && PyUnicode_Check(kind.get()) && PyUnicode_GetLength(kind.get()) == 1 &&
           PyUnicode_ReadChar(kind.get(), 0) == 'f';
}

bool has_ndim(PyObject* obj, std::uint64_t ndim) {
    Ref nd = attr_or_none(obj, "ndim");
    if (!nd) return false;
    try {
        // A value that u64_of cannot turn into a number throws PyErrorSet, which counts here as a
        // mismatch.
        return u64_of(nd.get()) == ndim;
    } catch (const PyErrorSet&) {
        clear_error_unless_panic();
        return false;
    }
}

// A Python bool or a NumPy boolean scalar; no other object has a truth value here.
bool is_boolean(PyObject* obj) {
    // PyArray_IsScalar reads NumPy's C API table, so the table has to be loaded before the next
    // line.
    np::ensure_api();
    return PyBool_Check(obj) || PyArray_IsScalar(obj, Bool);
}

}  // namespace

// Works through attributes alone, so array-likes other than NumPy's own can pass. The dtype is
// judged before the dimension: a 2-D integer array given for a vector gets the dtype message, not
// the one about dimensions.
void gate_float_ndim(PyObject* obj, std::uint64_t ndim) {
    if (float_kind(obj)) {
        if (has_ndim(obj, ndim)) return;
        raise(PyExc_TypeError, format("expected a {}-D float array", ndim));
    }
    raise(PyExc_TypeError,
          format("expected a floating-point NumPy array (float16/float32/float64), got {}; quibre rank/sign-transforms "
                 "real vectors and converts them to float32 at the boundary — boolean, integer, complex, object, and "
                 "string arrays are rejected (a ",
                 dtype_text(obj)) +
              "{0, 1} or narrow-integer vector rank-transforms to a degenerate index artefact, not a meaningful "
              "ordinal signal; call .astype(np.float32) to opt in deliberately)");
}

// An object without flags, or whose c_contiguous is not a real boolean, is refused just like a
// strided array, so the conversion does not silently compact such input.
void require_c_contiguous(PyObject* obj) {
    Ref flags = attr_or_none(obj, "flags");
    Ref c = flags ? attr_or_none(flags.get(), "c_contiguous") : Ref();
    // Neither object runs Python code to give its truth value.
    if (c && is_boolean(c.get()) && PyObject_IsTrue(c.get()) == 1) return;
    raise(PyExc_ValueError, kNotContiguous);
}

// Reads the length through the object's own shape attribute and indexing, which may run Python
// code; the answer is a claim that checked_f32 tests again on the converted array.
std::uint64_t axis_len(PyObject* obj, Py_ssize_t axis) {
    Ref shape = Ref::checked(PyObject_GetAttrString(obj, "shape"));
    Ref index = Ref::checked(PyLong_FromSsize_t(axis));
    Ref item = Ref::checked(PyObject_GetItem(shape.get(), index.get()));
    return u64_of(item.get());
}

// The conversion's result gets the same checks as a float32 argument: the
// object's own shape need not describe what its conversion returns.
np::ArrayBorrow as_f32_1d(PyObject* obj, std::optional<std::uint64_t> expected) {
    if (np::is_array_of(obj, NPY_FLOAT32, 1)) return checked_f32(np::ArrayBorrow(obj), expected);
    gate_float_ndim(obj, 1);
    if (expected) {
        // The width is compared before the conversion, so a vector of the wrong length is refused
        // without making a converted copy.
        std::uint64_t len = axis_len(obj, 0);
        if (len != *expected) raise_width(len, *expected);
    }
    require_c_contiguous(obj);
    return checked_f32(convert_to_f32(obj, 1, "expected a 1-D float array"), expected);
}

// Follows the path of as_f32_1d, except that the width is mandatory and read from axis 1. The
// number of rows is left free, zero included.
np::ArrayBorrow as_f32_2d(PyObject* obj, std::uint64_t dim) {
    if (np::is_array_of(obj, NPY_FLOAT32, 2)) return checked_f32(np::ArrayBorrow(obj), dim);
    gate_float_ndim(obj, 2);
    std::uint64_t width = axis_len(obj, 1);
    if (width != dim) raise_width(width, dim);
    require_c_contiguous(obj);
    return checked_f32(convert_to_f32(obj, 2, "expected a 2-D float array of shape (n, dim)"), dim);
}

// The copy is tested for finiteness block by block as it is made, while each
// block is in cache: Python code that ran after the helper's test (a later
// argument's conversion) or another thread may have written into the caller's
// array since, and the copy is what the engine reads.
//
// The array itself may have been resized since: a width other than the
// checked one is the width error, any other change is refused.
std::vector<float> copy_f32(const np::ArrayBorrow& a) {
    if (!a.unchanged()) {
        PyArrayObject* now = np::as_array(a.object());
        const std::uint64_t checked = a.dim(a.ndim() - 1);
        // An array that has become 0-D has no last axis to read, so it falls through to
        // require_unchanged. A (3, 128) array reshaped to (6, 64) gets the width error, with 64
        // against 128.
        if (PyArray_NDIM(now) > 0) {
            const auto width = static_cast<std::uint64_t>(PyArray_DIMS(now)[PyArray_NDIM(now) - 1]);
            if (width != checked) raise_width(width, checked);
        }
        a.require_unchanged();
    }
    if (!block_ok(a)) raise(PyExc_ValueError, kCallerNotContiguous);
    const std::uint64_t n = a.size();
    std::vector<float> out(n);
    const char* src = a.data();
    char* dst = reinterpret_cast<char*>(out.data());
    for (std::uint64_t i0 = 0; i0 < n; i0 += kFiniteBlock) {
        const std::uint64_t m = std::min(kFiniteBlock, n - i0);
        std::memcpy(dst + i0 * 4, src + i0 * 4, m * 4);
        if (!block_finite(dst + i0 * 4, m)) raise(PyExc_ValueError, kNotFinite);
    }
    return out;
}

void require_f32_block(const np::ArrayBorrow& a) {
    // Tests strides only; unlike copy_f32 it looks neither for a resize nor for non-finite values.
    if (!block_ok(a)) raise(PyExc_ValueError, kCallerNotContiguous);
}

// Computes the size after the add in three steps and discards it, as only the tests matter. With
// 10 vectors held, 5 added, 4 elements each and 8 bytes per element, the steps give 15, 60 and
// 480. Each step relies on the one before not having overflowed.
void check_add_capacity(std::uint64_t n_vectors, std::uint64_t adding, std::uint64_t elems_per_vec,
                        std::uint64_t elem_size) {
    std::uint64_t total, elems, bytes;
    if (__builtin_add_overflow(n_vectors, adding, &total)) raise(PyExc_ValueError, "n_vectors overflows usize");
    if (total > MAX_VECTORS) {
        raise(PyExc_ValueError,
              format("index would exceed MAX_VECTORS ({}); had {}, adding {}", MAX_VECTORS, n_vectors, adding));
    }
    // MAX_VECTORS bounds total, but nothing here bounds elems_per_vec, so the product still needs
    // its own test.
    if (__builtin_mul_overflow(total, elems_per_vec, &elems)) {
        raise(PyExc_ValueError, "index buffer length (n_vectors * elems_per_vec) overflows usize");
    }
    if (__builtin_mul_overflow(elems, elem_size, &bytes)) raise(PyExc_ValueError, "index buffer byte size overflows usize");
}

// ---------------------------------------------------------------------------
// Ids

namespace {

// True when data() may be read directly as an array of the element type. A null pointer fails too,
// which is why callers deal with empty arrays first.
bool aligned_contiguous(const np::ArrayBorrow& a) {
    const int flags = PyArray_FLAGS(a.array());
    return (flags & NPY_ARRAY_ALIGNED) && (flags & NPY_ARRAY_C_CONTIGUOUS) && a.data() != nullptr;
}

// Reads the elements in logical order, following the stride.
template <class T, class Each>
void for_each_element(const np::ArrayBorrow& a, Each&& each) {
    const std::uint64_t n = a.dim(0);
    const std::int64_t stride = a.stride(0);
    const char* p = a.data();
    for (std::uint64_t i = 0; i < n; ++i) {
        T v;
        // The offset is signed because a reversed view has a negative stride: with uint32 ids and
        // stride -4, element 2 sits 8 bytes before p. The memcpy also copes with unaligned
        // elements.
        std::memcpy(&v, p + static_cast<std::int64_t>(i) * stride, sizeof(T));
        each(v);
    }
}

// Narrows ids to 32 bits without wrapping. The element loop cannot be stopped from the callback,
// so the first bad id is remembered, the rest are skipped, and the error is raised afterwards.
template <class T>
std::vector<std::uint32_t> convert_ids(np::ArrayBorrow a, const char* label) {
    std::vector<std::uint32_t> out;
    out.reserve(a.dim(0));
    bool bad = false;
    T bad_value{};
    for_each_element<T>(a, [&](T v) {
        if (bad) return;
        if constexpr (std::is_signed_v<T>) {
            if (v < 0 || static_cast<std::uint64_t>(v) > 4294967295ULL) {
                bad = true;
                bad_value = v;
                return;
            }
        } else {
            if (static_cast<std::uint64_t>(v) > 4294967295ULL) {
                bad = true;
                bad_value = v;
                return;
            }
        }
        out.push_back(static_cast<std::uint32_t>(v));
    });
    // The borrow ends before either exit, since the ids now live in out and bad_value is a copy.
    a.reset();
    if (bad) {
        raise(PyExc_ValueError,
              format("{} {} is out of range for a u32 index (must be in 0..=4294967295)", label, bad_value));
    }
    return out;
}

}  // namespace

// The span points into this object's vector or into the caller's array, so it must not outlive
// this object, and for a borrowed array it shows later writes by Python code.
std::span<const std::uint32_t> CandidateIds::as_slice() const {
    if (const auto* owned = std::get_if<std::vector<std::uint32_t>>(&v_)) return *owned;
    const auto& a = std::get<np::ArrayBorrow>(v_);
    a.require_unchanged();
    // Has to come before the alignment test, which rejects a null data pointer that an empty array
    // might have.
    if (a.size() == 0) return {};
    if (!aligned_contiguous(a)) raise(PyExc_ValueError, kCallerNotContiguous);
    return {reinterpret_cast<const std::uint32_t*>(a.data()), static_cast<std::size_t>(a.size())};
}

std::vector<std::uint32_t> CandidateIds::into_owned() && {
    if (auto* owned = std::get_if<std::vector<std::uint32_t>>(&v_)) return std::move(*owned);
    auto& a = std::get<np::ArrayBorrow>(v_);
    // Lets go of the caller's array on both ways out: when as_slice throws, and after the returned
    // vector has been built, since locals are destroyed only then.
    struct Release {
        np::ArrayBorrow& a;
        ~Release() { a.reset(); }
    } release{a};
    std::span<const std::uint32_t> ids = as_slice();
    return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

CandidateIds as_u32_ids_1d(PyObject* obj, const char* label) {
    if (np::is_array_of(obj, NPY_UINT32, 1)) {
        np::ArrayBorrow a(obj);
        // A packed uint32 array is kept in place without a copy; a strided or unaligned one is
        // gathered into a vector below. No range test is needed for this type.
        if (a.size() == 0 || aligned_contiguous(a)) return CandidateIds(std::move(a));
        std::vector<std::uint32_t> out;
        out.reserve(a.dim(0));
        for_each_element<std::uint32_t>(a, [&](std::uint32_t v) { out.push_back(v); });
        return CandidateIds(std::move(out));
    }
    // Each dtype gets its own instantiation, so the range test sees the true value. For int32,
    // int16 and int8 only negative ids can fail; for uint16 and uint8 none can.
    if (np::is_array_of(obj, NPY_INT64, 1)) return CandidateIds(convert_ids<std::int64_t>(np::ArrayBorrow(obj), label));
    if (np::is_array_of(obj, NPY_UINT64, 1)) return CandidateIds(convert_ids<std::uint64_t>(np::ArrayBorrow(obj), label));
    if (np::is_array_of(obj, NPY_INT32, 1)) return CandidateIds(convert_ids<std::int32_t>(np::ArrayBorrow(obj), label));
    if (np::is_array_of(obj, NPY_INT16, 1)) return CandidateIds(convert_ids<std::int16_t>(np::ArrayBorrow(obj), label));
    if (np::is_array_of(obj, NPY_UINT16, 1)) return CandidateIds(convert_ids<std::uint16_t>(np::ArrayBorrow(obj), label));
    if (np::is_array_of(obj, NPY_INT8, 1)) return CandidateIds(convert_ids<std::int8_t>(np::ArrayBorrow(obj), label));
    if (np::is_array_of(obj, NPY_UINT8, 1)) return CandidateIds(convert_ids<std::uint8_t>(np::ArrayBorrow(obj), label));
    raise(PyExc_TypeError,
          format("{} must be a 1-D integer NumPy array with values in [0, 2**32 - 1]; got {} (quibre stores candidate "
                 "ids as u32 — boolean and floating-point arrays are rejected)",
                 label, dtype_text(obj)));
}

// Valid ids run from 0 to n_vectors - 1: with 10 vectors, 9 passes and 10 raises. An empty list
// passes even for an empty index. To be of use, the span must be the memory that is read
// afterwards.
void check_ids_in_range(std::span<const std::uint32_t> ids, std::uint64_t n_vectors, const char* label) {
    for (std::uint32_t id : ids) {
        if (id >= n_vectors) {
            raise(PyExc_IndexError, format("{} {} out of range (index holds {} vectors)", label, id, n_vectors));
        }
    }
}

}  // namespace quibre::py
