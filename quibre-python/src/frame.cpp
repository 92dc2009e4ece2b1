/*
 * Carries calls from the interpreter into C++ and turns C++ failures back into Python exceptions.
 * Helpers set the Python error first and then throw PyErrorSet, so the error indicator holds the
 * details while the C++ exception merely unwinds; translate_current_exception ends that path and
 * maps other C++ exceptions as well. Argument binding fills an array of borrowed pointers in which
 * a null slot means "not bound yet". The panic type and the class objects are cached in plain
 * globals, so the interpreter lock must be held here.
 */
#include "frame.hpp"

#include <mutex>
#include <new>
#include <vector>

#include "rank_io.hpp"

namespace quibre::py {

// ---------------------------------------------------------------------------
// PanicException, created at first need

namespace {

// Strong reference that is not dropped once set. panic_pending() reads it directly, so a mere
// check does not create the type.
PyObject* g_panic_type = nullptr;

PyObject* panic_type() {
    if (g_panic_type == nullptr) {
        // On failure the cell stays null with the creation error set, and the next call tries
        // again.
        g_panic_type = PyErr_NewExceptionWithDoc(
            "quibre_runtime.PanicException",
            "Raised when native code called from Python fails.\n\n"
            "Like SystemExit, this exception is derived from BaseException so that\n"
            "it will typically propagate all the way through the stack and cause the\n"
            "Python interpreter to exit.",
            PyExc_BaseException, nullptr);
    }
    return g_panic_type;
}

}  // namespace

// Until the type exists no Python code can have raised it.
bool panic_pending() { return g_panic_type != nullptr && PyErr_ExceptionMatches(g_panic_type); }

void clear_error_unless_panic() {
    if (panic_pending()) throw PyErrorSet();
    PyErr_Clear();
}

// ---------------------------------------------------------------------------
// Raising and rendering

void raise(PyObject* type, const std::string& message) {
    // The text is read as UTF-8 up to its first NUL. The error must be set before the throw,
    // because PyErrorSet itself carries nothing.
    PyErr_SetString(type, message.c_str());
    throw PyErrorSet();
}

std::string type_name(PyTypeObject* type) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    if (name && PyUnicode_Check(name.get())) {
        const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
        // The UTF-8 buffer belongs to the string object, so it is copied into the result before
        // name drops its reference.
        if (s != nullptr) return s;
    }
    // Reached when the lookup failed, when __name__ is not a string, or when it cannot be encoded.
    // An ordinary error must not stay pending, since callers go on to build a message.
    clear_error_unless_panic();
    return "<unknown>";
}

std::string type_name_of(PyObject* obj) { return type_name(Py_TYPE(obj)); }

void raise_not_instance(PyObject* obj, const char* type_name_text) {
    raise(PyExc_TypeError, format("'{}' object is not an instance of '{}'", type_name_of(obj), type_name_text));
}

void raise_param_not_instance(PyObject* obj, const char* type_name_text, const char* param) {
    if (obj == Py_None) {
        PyErr_SetString(PyExc_TypeError, format("'None' is not an instance of '{}'", type_name_text).c_str());
        rethrow_with_note(param);
    }
    // The qualified name (Outer.Inner for a nested class), formatted as a
    // Python string so that any text it holds is shown as it is.
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    // Falls back to the plain __name__, which has a fallback text of its own, so only a pending
    // panic or a failed allocation keeps the message from being built.
    if (!name || !PyUnicode_Check(name.get())) {
        clear_error_unless_panic();
        name = Ref::checked(PyUnicode_FromString(type_name_of(obj).c_str()));
    }
    Ref message = Ref::checked(
        PyUnicode_FromFormat("'%U' object is not an instance of '%s'", name.get(), type_name_text));
    PyErr_SetObject(PyExc_TypeError, message.get());
    rethrow_with_note(param);
}

namespace {

std::string utf8_or(PyObject* s, const char* fallback) {
    if (s != nullptr && PyUnicode_Check(s)) {
        const char* t = PyUnicode_AsUTF8AndSize(s, nullptr);
        if (t != nullptr) return t;
        // Encoding fails on a lone surrogate, for example. The error is dropped because the
        // fallback text stands in for it.
        PyErr_Clear();
    }
    return fallback;
}

std::string repr_text(PyObject* obj) {
    // With no exception pending, the fetch in fetch_error_debug yields nulls, and type and value
    // are then shown as None.
    if (obj == nullptr) return "None";
    Ref r = Ref::steal(PyObject_Repr(obj));
    if (!r) {
        PyErr_Clear();
        return "<unrepresentable>";
    }
    return utf8_or(r.get(), "<unrepresentable>");
}

}  // namespace

std::string fetch_error_debug() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing makes value a real exception instance, so that its repr shows the exception and
    // not just a bare argument.
    PyErr_NormalizeException(&type, &value, &tb);
    // Wrapped only after normalizing, which may replace the pointers. The indicator is left clear,
    // and the three references end with this function.
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    std::string text = "PyErr { type: " + repr_text(t.get()) + ", value: " + repr_text(v.get()) +
                       ", traceback: " + (b ? repr_text(b.get()) : std::string("None")) + " }";
    return text;
}

void rethrow_with_note(const char* param) {
    if (panic_pending()) throw PyErrorSet();  // goes on as it is, without a note
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The fetch hands the traceback over separately; setting it on the value keeps the exception
    // object complete while add_note runs.
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    if (value != nullptr) {
        // The lookup and the call run between fetch and restore, when no error is pending, so
        // their own failures cannot mix with the original exception.
        Ref add_note = Ref::steal(PyObject_GetAttrString(value, "add_note"));
        if (add_note) {
            Ref note = Ref::steal(PyUnicode_FromString(format("while processing '{}'", param).c_str()));
            Ref res = note ? Ref::steal(PyObject_CallFunctionObjArgs(add_note.get(), note.get(), nullptr)) : Ref();
        }
        PyErr_Clear();  // a missing add_note or a failed call leaves the exception as it was
    }
    // Restore takes over the three references, so they are held as raw pointers here; a Ref would
    // release them a second time.
    PyErr_Restore(type, value, tb);
    throw PyErrorSet();
}

std::string str_or_unprintable(PyObject* obj) {
    Ref s = Ref::steal(PyObject_Str(obj));
    if (s) {
        const char* t = PyUnicode_AsUTF8AndSize(s.get(), nullptr);
        if (t != nullptr) return t;
    }
    // A panic leaves at once; any other error is reported and replaced by a substitute text.
    if (panic_pending()) throw PyErrorSet();
    // Reporting also clears the error, so the attribute lookup that follows starts without one
    // pending.
    PyErr_WriteUnraisable(obj);
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (name && PyUnicode_Check(name.get())) {
        const char* t = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
        if (t != nullptr) return format("<unprintable {} object>", t);
    }
    clear_error_unless_panic();
    return "<unprintable object>";
}

// ---------------------------------------------------------------------------
// Argument binding

namespace {

// Gives "Rank.__new__()" for class "Rank" and name "__new__", and "rank_norm()" when cls is null.
std::string full_name(const char* cls, const char* name) {
    return cls != nullptr ? format("{}.{}()", cls, name) : format("{}()", name);
}

// Binds one keyword, or raises when it names no parameter or one already bound.
void bind_keyword(const char* cls, const char* fn, const char* const* params, std::size_t n, PyObject* key,
                  PyObject* value, PyObject** out) {
    // A key that is not a string matches no parameter. It skips the scan and is reported below
    // through %S, which renders it with str().
    if (PyUnicode_Check(key)) {
        for (std::size_t i = 0; i < n; ++i) {
            // Compares code points over the whole length: a NUL or a surrogate never matches.
            if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0) {
                // The slot was filled by a positional argument or an earlier keyword. For
                // rank_norm(1, d=2), out[0] already holds 1 when "d" arrives, so the call is
                // refused.
                if (out[i] != nullptr) {
                    raise(PyExc_TypeError,
                          format("{} got multiple values for argument '{}'", full_name(cls, fn), params[i]));
                }
                out[i] = value;
                return;
            }
        }
    }
    // The keyword goes into the message as the Python string it is, so a NUL
    // or a lone surrogate is shown in full.
    Ref message = Ref::checked(PyUnicode_FromFormat(PyUnicode_Check(key) ? "%s got an unexpected keyword argument '%U'"
                                                                          : "%s got an unexpected keyword argument '%S'",
                                                    full_name(cls, fn).c_str(), key));
    PyErr_SetObject(PyExc_TypeError, message.get());
    throw PyErrorSet();
}

// Must run before any slot is written: out has room for n pointers, and a larger nargs would write
// past its end.
void check_positional(const char* cls, const char* fn, std::size_t n, Py_ssize_t nargs) {
    if (static_cast<std::size_t>(nargs) > n) {
        raise(PyExc_TypeError, format("{} takes {} positional arguments but {} {} given", full_name(cls, fn), n, nargs,
                                      nargs == 1 ? "was" : "were"));
    }
}

// Parameters have no defaults, so any slot still null after binding is an error. All missing names
// are listed at once: rank_to_bucket() without arguments reports 'rank', 'd', and 'bits', while
// two names are joined by "and" without a comma.
void check_missing(const char* cls, const char* fn, const char* const* params, std::size_t n, PyObject** out) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < n; ++i)
        if (out[i] == nullptr) missing.push_back(params[i]);
    if (missing.empty()) return;
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            if (missing.size() == 2) {
                list += " and ";
            } else if (i + 1 == missing.size()) {
                list += ", and ";
            } else {
                list += ", ";
            }
        }
        list += format("'{}'", missing[i]);
    }
    raise(PyExc_TypeError, format("{} missing {} required {} {}: ", full_name(cls, fn), missing.size(), "positional",
                                  missing.size() == 1 ? "argument" : "arguments") +
                               list);
}

}  // namespace

// Expects out to be all null on entry. The interpreter passes keyword values right after the
// positional ones, in the order of kwnames: rank_to_bucket(5, d=8, bits=2) arrives with nargs = 1,
// args = {5, 8, 2} and kwnames = ("d", "bits"), so keyword i is found at args[nargs + i].
void bind_fastcall(const char* cls, const char* name, const char* const* params, std::size_t n, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    check_positional(cls, name, n, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        Py_ssize_t nk = PyTuple_Size(kwnames);
        for (Py_ssize_t i = 0; i < nk; ++i) {
            bind_keyword(cls, name, params, n, PyTuple_GetItem(kwnames, i), args[nargs + i], out);
        }
    }
    check_missing(cls, name, params, n, out);
}

// The same steps for calls that come as a tuple and a dict, either of which may be null. The
// stored pointers are borrowed from these containers and are valid only while the caller keeps
// them alive.
void bind_tuple_dict(const char* cls, const char* name, const char* const* params, std::size_t n, PyObject* args,
                     PyObject* kwargs, PyObject** out) {
    Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
    check_positional(cls, name, n, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs != nullptr) {
        // Cursor of PyDict_Next, which must start at 0. The dict must not change during the loop,
        // and bind_keyword only reads it.
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(cls, name, params, n, key, value, out);
    }
    check_missing(cls, name, params, n, out);
}

// ---------------------------------------------------------------------------
// Borrow flag

BorrowGuard::BorrowGuard(BorrowFlag& flag, Borrow mode) : flag_(flag), mode_(mode) {
    if (mode == Borrow::Exclusive) {
        std::int64_t expected = 0;
        // Succeeds only from 0, so any live borrow refuses it. The acquire order pairs with the
        // release in the destructor, making the previous holder's writes visible. When the
        // constructor throws, the destructor does not run and the flag stays as it was.
        if (!flag.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
            raise(PyExc_RuntimeError, "Already borrowed");
        }
        return;
    }
    std::int64_t cur = flag.load(std::memory_order_relaxed);
    for (;;) {
        // Tested again on each round, because a failed exchange reloads cur and another thread may
        // have taken the exclusive borrow meanwhile.
        if (cur == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
        // The weak form may fail without cause, which the loop absorbs. Retries are for lost races
        // only; a conflicting borrow raises and is not waited for.
        if (flag.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
}

BorrowGuard::~BorrowGuard() {
    if (mode_ == Borrow::Exclusive) {
        // A plain store is enough: while the flag is -1, no other guard can change it.
        flag_.store(0, std::memory_order_release);
    } else {
        // Other shared borrows may still be live, so just this one is taken off the count.
        flag_.fetch_sub(1, std::memory_order_release);
    }
}

// ---------------------------------------------------------------------------
// Conversions

std::uint64_t u64_of(PyObject* obj) {
    unsigned long long v;
    if (PyLong_Check(obj)) {
        v = PyLong_AsUnsignedLongLong(obj);
    } else {
        // Accepts objects with __index__, such as NumPy integers. A float has none and is refused
        // with a TypeError.
        Ref idx = Ref::checked(PyNumber_Index(obj));
        v = PyLong_AsUnsignedLongLong(idx.get());
    }
    // The all-ones value is both the error marker and the valid number 2^64 - 1, so it counts as a
    // failure only with an error pending. Negative or larger integers set an OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet();
    return v;
}

std::uint64_t to_u64(PyObject* obj, const char* param) {
    try {
        return u64_of(obj);
    } catch (const PyErrorSet&) {
        // Throws a new PyErrorSet from inside the handler, once the note is on the pending
        // exception.
        rethrow_with_note(param);
    }
}

namespace {

long small_int(PyObject* obj, long max, const char* param) {
    long v = PyLong_AsLong(obj);
    // A genuine -1 has no error pending and goes on to the range check, which refuses it.
    if (v == -1 && PyErr_Occurred()) rethrow_with_note(param);
    // This range is what lets to_u8 and to_u16 narrow without loss. For to_u8, 255 passes and 256
    // raises.
    if (v < 0 || v > max) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        rethrow_with_note(param);
    }
    return v;
}

}  // namespace

std::uint8_t to_u8(PyObject* obj, const char* param) { return static_cast<std::uint8_t>(small_int(obj, 255, param)); }

std::uint16_t to_u16(PyObject* obj, const char* param) {
    return static_cast<std::uint16_t>(small_int(obj, 65535, param));
}

std::string to_path(PyObject* obj, const char* param) {
    if (!PyUnicode_Check(obj)) raise_param_not_instance(obj, "str", param);
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
    if (text == nullptr) rethrow_with_note(param);
    // The explicit length keeps an embedded NUL in the result, where a plain C string would end at
    // it.
    return std::string(text, static_cast<std::size_t>(len));
}

// ---------------------------------------------------------------------------
// Results

Ref none() { return Ref::borrowed(Py_None); }
Ref from_bool(bool b) { return Ref::borrowed(b ? Py_True : Py_False); }
Ref int_from_u64(std::uint64_t v) { return Ref::checked(PyLong_FromUnsignedLongLong(v)); }
Ref float_from_f32(float v) { return Ref::checked(PyFloat_FromDouble(static_cast<double>(v))); }
// The bytes must be valid UTF-8; otherwise decoding fails and checked() throws.
Ref str_from(const std::string& s) {
    return Ref::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
// Takes both references by value, so they are released if the tuple cannot be made.
// PyTuple_SetItem steals its argument, hence release() and not get().
Ref tuple2(Ref a, Ref b) {
    Ref t = Ref::checked(PyTuple_New(2));
    PyTuple_SetItem(t.get(), 0, a.release());
    PyTuple_SetItem(t.get(), 1, b.release());
    return t;
}

// ---------------------------------------------------------------------------
// Failures

namespace {

void raise_panic(const std::string& message) {
    PyObject* type = panic_type();
    if (type == nullptr) return;  // the creation error stays set
    // The conditional yields a temporary string, and binding it to a const reference keeps it
    // alive until the function ends.
    const std::string& text = message.empty() ? std::string("native code failed without a message") : message;
    PyErr_SetString(type, text.c_str());
}

// A PanicException that Python code raised inside the call: a notice and its
// Python traceback go to standard error, and the failure goes on as an
// internal failure with the same message.
void resume_python_panic() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    // Taken before printing, since PyErr_PrintEx clears the indicator and with it the exception.
    Ref message = value != nullptr ? Ref::steal(PyObject_Str(value)) : Ref();
    if (!message) PyErr_Clear();
    PySys_WriteStderr("quibre: a PanicException raised by Python code reached native code; it goes on as an "
                      "internal failure. Python traceback below:\n");
    PyErr_Restore(type, value, tb);
    // The 0 keeps the exception out of the sys.last_* variables.
    PyErr_PrintEx(0);
    PyObject* panic = panic_type();
    // The message is passed on as a Python string, without a round trip through UTF-8. An empty or
    // unobtainable one gets the default text of raise_panic.
    if (panic != nullptr && message && PyUnicode_GetLength(message.get()) > 0) {
        PyErr_SetObject(panic, message.get());
    } else {
        raise_panic("");
    }
}

}  // namespace

void translate_current_exception() noexcept {
    try {
        // Rethrows what the caller's catch block is handling in order to sort it by type. Called
        // outside a handler, this would end the process.
        throw;
    } catch (const PyErrorSet&) {
        // An ordinary Python error that is already pending matches neither branch and reaches the
        // caller unchanged.
        if (!PyErr_Occurred()) {
            raise_panic("a native call reported a Python error but none was set");
        } else if (panic_pending()) {
            resume_python_panic();
        }
    } catch (const rank_io::IoError& e) {
        PyErr_SetString(PyExc_OSError, e.text().c_str());
    } catch (const InternalFailure& e) {
        raise_panic(e.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("");
    }
}

// ---------------------------------------------------------------------------
// Class objects

const char* class_name(ClassId id) {
    switch (id) {
        case ClassId::Rank: return "Rank";
        case ClassId::RankQuant: return "RankQuant";
        case ClassId::Bitmap: return "Bitmap";
        case ClassId::SignBitmap: return "SignBitmap";
    }
    return "?";
}

namespace {

// Indexed by the numeric value of ClassId. A new enumerator needs a slot here and a case in both
// class_name and spec_of.
PyObject* g_classes[4] = {nullptr, nullptr, nullptr, nullptr};

PyType_Spec* spec_of(ClassId id) {
    switch (id) {
        case ClassId::Rank: return rank_class_spec();
        case ClassId::RankQuant: return rankquant_class_spec();
        case ClassId::Bitmap: return bitmap_class_spec();
        case ClassId::SignBitmap: return sign_bitmap_class_spec();
    }
    return nullptr;
}

}  // namespace

PyObject* class_object(ClassId id) {
    // A reference to the slot, so the assignment below fills the cache. After a failure it stays
    // null and a later call tries again.
    PyObject*& cell = g_classes[static_cast<int>(id)];
    if (cell == nullptr) {
        // Filled under the interpreter lock; type creation runs no Python code
        // that could let another thread in between.
        cell = PyType_FromSpec(spec_of(id));
        if (cell == nullptr) throw PyErrorSet();
    }
    return cell;
}

PyObject* class_object_for_load(ClassId id) {
    try {
        return class_object(id);
    } catch (const PyErrorSet&) {
        // Reports the original Python error and clears it, so that the failure raised next is the
        // one the caller sees.
        PyErr_WriteUnraisable(nullptr);
        fail(format("failed to create type object for `{}`", class_name(id)));
    }
}

PyObject* allocate_instance(PyObject* cls) {
    // Uses the constructor of object itself, so the __new__ of the class is not run.
    auto base_new = reinterpret_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
    Ref empty = Ref::checked(PyTuple_New(0));
    PyObject* obj = base_new(reinterpret_cast<PyTypeObject*>(cls), empty.get(), nullptr);
    if (obj == nullptr) throw PyErrorSet();
    // Only the object header is live at this point. The caller has to construct the record and the
    // borrow flag in place before the object can be deallocated, because dealloc_instance runs the
    // record's destructor.
    return obj;
}

void free_instance_memory(PyObject* self) {
    // Read first, since the header is gone once the memory has been freed.
    PyTypeObject* type = Py_TYPE(self);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    // An instance of a heap type owns a reference to its type. It is dropped last, because this
    // may destroy the type that supplied free_slot.
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

}  // namespace quibre::py
