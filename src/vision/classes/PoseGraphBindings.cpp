// Binds platform/vision/posegraph/PoseGraphOptimization.h and LeastSquaresPoseGraphSolution.h.
#include <cmath>

#include <fmt/format.h>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/RowMajor.h"
#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/vision/posegraph/LeastSquaresPoseGraphSolution.h"
#include "vision/classes/ClassesBindings.h"

namespace py = pybind11;

namespace Tervalon::VisionPython {

using PyBridgeTools::dedent;

namespace {

using Constraint = PoseGraphOptimization::Constraint;
using Matrix6d = Eigen::Matrix<double, 6, 6>;
using PoseGraphClass = py::class_<PoseGraphOptimization, std::unique_ptr<PoseGraphOptimization>>;
using LeastSquaresClass =
    py::class_<LeastSquaresPoseGraphSolution, PoseGraphOptimization, std::unique_ptr<LeastSquaresPoseGraphSolution>>;

// Adds the shared PoseGraphOptimization methods to an existing class object, so every solution
// subclass inherits them.
void bindPoseGraphMembers(PoseGraphClass& graph) {
    graph.def(
        "add_pose",
        [](PoseGraphOptimization& g, int id, const Eigen::Matrix4d& transform, bool fixed) {
            // A false return from addPose means the id is already present; it becomes ValueError,
            // and the existing node stays as it was.
            if (!g.addPose(id, transform, fixed)) throw py::value_error("Node already exists.");
        },
        py::arg("id"), py::arg("transform"), py::arg("fixed") = false,
        dedent(R"(
		Add keyframe node with given pose. Raises an exception if node already existed.

		Parameters:
			id: id of the node.
			transform: transformation matrix.
			fixed: if set to True, then the added pose is fixed during optimization.)",
               true)
            .c_str());

    // The first of two overloads; pybind11 tries them in registration order, so a single
    // Constraint argument matches this one.
    graph.def(
        "add_constraint",
        [](PoseGraphOptimization& g, const Constraint& constraint) {
            // The message names both endpoints because addConstraint only reports a failure, not
            // which node is missing.
            if (!g.addConstraint(constraint))
                throw py::value_error(fmt::format("Node {}->{} is missing.", constraint.from, constraint.to));
        },
        dedent("Add constraint between keyframe nodes. Nodes must exist. Raises an exception if constraint was not "
               "added.",
               true)
            .c_str());
    // The second overload, taking the endpoints, transform and 6x6 information matrix as separate
    // arguments.
    graph.def(
        "add_constraint",
        [](PoseGraphOptimization& g, int from, int to, const Eigen::Matrix4d& transform, const Matrix6d& information) {
            if (!g.addConstraint(from, to, transform, information))
                throw py::value_error(fmt::format("Node {}->{} is missing.", from, to));
        },
        py::arg("from"), py::arg("to"), py::arg("transform"), py::arg("information"),
        dedent(R"(
		Add constraint between keyframe nodes. Nodes must exist. Raises an exception if constraint was not added.

		Parameters:
			from: source node.
			to: target node.
			transform: Transformation between "from" and "to" nodes.
			information: Inverse covariance matrix of the pose represented in the format (tx,ty,tz,qx,qy,qz) with (qx,qy,qz) being a unit quaternion.)",
               true)
            .c_str());

    // The lambda returns by value, so Python gets a converted copy; changing that list does not
    // change the graph.
    graph.def_property_readonly(
        "constraints", [](const PoseGraphOptimization& g) { return g.constraints(); },
        dedent("Get the list of constraints.", true).c_str());
    // max_iter and gain_threshold are live getter/setter pairs on the graph object.
    graph.def_property(
        "max_iter", &PoseGraphOptimization::maximumIterations, &PoseGraphOptimization::setMaximumIterations,
        dedent("Maximum number of iterations to run the optimizer for.", true).c_str());
    graph.def_property("gain_threshold", &PoseGraphOptimization::gainThreshold,
                       &PoseGraphOptimization::setGainThreshold,
                       dedent("Error improvement across iterations below which to abort the optimization.", true).c_str());
    // The graph counts as complete when there is exactly one connected component.
    graph.def("is_complete", &PoseGraphOptimization::isComplete,
              dedent("Tests whether the pose graph is complete, i.e. there is only one connected component.", true)
                  .c_str());
    graph.def("num_connected_components", &PoseGraphOptimization::numConnectedComponents,
              dedent("Gives the number of independent components of the added graph by applying Disjoint Set Union "
                     "to search for the number of connected components.",
                     true)
                  .c_str());
    graph.def("compute_connected_components", &PoseGraphOptimization::connectedComponents,
              dedent("Gives an index for each pose/node indicating to which component the pose/node belongs "
                     "(Disjoint Set Union).",
                     true)
                  .c_str());
    // Calling optimize again runs the optimizer again on the graph's current state.
    graph.def(
        "optimize",
        [](PoseGraphOptimization& g) {
            // A failed run leaves the poses as they were; returning them would pass the failure
            // off as a result.
            if (!g.runOptimization())
                throw PyBridgeTools::AlgorithmExecutionError("Pose graph optimization failed: " + g.failureReason());
            // On success the poses are returned through rowMajor.
            return BaseBindings::rowMajor(g.poses());
        },
        dedent("Run pose graph optimization and returns a dict of updated updated poses and their Ids.", true).c_str());
    // Calling a graph runs optimize: the same function object under a second name.
    graph.attr("__call__") = graph.attr("__dict__")["optimize"];
}

}  // namespace

// Called with the class object already created for PoseGraphOptimization; it adds the nested
// solution type, its kernel enum, and the shared members.
void bindPoseGraph(py::handle poseGraphClass) {
    // Borrows the existing class object instead of creating a new one, so the defs below land on
    // the registered PoseGraphOptimization type.
    auto graph = py::reinterpret_borrow<PoseGraphClass>(poseGraphClass);
    // Nested under PoseGraphOptimization as LeastSquaresSolution, with PoseGraphOptimization as
    // its base, so it inherits add_pose, optimize and the other members.
    LeastSquaresClass leastSquares(poseGraphClass, "LeastSquaresSolution");
    using Kernel = LeastSquaresPoseGraphSolution::RobustKernel;
    // The enum type must be registered before the constructor below, because pybind11 converts
    // default argument values such as HUBER to Python when def runs.
    py::enum_<Kernel> kernel(leastSquares, "RobustKernel");

    bindPoseGraphMembers(graph);

    kernel.value("NONE", LeastSquaresPoseGraphSolution::NONE)
        .value("CAUCHY", LeastSquaresPoseGraphSolution::CAUCHY)
        .value("DCS", LeastSquaresPoseGraphSolution::DCS)
        .value("GEMAN_MC_CLURE", LeastSquaresPoseGraphSolution::GEMAN_MC_CLURE)
        .value("FAIR", LeastSquaresPoseGraphSolution::FAIR)
        .value("HUBER", LeastSquaresPoseGraphSolution::HUBER)
        .value("PSEUDO_HUBER", LeastSquaresPoseGraphSolution::PSEUDO_HUBER)
        .value("SATURATED", LeastSquaresPoseGraphSolution::SATURATED)
        .value("SCALE_DELTA", LeastSquaresPoseGraphSolution::SCALE_DELTA)
        .value("TUKEY", LeastSquaresPoseGraphSolution::TUKEY)
        .value("WELSCH", LeastSquaresPoseGraphSolution::WELSCH)
        .export_values();

    // The solution keeps its three settings as plain values behind getters and setters, with
    // no configuration keys to name them by: each name is written once here and serves as
    // both the constructor keyword and the property.
    constexpr const char* kRobustKernel = "robust_kernel";
    // Each of these strings is used twice: as a keyword in the constructor and as a property name
    // below.
    constexpr const char* kRobustKernelDelta = "robust_kernel_delta";
    constexpr const char* kSpanningTree = "apply_spanning_tree_initialization";
    leastSquares.def(
        py::init([](Kernel robustKernel, double robustKernelDelta, bool applySpanningTreeInitialization) {
            // Built with default settings, then each of the three settings is overwritten from the
            // keywords, so the constructor's own defaults never reach Python.
            auto solution = std::make_unique<LeastSquaresPoseGraphSolution>();
            solution->setRobustKernel(robustKernel);
            solution->setRobustKernelDelta(robustKernelDelta);
            solution->setApplySpanningTreeInitialization(applySpanningTreeInitialization);
            return solution;
        }),
        py::kw_only(), py::arg(kRobustKernel) = LeastSquaresPoseGraphSolution::HUBER,
        py::arg(kRobustKernelDelta) = std::sqrt(7.815), py::arg(kSpanningTree) = true,
        dedent(R"(
		Pose graph optimization with Least Squares solution based on G2O's implementation.

		Parameters:
			robust_kernel: Robust kernel for the least squares method.
			robust_kernel_delta: set the window size of the error. A squared error above delta^2 is considered  as outlier in the data.
			apply_spanning_tree_initialization: if set to True, apply spanning tree for initialization.)",
               true)
            .c_str());
    // The three properties have no docstrings and read or write the same settings the constructor
    // sets.
    leastSquares.def_property(kRobustKernel, &LeastSquaresPoseGraphSolution::robustKernel,
                              &LeastSquaresPoseGraphSolution::setRobustKernel);
    leastSquares.def_property(kRobustKernelDelta, &LeastSquaresPoseGraphSolution::robustKernelDelta,
                              &LeastSquaresPoseGraphSolution::setRobustKernelDelta);
    leastSquares.def_property(kSpanningTree, &LeastSquaresPoseGraphSolution::applySpanningTreeInitialization,
                              &LeastSquaresPoseGraphSolution::setApplySpanningTreeInitialization);
}

}  // namespace Tervalon::VisionPython
