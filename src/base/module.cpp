// Binds nothing itself: the tervalon._tervalon entry that runs the registration steps of BaseBindings.h.
#include "base/BaseBindings.h"
#include "base/MethodReceivers.h"

PYBIND11_MODULE(_tervalon, m) {
    using namespace Tervalon::BaseBindings;
    m.doc() = "Native part of the tervalon base package: the shared data classes, their "
              "base classes, the error classes and file input and output.";
    bindErrors(m);
    bindConfigurable(m);
    bindComponents(m);
    bindData(m);
    bindImages(m);
    bindGeometry(m);
    bindFunctions(m);
    refuseNoneReceivers(m);
}
