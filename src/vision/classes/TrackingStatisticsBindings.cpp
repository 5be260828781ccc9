// Binds platform/vision/tracking/TrackingSequenceStatistics.h: its float and 2-vector instances.
#include <string>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "platform/bindings/Dedent.h"
#include "platform/vision/tracking/TrackingSequenceStatistics.h"
#include "vision/classes/ClassesBindings.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

namespace {

/// The members of one statistics class; `zero` is every keyword's default.
template <class T>
void bindTrackingStatistics(py::class_<TrackingSequenceStatistics<T>>& cls, const T& zero) {
    using Statistics = TrackingSequenceStatistics<T>;
    // Converted to a Python object once, so all six keywords share this default. Each call
    // converts it back to T, so TrackingSequenceStatisticsFloat() has every member 0.0 and the
    // Array2 class has every member (0, 0).
    const py::object d = py::cast(zero);
    // Arguments are taken by keyword or by position in the order mean, rmse, median, std, min,
    // max, and are placed into the braces in that same order.
    cls.def(py::init([](const T& mean, const T& rmse, const T& median, const T& std, const T& min, const T& max) {
                return Statistics{mean, rmse, median, std, min, max};
            }),
            py::arg("mean") = d, py::arg("rmse") = d, py::arg("median") = d, py::arg("std") = d, py::arg("min") = d,
            py::arg("max") = d);
    cls.def_readwrite("mean", &Statistics::mean)
        .def_readwrite("rmse", &Statistics::rmse)
        .def_readwrite("median", &Statistics::median)
        .def_readwrite("std", &Statistics::std)
        .def_readwrite("min", &Statistics::min)
        .def_readwrite("max", &Statistics::max);
    // Plain methods, not operators: a foreign operand raises TypeError instead of falling back.
    cls.def("__add__", [](const Statistics& a, const Statistics& b) { return a + b; })
        .def("__sub__", [](const Statistics& a, const Statistics& b) { return a - b; })
        .def("__lt__", [](const Statistics& a, const Statistics& b) { return a < b; })
        .def("__abs__", [](const Statistics& s) { return s.absVal(); })
        .def("abs_values", [](const Statistics& s) { return s.absVal(); })
        .def("to_string", [](const Statistics& s) { return s.toString(); })
        .def("__str__", [](const Statistics& s) { return s.toString(); });
}

}  // namespace

// Instantiates the same binding twice: T = double for single values and T = Eigen::Vector2d for
// paired values, each with its own zero as the default.
void bindTrackingStatisticsClasses(py::module_& m) {
    py::class_<TrackingSequenceStatistics<double>> scalar(m, "TrackingSequenceStatisticsFloat");
    scalar.attr("__doc__") = PyBridgeTools::dedent("Basic tracking sequence comparison statistic measures.", true);
    bindTrackingStatistics(scalar, 0.0);

    // Vector2d members cross into Python through pybind11/eigen.h, so they are read and written as
    // two-element numpy arrays.
    py::class_<TrackingSequenceStatistics<Eigen::Vector2d>> pair(m, "TrackingSequenceStatisticsArray2");
    pair.attr("__doc__") = PyBridgeTools::dedent(
        "Rotation and translation tracking sequence comparison statistic measures.", true);
    bindTrackingStatistics(pair, Eigen::Vector2d(0.0, 0.0));
}

}  // namespace Tervalon::VisionPython
