// The call frame every entry from the interpreter passes through: owned
// references, argument binding with the interpreter's own TypeError texts,
// the per-object borrow flag, typed parameter conversions that name the
// parameter in a note, release of the interpreter lock, result conversions,
// and the translation of every C++ failure into a Python exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "failure.hpp"

namespace quibre::py {

// Thrown when a Python exception has been set and the call must unwind.
struct PyErrorSet {};

// An owned (strong) reference.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrowed(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    // Steals p, throwing PyErrorSet when it is null (the failed call set the error).
    static Ref checked(PyObject* p) {
        if (p == nullptr) throw PyErrorSet();
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Raising

[[noreturn]] void raise(PyObject* type, const std::string& message);
// TypeError "'{}' object is not an instance of '{}'" (obj's type name, type_name).
[[noreturn]] void raise_not_instance(PyObject* obj, const char* type_name);
// The binding layer's refusal of a typed parameter: TypeError "'{}' object is
// not an instance of '{}'" (the qualified name of obj's type, type_name), or
// "'None' is not an instance of '{}'" for None, with the note naming param.
[[noreturn]] void raise_param_not_instance(PyObject* obj, const char* type_name, const char* param);
// The __name__ of obj's type, or of a type object itself.
std::string type_name_of(PyObject* obj);
std::string type_name(PyTypeObject* type);
// Whether the pending exception is a PanicException: one raised by Python code
// that native code called. It is never turned into another error.
bool panic_pending();
// Clears the pending exception, except a PanicException, which unwinds.
void clear_error_unless_panic();
// Takes the pending exception and renders its type, value and traceback.
std::string fetch_error_debug();
// Adds the note "while processing '{param}'" to the pending exception (when
// the interpreter has exception notes) and unwinds.
[[noreturn]] void rethrow_with_note(const char* param);
// str(obj) as UTF-8; on failure reports the failure as unraisable and returns
// the fallback rendering used in messages.
std::string str_or_unprintable(PyObject* obj);

// ---------------------------------------------------------------------------
// Argument binding

template <std::size_t N>
struct Signature {
    const char* cls;   // nullptr for module functions
    const char* name;  // "__new__" for construction
    std::array<const char*, N> params;
};

void bind_fastcall(const char* cls, const char* name, const char* const* params, std::size_t n, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
void bind_tuple_dict(const char* cls, const char* name, const char* const* params, std::size_t n, PyObject* args,
                     PyObject* kwargs, PyObject** out);

// The bound arguments, borrowed from the caller, in parameter order.
template <std::size_t N>
std::array<PyObject*, N> bind(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, N> out{};
    bind_fastcall(sig.cls, sig.name, sig.params.data(), N, args, nargs, kwnames, out.data());
    return out;
}
template <std::size_t N>
std::array<PyObject*, N> bind(const Signature<N>& sig, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, N> out{};
    bind_tuple_dict(sig.cls, sig.name, sig.params.data(), N, args, kwargs, out.data());
    return out;
}

// ---------------------------------------------------------------------------
// Borrow flag: 0 free, n > 0 shared borrows, -1 one exclusive borrow. Never waits.

using BorrowFlag = std::atomic<std::int64_t>;
enum class Borrow { Shared, Exclusive };

class BorrowGuard {
public:
    BorrowGuard(BorrowFlag& flag, Borrow mode);
    ~BorrowGuard();
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;

private:
    BorrowFlag& flag_;
    Borrow mode_;
};

// ---------------------------------------------------------------------------
// Typed parameter conversions (failures carry the note naming the parameter)

std::uint64_t to_u64(PyObject* obj, const char* param);
std::uint8_t to_u8(PyObject* obj, const char* param);
std::uint16_t to_u16(PyObject* obj, const char* param);
std::string to_path(PyObject* obj, const char* param);

// Conversion without a note, for the argument helpers.
std::uint64_t u64_of(PyObject* obj);

// ---------------------------------------------------------------------------
// Results

Ref none();
Ref from_bool(bool b);
Ref int_from_u64(std::uint64_t v);
Ref float_from_f32(float v);
Ref str_from(const std::string& s);
Ref tuple2(Ref a, Ref b);

// ---------------------------------------------------------------------------
// Releasing the interpreter lock around engine work. While released, no
// Python object may be touched; the destructor re-takes the lock on every path.

class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

template <class F>
decltype(auto) without_gil(F&& f) {
    GilRelease release;
    return std::forward<F>(f)();
}

// ---------------------------------------------------------------------------
// Entries: every C++ exception becomes a Python exception here.

// Sets the Python exception for the exception being handled.
void translate_current_exception() noexcept;

template <class F>
PyObject* entry(F&& f) noexcept {
    try {
        return std::forward<F>(f)().release();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

template <class F>
int entry_int(F&& f) noexcept {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        translate_current_exception();
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Class objects

enum class ClassId { Rank, RankQuant, Bitmap, SignBitmap };
inline constexpr ClassId kAllClasses[] = {ClassId::Rank, ClassId::RankQuant, ClassId::Bitmap, ClassId::SignBitmap};

const char* class_name(ClassId id);
// The process-wide class object (borrowed), created at first demand.
PyObject* class_object(ClassId id);

// PyType_Spec tables, one per class file.
PyType_Spec* rank_class_spec();
PyType_Spec* rankquant_class_spec();
PyType_Spec* bitmap_class_spec();
PyType_Spec* sign_bitmap_class_spec();
// The module functions, terminated by an all-null entry.
PyMethodDef* module_functions();

// Instance layout: object header, the engine record, the borrow flag.
template <class Record>
struct Instance {
    PyObject ob_base;
    Record record;
    BorrowFlag borrow;
};

template <class Record>
Instance<Record>& instance(PyObject* self) {
    return *reinterpret_cast<Instance<Record>*>(self);
}

// Allocates an instance of the class through object.__new__ and moves the record in.
PyObject* allocate_instance(PyObject* cls);

template <class Record>
Ref new_instance(ClassId id, Record&& record) {
    PyObject* obj = allocate_instance(class_object(id));
    auto* inst = reinterpret_cast<Instance<Record>*>(obj);
    new (&inst->record) Record(std::move(record));
    new (&inst->borrow) BorrowFlag(0);
    return Ref::steal(obj);
}

// The class object for load(): an internal failure when it cannot be made.
PyObject* class_object_for_load(ClassId id);

void free_instance_memory(PyObject* self);

template <class Record>
void dealloc_instance(PyObject* self) {
    try {
        instance<Record>(self).record.~Record();
    } catch (...) {
        translate_current_exception();
        PyErr_WriteUnraisable(self);
    }
    free_instance_memory(self);
}

// ---------------------------------------------------------------------------
// Member bodies: bind, borrow, run. The borrow is released after the result
// object is complete, and on every failure path.

template <class Record, std::size_t N, class Body>
PyObject* method(PyObject* self, Borrow mode, const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, Body&& body) {
    return entry([&]() -> Ref {
        auto a = bind(sig, args, nargs, kwnames);
        auto& inst = instance<Record>(self);
        BorrowGuard guard(inst.borrow, mode);
        return body(inst.record, a);
    });
}

template <class Record, class Body>
PyObject* reader(PyObject* self, Body&& body) {
    return entry([&]() -> Ref {
        auto& inst = instance<Record>(self);
        BorrowGuard guard(inst.borrow, Borrow::Shared);
        return body(static_cast<const Record&>(inst.record));
    });
}

// The length slot: a shared borrow, the count as the interpreter's signed size.
template <class Record>
Py_ssize_t length_of(PyObject* self) {
    try {
        auto& inst = instance<Record>(self);
        BorrowGuard guard(inst.borrow, Borrow::Shared);
        std::uint64_t n = inst.record.n_vectors;
        if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
            PyErr_SetNone(PyExc_OverflowError);
            return -1;
        }
        return static_cast<Py_ssize_t>(n);
    } catch (...) {
        translate_current_exception();
        return -1;
    }
}

}  // namespace quibre::py
