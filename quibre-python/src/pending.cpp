// Classes and functions not yet wired in: they are not registered by the
// execution step, so these are never reached.
#include "frame.hpp"

namespace quibre::py {

PyType_Spec* rankquant_class_spec() { fail("RankQuant is not available"); }

PyMethodDef* module_functions() {
    static PyMethodDef none[] = {{nullptr, nullptr, 0, nullptr}};
    return none;
}

}  // namespace quibre::py
