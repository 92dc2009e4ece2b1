// The module entry: PyInit__quibre hands the interpreter a two-phase module
// definition; module_exec fills the new module with the classes, functions
// and limit constants, each appended to __all__ before it is set.
#include "frame.hpp"
#include "util.hpp"

namespace qp = quibre::py;

namespace {

// The classes in registration order.
constexpr qp::ClassId kRegisteredClasses[] = {qp::ClassId::Rank, qp::ClassId::RankQuant, qp::ClassId::Bitmap,
                                                 qp::ClassId::SignBitmap};

// Appends name to the module's __all__ (created when missing), then sets it.
void add_to_module(PyObject* module, const char* name, qp::Ref value) {
    // A module without __all__ gives AttributeError, which is cleared and answered with a fresh
    // list; another lookup error is passed on. The first call therefore creates the list and later
    // calls extend it.
    qp::Ref all = qp::Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw qp::PyErrorSet();
        PyErr_Clear();
        all = qp::Ref::steal(PyList_New(0));
        if (!all) throw qp::PyErrorSet();
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw qp::PyErrorSet();
    } else if (!PyList_Check(all.get())) {
        qp::raise_not_instance(all.get(), "list");
    }
    // PyList_Append takes its own reference to the name, so py_name can be dropped on return. The
    // same holds for value and the attribute set below.
    qp::Ref py_name = qp::Ref::steal(PyUnicode_FromString(name));
    if (!py_name) throw qp::PyErrorSet();
    if (PyList_Append(all.get(), py_name.get()) < 0) {
        std::string debug = qp::fetch_error_debug();
        quibre::fail("could not append __name__ to __all__: " + debug);
    }
    if (PyObject_SetAttrString(module, name, value.get()) < 0) throw qp::PyErrorSet();
}

// Runs as the Py_mod_exec slot on an already created module and returns 0 on success. A failure
// part way leaves the names added so far on the module object.
int module_exec(PyObject* module) {
    return qp::entry_int([&]() -> int {
        if (!PyModule_Check(module)) qp::raise_not_instance(module, "module");
        for (qp::ClassId id : kRegisteredClasses) {
            add_to_module(module, qp::class_name(id), qp::Ref::borrowed(qp::class_object(id)));
        }
        // Passed to PyCMethod_New so that each function reports this module's name as its
        // __module__.
        qp::Ref mod_name = qp::Ref::steal(PyObject_GetAttrString(module, "__name__"));
        if (!mod_name) throw qp::PyErrorSet();
        // An entry with a null ml_name ends the table, so a table holding just that entry adds no
        // functions.
        for (PyMethodDef* def = qp::module_functions(); def != nullptr && def->ml_name != nullptr; ++def) {
            qp::Ref fn = qp::Ref::steal(PyCMethod_New(def, module, mod_name.get(), nullptr));
            if (!fn) throw qp::PyErrorSet();
            qp::Ref fn_name = qp::Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
            if (!fn_name) throw qp::PyErrorSet();
            if (!PyUnicode_Check(fn_name.get())) qp::raise_not_instance(fn_name.get(), "str");
            // text points into storage owned by fn_name, so fn_name has to stay alive until
            // add_to_module returns.
            const char* text = PyUnicode_AsUTF8AndSize(fn_name.get(), nullptr);
            if (text == nullptr) throw qp::PyErrorSet();
            add_to_module(module, text, std::move(fn));
        }
        add_to_module(module, "MAX_DIM", qp::int_from_u64(quibre::MAX_DIM));
        add_to_module(module, "MAX_SIGN_BITMAP_DIM", qp::int_from_u64(quibre::MAX_SIGN_BITMAP_DIM));
        add_to_module(module, "MAX_VECTORS", qp::int_from_u64(quibre::MAX_VECTORS));
        return 0;
    });
}

// The zero entry ends the list; without it the interpreter would read past the array.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// Has static storage because the interpreter keeps using the definition after PyInit__quibre
// returns. The 0 after the doc string is the size of per-module state: there is none.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quibre",
    "The native extension module backing the `quibre` Python package.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The interpreter looks this symbol up by name, PyInit_ followed by the module name, so it needs C
// linkage and default visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quibre(void) {
    return PyModuleDef_Init(&module_def);
}
