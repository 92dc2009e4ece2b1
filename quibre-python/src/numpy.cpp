/*
 * Connects the binding to NumPy in both directions: argument arrays are borrowed for reading while
 * their data is in use, and result buffers become arrays without a copy. The code expects the
 * interpreter lock to be held and loads NumPy's function table at first demand through ensure_api.
 * An ArrayBorrow makes a private view of its argument and registers the view's byte range, filed
 * under the object that owns the memory, until reset gives it back. Both setups run through a
 * FillGate, so one that fails is tried again by the next caller. In the other direction,
 * make_array puts an owner object behind each non-empty array, which frees the buffer when the
 * last reference to it goes.
 */
#define QUIBRE_NUMPY_API_OWNER
#include "numpy.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quibre::py::np {

namespace {

// ---------------------------------------------------------------------------
// Once-only cells. The thread that fills a cell runs Python code under the
// interpreter lock (imports may let other threads in); a thread that finds the
// cell being filled waits with the lock released.

class FillGate {
public:
    template <class Fill>
    void run_once(std::atomic<bool>& ready, Fill&& fill) {
        // The acquire load pairs with the release store after fill, so a thread that sees true
        // also sees the globals fill wrote.
        if (ready.load(std::memory_order_acquire)) return;
        // A thread that already holds mu_ would wait for itself below, for example when an import
        // run by fill calls back into this code. Relaxed order is enough because a thread looks
        // only for its own id, which it stored itself.
        if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            fail("quibre: NumPy access re-entered while it was being set up");
        }
        // Blocking on mu_ with the interpreter lock held would deadlock, since the filling thread
        // may need that lock to finish. The wait therefore happens with it released, and it is
        // taken back only once mu_ is held.
        if (!mu_.try_lock()) {
            GilRelease release;
            mu_.lock();
        }
        std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
        // Another thread may have completed the fill during the wait.
        if (ready.load(std::memory_order_acquire)) return;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        // Declared after the lock guard, so it runs before mu_ is unlocked, also when fill throws.
        // In that case ready stays false and the gate can be used again.
        struct ClearOwner {
            std::atomic<std::thread::id>& o;
            ~ClearOwner() { o.store(std::thread::id(), std::memory_order_relaxed); }
        } clear{owner_};
        fill();
        ready.store(true, std::memory_order_release);
    }

private:
    std::mutex mu_;
    std::atomic<std::thread::id> owner_{};
};

FillGate g_api_gate;
std::atomic<bool> g_api_ready{false};
std::string g_core_name;           // "numpy.core" or "numpy._core"
PyObject* g_multiarray = nullptr;  // kept for the life of the process

Ref import(const std::string& name) { return Ref::checked(PyImport_ImportModule(name.c_str())); }

Ref attr(PyObject* obj, const char* name) { return Ref::checked(PyObject_GetAttrString(obj, name)); }

std::string hex(unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lx", v);
    return buf;
}

// Finds NumPy's major version, loads the function table from the matching module and checks that
// it can be used. Python failures leave as PyErrorSet, which ensure_api renders into a single
// message.
void fetch_api() {
    Ref numpy = import("numpy");
    Ref version = attr(numpy.get(), "__version__");
    Ref lib = import("numpy.lib");
    Ref numpy_version = attr(lib.get(), "NumpyVersion");
    Ref parsed = Ref::checked(PyObject_CallFunctionObjArgs(numpy_version.get(), version.get(), nullptr));
    Ref major_obj = attr(parsed.get(), "major");
    long major = PyLong_AsLong(major_obj.get());
    // -1 is both a possible value and the error mark, so only a pending exception tells them
    // apart.
    if (major == -1 && PyErr_Occurred()) throw PyErrorSet();
    if (major < 0 || major > 255) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    // NumPy 2 renamed the core package: version 1.26.4 gives major 1 and numpy.core, 2.1.0 gives
    // major 2 and numpy._core.
    std::string core = major < 2 ? "numpy.core" : "numpy._core";

    Ref multiarray = import(core + ".multiarray");
    Ref capsule = attr(multiarray.get(), "_ARRAY_API");
    if (!PyCapsule_CheckExact(capsule.get())) raise_not_instance(capsule.get(), "PyCapsule");
    void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (table == nullptr) throw PyErrorSet();

    // The table must be installed before the checks, because the version calls below go through
    // it. reject takes it out again, so a refused table does not stay in place.
    quibre_ARRAY_API = static_cast<void**>(table);
    auto reject = [](PyObject* type, const std::string& msg) {
        quibre_ARRAY_API = nullptr;
        raise(type, msg);
    };
    unsigned long abi = PyArray_GetNDArrayCVersion();
    // Only a larger ABI number is refused. NumPy 1.x reports 0x1000009, which passes.
    if (abi > 0x2000000UL) {
        reject(PyExc_RuntimeError,
               format("module compiled against ABI version 0x{} but this version of numpy is 0x{}", "2000000", hex(abi)));
    }
    unsigned long feature = PyArray_GetNDArrayCFeatureVersion();
    if (feature < 0xcUL) {
        reject(PyExc_RuntimeError,
               format("module was compiled against NumPy C-API version 0x{} (NumPy {}) but the running NumPy has "
                      "C-API version 0x{}",
                      "c", "1.15", hex(feature)));
    }
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
        reject(PyExc_RuntimeError, "module compiled as little endian, but detected different endianness at runtime");
    }
    // NumPy's headers consult this value to choose between the 1.x and 2.x descriptor layouts, so
    // it has to be set before item sizes are read.
    PyArray_RUNTIME_VERSION = static_cast<int>(feature);
    g_core_name = core;
    g_multiarray = multiarray.release();
}

// ---------------------------------------------------------------------------
// The shared borrow registry: a process-wide table of borrowed array memory,
// kept in a capsule on NumPy's multiarray module so every extension module
// that uses it sees the same table.

constexpr const char* kRegistryAttr = "_QUIBRE_SHARED_BORROW_REGISTRY";
constexpr const char* kRegistryCapsule = "quibre.shared_borrow_registry";

// This layout is shared between extension modules, so the order and types of its fields must stay
// fixed. The table pointer is opaque to users: it is only handed back to the functions stored
// beside it, which may belong to another module.
struct RegistryApi {
    std::uint64_t version;
    void* table;
    int (*acquire_shared)(void* table, PyObject* array);
    int (*acquire_exclusive)(void* table, PyObject* array);
    void (*release_shared)(void* table, PyObject* array);
    void (*release_exclusive)(void* table, PyObject* array);
};

// A half-open range [lo, hi): regions [0, 100) and [100, 200) touch but do not overlap.
struct Region {
    std::uintptr_t lo, hi;
    std::int64_t count;  // > 0 shared borrows, -1 exclusive
};

// Keys are plain addresses without a reference. They stay valid because a borrower keeps its
// array, and through it the base, alive until release.
struct Table {
    std::mutex mu;
    std::map<PyObject*, std::vector<Region>> by_base;
};

// The object that ultimately owns the array's memory.
PyObject* memory_base(PyObject* array) {
    PyObject* cur = array;
    for (;;) {
        PyObject* base = PyArray_BASE(as_array(cur));
        if (base == nullptr) return cur;
        // The chain can end in an object that is not an array, such as a bytes object behind a
        // buffer; that object is then the key. Slices a[0:2] and a[2:4] both lead to the owner of
        // a.
        if (!PyArray_Check(base)) return base;
        cur = base;
    }
}

// The byte range [lo, hi) an array can reach; false when it reaches nothing.
bool region_of(PyObject* array, std::uintptr_t& lo, std::uintptr_t& hi) {
    PyArrayObject* a = as_array(array);
    // Without elements there is nothing to protect, and a zero dimension would turn into a span of
    // -1 strides below.
    if (PyArray_SIZE(a) == 0) return false;
    auto start = reinterpret_cast<std::intptr_t>(PyArray_DATA(a));
    std::intptr_t low = start, high = start;
    for (int i = 0; i < PyArray_NDIM(a); ++i) {
        // The distance from the first to the last element along this axis. Four float32 values
        // with stride -4 and data at 112 give a span of -12, so low becomes 100 and, with the item
        // size added, the range is [100, 116).
        std::intptr_t span = static_cast<std::intptr_t>(PyArray_DIMS(a)[i] - 1) * PyArray_STRIDES(a)[i];
        if (span < 0) {
            low += span;
        } else {
            high += span;
        }
    }
    lo = static_cast<std::uintptr_t>(low);
    hi = static_cast<std::uintptr_t>(high) + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(a));
    return true;
}

// Returns 0 when the borrow is granted and -1 on a conflict. An array that reaches no memory is
// granted without an entry, and release skips it by the same test.
int acquire(void* t, PyObject* array, bool exclusive) {
    std::uintptr_t lo, hi;
    if (!region_of(array, lo, hi)) return 0;
    auto& table = *static_cast<Table*>(t);
    std::lock_guard<std::mutex> lock(table.mu);
    auto& regions = table.by_base[memory_base(array)];
    for (const Region& r : regions) {
        // Ranges are compared, not single elements, so two interleaved columns of one matrix count
        // as overlapping. With [0, 100) shared, a shared [50, 150) is granted and an exclusive one
        // is refused.
        bool overlaps = r.lo < hi && lo < r.hi;
        if (overlaps && (exclusive || r.count < 0)) return -1;
    }
    if (!exclusive) {
        // Equal shared ranges use one entry with a count; a range that merely overlaps gets its
        // own.
        for (Region& r : regions) {
            if (r.lo == lo && r.hi == hi && r.count > 0) {
                ++r.count;
                return 0;
            }
        }
    }
    regions.push_back(Region{lo, hi, exclusive ? -1 : 1});
    return 0;
}

// Computes the range and the key afresh, so the array must have the same data, shape and strides
// as when it was acquired. If no entry matches, nothing changes.
void release(void* t, PyObject* array, bool exclusive) {
    std::uintptr_t lo, hi;
    if (!region_of(array, lo, hi)) return;
    auto& table = *static_cast<Table*>(t);
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.by_base.find(memory_base(array));
    if (it == table.by_base.end()) return;
    auto& regions = it->second;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        Region& r = regions[i];
        if (r.lo != lo || r.hi != hi || (exclusive ? r.count != -1 : r.count <= 0)) continue;
        // An exclusive entry goes at once, a shared one when its count falls from 1 to 0.
        if (exclusive || --r.count == 0) regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    // Dropping the empty entry keeps a later object at the same address from meeting an old key.
    if (regions.empty()) table.by_base.erase(it);
}

int acquire_shared(void* t, PyObject* a) { return acquire(t, a, false); }
int acquire_exclusive(void* t, PyObject* a) { return acquire(t, a, true); }
void release_shared(void* t, PyObject* a) { release(t, a, false); }
void release_exclusive(void* t, PyObject* a) { release(t, a, true); }

FillGate g_registry_gate;
std::atomic<bool> g_registry_ready{false};
RegistryApi* g_registry = nullptr;

void registry_failure(const std::string& what) { fail("Internal borrow checking API error: " + what); }

// Adopts the registry that is already on the multiarray module, or publishes a new one there. It
// reads g_multiarray, so ensure_api must have succeeded before.
void setup_registry() {
    PyObject* existing = PyObject_GetAttrString(g_multiarray, kRegistryAttr);
    if (existing != nullptr) {
        Ref cap = Ref::steal(existing);
        if (!PyCapsule_CheckExact(cap.get())) raise_not_instance(cap.get(), "PyCapsule");
        auto* api = static_cast<RegistryApi*>(PyCapsule_GetPointer(cap.get(), kRegistryCapsule));
        if (api == nullptr) throw PyErrorSet();
        if (api->version < 1) {
            raise(PyExc_RuntimeError, format("the shared borrow registry has version {}, below 1", api->version));
        }
        g_registry = api;
        return;
    }
    // Only a missing attribute means that no registry exists yet; other errors are passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet();
    PyErr_Clear();
    // Lives until the process ends, like the module attribute that holds it.
    auto* api = new RegistryApi{1, new Table(), acquire_shared, acquire_exclusive, release_shared, release_exclusive};
    Ref cap = Ref::steal(PyCapsule_New(api, kRegistryCapsule, nullptr));
    // The capsule has no destructor, so on failure the table and the record are freed here by hand
    // and dropping cap does not free them again.
    if (!cap || PyObject_SetAttrString(g_multiarray, kRegistryAttr, cap.get()) < 0) {
        delete static_cast<Table*>(api->table);
        delete api;
        throw PyErrorSet();
    }
    g_registry = api;
}

RegistryApi& registry() {
    ensure_api();
    g_registry_gate.run_once(g_registry_ready, [] {
        try {
            setup_registry();
        } catch (const PyErrorSet&) {
            registry_failure(fetch_error_debug());
        }
    });
    return *g_registry;
}

void borrow_shared(PyObject* array) {
    RegistryApi& api = registry();
    int rc = api.acquire_shared(api.table, array);
    if (rc == -1) fail("array argument could not be borrowed for reading: AlreadyBorrowed");
    // The functions may come from another module's registry, so codes other than 0 and -1 are also
    // treated as failures.
    if (rc != 0) fail(format("Unexpected return code {} from borrow checking API", rc));
}

void release_borrow(PyObject* array) {
    RegistryApi& api = registry();
    api.release_shared(api.table, array);
}

// ---------------------------------------------------------------------------
// Owner objects of result arrays

struct OwnerObject {
    PyObject ob_base;
    OwnedBuffer* buffer;
};

void owner_dealloc(PyObject* self) {
    delete reinterpret_cast<OwnerObject*>(self)->buffer;
    free_instance_memory(self);
}

PyType_Slot owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owns the memory of an array returned by quibre.")},
    {0, nullptr},
};

PyType_Spec owner_spec = {"quibre.ResultBuffer", sizeof(OwnerObject), 0, Py_TPFLAGS_DEFAULT, owner_slots};

PyObject* g_owner_type = nullptr;

}  // namespace

void ensure_api() {
    g_api_gate.run_once(g_api_ready, [] {
        try {
            fetch_api();
        } catch (const PyErrorSet&) {
            fail("Failed to access NumPy array API capsule: " + fetch_error_debug());
        }
    });
}

// Subclasses of ndarray are accepted. The type test includes byte order, so a big-endian float32
// array does not match the native float32 type.
bool is_array_of(PyObject* obj, int typenum, int ndim) {
    ensure_api();
    if (!PyArray_Check(obj) || PyArray_NDIM(as_array(obj)) != ndim) return false;
    PyArray_Descr* want = PyArray_DescrFromType(typenum);
    if (want == nullptr) throw PyErrorSet();
    bool same = PyArray_EquivTypes(PyArray_DESCR(as_array(obj)), want) != 0;
    // PyArray_DescrFromType returns a new reference, which is dropped here.
    Py_DECREF(reinterpret_cast<PyObject*>(want));
    return same;
}

ArrayBorrow::ArrayBorrow(PyObject* obj) : ArrayBorrow(Ref::borrowed(obj)) {}

// The view is a plain ndarray whatever the argument's class, so making it
// runs no Python code; its base leads to the same owner of the memory, so the
// registry files it under the same key as the argument.
ArrayBorrow::ArrayBorrow(Ref ref) : ref_(std::move(ref)) {
    // PyArray_View and PyArray_Type are both reached through the function table, so it must be
    // loaded first.
    ensure_api();
    view_ = Ref::checked(PyArray_View(as_array(ref_.get()), nullptr, &PyArray_Type));
    borrow_shared(view_.get());
    // Registering the view keeps the range that release computes equal to this one, even if the
    // argument is reshaped meanwhile. If this throws, the members drop their references and no
    // borrow is given back.
    borrowed_ = true;
}

ArrayBorrow::ArrayBorrow(ArrayBorrow&& o) noexcept
    : ref_(std::move(o.ref_)), view_(std::move(o.view_)), borrowed_(std::exchange(o.borrowed_, false)) {}

ArrayBorrow& ArrayBorrow::operator=(ArrayBorrow&& o) noexcept {
    if (this != &o) {
        // Gives back the borrow held so far before taking over the other; the self test above
        // keeps an object from releasing its own.
        reset();
        ref_ = std::move(o.ref_);
        view_ = std::move(o.view_);
        borrowed_ = std::exchange(o.borrowed_, false);
    }
    return *this;
}

ArrayBorrow::~ArrayBorrow() { reset(); }

void ArrayBorrow::reset() {
    // The borrow is given back while view_ still exists, since the registry reads the range from
    // it. Clearing the flag first makes a second reset harmless.
    if (borrowed_) {
        borrowed_ = false;
        try {
            release_borrow(view_.get());
        } catch (...) {
            // The registry was set up when the borrow was taken; releasing cannot fail.
        }
    }
    view_ = Ref();
    ref_ = Ref();
}

// Compares the argument as it is now with the view taken at borrow time. Python code run while
// other arguments are converted can change the argument in place, for example from shape (6, 64)
// to (384,).
bool ArrayBorrow::unchanged() const {
    PyArrayObject* now = as_array(ref_.get());
    PyArrayObject* then = array();
    const int nd = PyArray_NDIM(then);
    // The dimension counts are compared first because the loop below reads nd entries from both
    // arrays.
    if (PyArray_NDIM(now) != nd || PyArray_DATA(now) != PyArray_DATA(then) ||
        !PyArray_EquivTypes(PyArray_DESCR(now), PyArray_DESCR(then))) {
        return false;
    }
    for (int i = 0; i < nd; ++i) {
        if (PyArray_DIMS(now)[i] != PyArray_DIMS(then)[i] || PyArray_STRIDES(now)[i] != PyArray_STRIDES(then)[i]) {
            return false;
        }
    }
    return true;
}

namespace {

// A shape the way Python prints a tuple: (6, 64), (64,), ().
std::string shape_text(PyArrayObject* a) {
    std::string out = "(";
    for (int i = 0; i < PyArray_NDIM(a); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(PyArray_DIMS(a)[i]);
    }
    return out + (PyArray_NDIM(a) == 1 ? ",)" : ")");
}

}  // namespace

void ArrayBorrow::require_unchanged() const {
    if (unchanged()) return;
    raise(PyExc_ValueError, format("array was resized while the call's arguments were converted: shape {} when "
                                   "checked, {} now",
                                   shape_text(array()), shape_text(as_array(ref_.get()))));
}

// Takes one-dimensional arrays of exactly this type and converts nothing: a list, or an array with
// another element type, gets the TypeError.
ArrayBorrow exact_array_param(PyObject* obj, int typenum, const char* param) {
    if (!is_array_of(obj, typenum, 1)) raise_param_not_instance(obj, "ndarray", param);
    return ArrayBorrow(obj);
}

// Takes ownership of owner on entry, whatever the outcome. data must point into memory that owner
// keeps alive, and nd is at most 2, the size of dims.
Ref make_array(int typenum, int nd, const std::uint64_t* shape, void* data, OwnedBuffer* owner) {
    std::unique_ptr<OwnedBuffer> guard(owner);
    ensure_api();
    npy_intp dims[2];
    std::uint64_t total = 1;
    for (int i = 0; i < nd; ++i) {
        dims[i] = static_cast<npy_intp>(shape[i]);
        total *= shape[i];
    }
    if (total == 0) {
        // An empty result holds no memory of ours.
        return Ref::checked(PyArray_New(&PyArray_Type, nd, dims, typenum, nullptr, nullptr, 0, NPY_ARRAY_CARRAY, nullptr));
    }
    if (g_owner_type == nullptr) {
        g_owner_type = PyType_FromSpec(&owner_spec);
        if (g_owner_type == nullptr) fail("could not create the owner type of result arrays: " + fetch_error_debug());
    }
    PyObject* obj = allocate_instance(g_owner_type);
    // From here the Python object owns the buffer, so a failure in PyArray_New frees it through
    // owner_dealloc.
    reinterpret_cast<OwnerObject*>(obj)->buffer = guard.release();
    Ref owner_ref = Ref::steal(obj);
    Ref arr = Ref::checked(PyArray_New(&PyArray_Type, nd, dims, typenum, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr));
    // PyArray_SetBaseObject steals the reference even when it fails, which is why owner_ref is
    // released into the call.
    if (PyArray_SetBaseObject(as_array(arr.get()), owner_ref.release()) < 0) throw PyErrorSet();
    return arr;
}

}  // namespace quibre::py::np
