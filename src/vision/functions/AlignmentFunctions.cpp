// Binds platform/vision/alignment/MeshAlignmentAlgorithm.h, posegraph/PoseGraphOptimizationAlgorithm.h: align, optimize_poses.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/data/DataList.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/alignment/MeshAlignmentAlgorithm.h"
#include "platform/vision/posegraph/PoseGraphOptimizationAlgorithm.h"
#include "vision/functions/FunctionRegistration.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"
#include "vision/module/PointRows.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace Tervalon::VisionPython {
namespace {

using Icp = MeshAlignmentAlgorithm::ICPAlgorithm;
// Gives PointRows the argument name correspondences as a compile-time constant, for align's
// correspondences parameter.
struct CorrespondencesArgument {
    static constexpr const char* text = "correspondences";
};
using CorrespondencePoints = PointRows<Eigen::Vector3d, CorrespondencesArgument>;
using Constraint = PoseGraphOptimization::Constraint;
using Kernel = LeastSquaresPoseGraphSolution::RobustKernel;

// Dedented in bindAlign and used as the docstring of align. The signature's default values come
// from a MeshAlignmentAlgorithm instance, not from this text.
constexpr const char* kAlignDoc = R"(
	Point cloud to point cloud, mesh to point cloud, point cloud to mesh and mesh to mesh 3D rigid registration.
	The algorithm updates the data matrices of the inputs so that they align better in an error-metric sense.
	The last entry of the list is the reference, and the others are aligned to it one after the other:
	of three objects, the second is aligned to the third, then the first to the second.
	For details on the methods, see the `Open3D registration documentation <https://www.open3d.org/docs/release/tutorial/pipelines/icp_registration.html>`_.

	Parameters:
		point_clouds_or_meshes: list of input point_clouds or meshes.
		use_gpu: option attempts to improve performance by moving some of the computation onto the GPU.
		max_icp_iterations: Defines a maximum number of ICP iterations.
		icp_algorithm: type of ICP algorithm to use.
		use_reciprocal_correspondences: If true, the point pair p1i and p2j will be considered a match only if the best correspondence for p1i is p2j and the best correspondence for p2j is p1i.
		max_correspondence_distance: Defines a distance threshold for the points to be matched.
		max_correspondence_angle: Defines a threshold for the angle between the point normals for the points to be matched.
		abort_parameter_tolerance: Defines a threshold for the matrix update. If the update is too small, the iterative procedure stops.
		overlap_ratio: If the overlap ratio r is >0 and <1, the Max corresp. distance will be re-computed by taking the distance of the r-th match from the list of sorted initial matches.
		voxel_size: Defines a voxel size for downsampling the input data.
		correspondences: Set corresponding points for each point cloud. In the mode :attr:`~tervalon.vision.AlignmentIcpAlgorithm.MANUAL_CORRESPONDENCES` the point clouds are aligned by these corresponding points.

	Returns:
		RMS errors before and after alignment for each pointCloud and mesh.)";

// Docstring of optimize_poses. Its parameter lines follow the order of the lambda's parameters in
// bindOptimizePoses.
constexpr const char* kOptimizePosesDoc = R"(
	The algorithm optimizes pose graphs using motion averaging or graph-based least-squares solver.
	The input can be a set of point clouds or nothing. In the first case, the algorithm tries to construct a pose graph using ICP.
	In the second case, it expects the user to load a pose graph by providing the ``poses`` and the ``constraints``.

	Parameters:
		point_clouds: input point clouds.
		poses: Set poses (nodes) explicitly.
		constraints: Set constraints (edges) explicitly .
		mode: Set pose graph optimization solution.
		iterations: Number of iterations to perform for ICP.
		optimizer_iterations: Maximum number of iterations to run the optimization for.
		export_pose_update_map: Set whether to export pose-update map.
		recompute_overlap: Set whether to recompute overlap every iteration, otherwise it is only computed once.
		compute_bidirectional_relative_motion: Set whether to compute constraints (relative pose) bi-directionally for constraint (relative pose) calculation in ICP.
		max_match_dist: max matching distance for relative constraint (pose calculation) in ICP.
		max_match_angle: max matching angle for constraint (relative pose) calculation in ICP.
		min_overlap: Set min overlap between pointClouds for constraint (relative pose) calculation in ICP.
		robust_kernel: robustness kernel for the graph-based solution.
		robust_kernel_delta: Set window size of the error, a squared error above delta^2 is considered as outlier in the data.
		apply_spanning_tree_initialization: Set whether to apply spanning tree initialization for the least squares pose-graph optimization solution.
		gain_threshold: set multiplicative delta for aborting optimization for pose-graph optimization.

	Returns:
		The pose update map if the corresponding flag is set; an empty list if ``export_pose_update_map`` is False.

	Example:
		>>> tervalon.vision.optimize_poses(point_clouds=pcs, mode=tervalon.vision.PoseGraphOptimizationMode.MOTION_AVERAGING, robust_kernel_delta=7.815)  # doctest: +SKIP
		>>> for i, pc in enumerate(pcs):  # doctest: +SKIP
		...     print(f"point cloud {i}:")
		...     print(pc.matrix_to_world())
	)";

/// Entries that are None name no data: refused with the position, before anything runs.
/// The entries come in as shared pointers, held for the whole call: converting a later
/// argument may run Python code that drops the caller's list and with it the data.
template <class T>
std::vector<T*> presentEntries(const std::vector<std::shared_ptr<T>>& entries, const char* argument) {
    // Raw pointers for DataList and the algorithm constructors. They stay valid only while
    // entries, the caller's shared pointers, are alive.
    std::vector<T*> pointers;
    for (size_t i = 0; i < entries.size(); ++i) {
        // For [cloud, None] the loop stops at i = 1 with "point_clouds: entry 1 is None", and no
        // later entry is looked at.
        if (!entries[i]) throw py::value_error(fmt::format("{}: entry {} is None", argument, i));
        pointers.push_back(entries[i].get());
    }
    return pointers;
}

// Validates the list, checks compatibility, configures a MeshAlignmentAlgorithm from every
// argument and runs it. held keeps the data alive until return, because the algorithm gets only
// raw pointers.
std::vector<std::pair<double, double>> align(const std::vector<std::shared_ptr<Data>>& held, bool useGpu,
                                             int maxIterations, Icp method, bool reciprocal, double maxDistance,
                                             double maxAngle, double tolerance, double overlapRatio, double voxelSize,
                                             std::vector<CorrespondencePoints> correspondences) {
    // The empty list is refused before the None check, so [] raises "Empty list is not supported".
    if (held.empty()) throw py::value_error("Empty list is not supported");
    const std::vector<Data*> data = presentEntries(held, "point_clouds_or_meshes");
    // The compatibility check runs on a temporary DataList before the algorithm exists. A second
    // DataList is built for the constructor.
    requireCompatible<MeshAlignmentAlgorithm>(DataList(data));

    MeshAlignmentAlgorithm algorithm{DataList(data)};
    algorithm.setUseGPU(useGpu);
    algorithm.setMaxICPIterations(maxIterations);
    algorithm.setIcpAlgorithm(method);
    algorithm.setUseReciprocalCorrespondences(reciprocal);
    algorithm.setMaxCorrespondenceDistance(maxDistance);
    algorithm.setMaxCorrespondenceAngle(maxAngle);
    algorithm.setAbortParameterTolerance(tolerance);
    algorithm.setOverlapRatio(overlapRatio);
    algorithm.setVoxelSize(voxelSize);
    // correspondences is taken by value, so its rows are moved into pointLists rather than copied.
    // When the caller passes none, the value is the default empty list.
    algorithm.setPointCorrespondences(pointLists(std::move(correspondences)));
    // The algorithm moves the inputs only at the end of a run that aligned all of them.
    runAlgorithm(algorithm);
    // Returns the algorithm's RMS errors as (before, after) pairs, which pybind11/stl.h turns into
    // a Python list of tuples.
    return algorithm.rmsErrorsBeforeAndAfterAlignment();
}

// Bundles every option after constraints so optimizePoses takes them as one argument.
// bindOptimizePoses fills it by positional aggregate initialization. Reordering fields would swap
// values of the same type unnoticed, for example the doubles maxMatchDist, maxMatchAngle and
// minOverlap.
struct PoseGraphSettings {
    PoseGraphOptimizationAlgorithm::Mode mode;
    int iterations;
    int optimizerIterations;
    bool exportPoseUpdateMap;
    bool recomputeOverlap;
    bool bidirectional;
    double maxMatchDist;
    double maxMatchAngle;
    double minOverlap;
    Kernel robustKernel;
    double robustKernelDelta;
    bool spanningTree;
    double gainThreshold;
};

// Validates the inputs and builds the algorithm for point clouds or for an explicit graph. It
// applies every setting, runs the algorithm, and returns the exported pose-update image sets, or
// an empty list when export is off.
std::vector<std::shared_ptr<SharedImageSet>> optimizePoses(const std::vector<std::shared_ptr<PointCloud>>& held,
                                                           const std::map<int, Eigen::Matrix4d>& poses,
                                                           const std::vector<Constraint>& constraints,
                                                           const PoseGraphSettings& s) {
    // Without point clouds, both poses and constraints must be non-empty. For example, no clouds,
    // poses {0: I} and constraints [] raise ValueError. With point clouds, both may stay empty.
    if (held.empty() && (poses.empty() || constraints.empty()))
        throw py::value_error(
            "if ``point_clouds`` are not provided, then ``poses`` and ``constraints`` must be provided");

    std::unique_ptr<PoseGraphOptimizationAlgorithm> algorithm;
    // The no-argument constructor serves the explicit graph. Its nodes and edges come only from
    // setPoses and setConstraints below.
    if (held.empty()) {
        algorithm = std::make_unique<PoseGraphOptimizationAlgorithm>();
    } else {
        const std::vector<PointCloud*> clouds = presentEntries(held, "point_clouds");
        // This DataList serves only the compatibility check. The algorithm itself is built from
        // the raw pointer vector.
        DataList list;
        for (PointCloud* cloud : clouds) list.add(cloud);
        requireCompatible<PoseGraphOptimizationAlgorithm>(list);
        algorithm = std::make_unique<PoseGraphOptimizationAlgorithm>(clouds);
    }
    // Poses and constraints are set in both branches, including when they are empty.
    algorithm->setPoses(poses);
    algorithm->setConstraints(constraints);
    algorithm->setMode(s.mode);
    algorithm->setIterations(s.iterations);
    algorithm->setPoseGraphOptimizerIterations(s.optimizerIterations);
    algorithm->setExportPoseUpdateMap(s.exportPoseUpdateMap);
    algorithm->setRecomputeOverlap(s.recomputeOverlap);
    algorithm->setComputeBidirectionalRelativeMotion(s.bidirectional);
    algorithm->setMaxMatchDist(s.maxMatchDist);
    algorithm->setMaxMatchAngle(s.maxMatchAngle);
    algorithm->setMinOverlap(s.minOverlap);
    algorithm->setRobustKernel(s.robustKernel);
    algorithm->setRobustKernelDelta(s.robustKernelDelta);
    algorithm->setApplySpanningTreeInitialization(s.spanningTree);
    algorithm->setGainThreshold(s.gainThreshold);
    // Point clouds receive their optimized poses (matrix_to_world) only when the run succeeded.
    // An explicit graph changes no object: its optimized poses are the exported pose updates
    // applied to the given poses (update @ pose); the algorithm also keeps them
    // (optimizedPoses), and PoseGraphOptimization.LeastSquaresSolution.optimize returns them.
    runAlgorithm(*algorithm);

    std::vector<std::shared_ptr<SharedImageSet>> result;
    // With export off, the output is never taken and the caller gets an empty list.
    if (!s.exportPoseUpdateMap) return result;
    OwningDataList outputs = algorithm->takeOutput();
    // Moves every SharedImageSet found in the taken output into the result, in extraction order.
    for (auto& set : outputs.extractAll<SharedImageSet>(Data::UNKNOWN)) result.emplace_back(std::move(set));
    // Export was requested but no image set came out. This raises AlgorithmExecutionError even
    // though runAlgorithm returned.
    if (result.empty()) throw PyBridgeTools::AlgorithmExecutionError("Algorithm output could not be extracted");
    return result;
}

}  // namespace

// Defaults are read from an alignment algorithm built over the dummy point cloud given twice, so
// the Python defaults follow the C++ defaults.
void bindAlign(py::module_& module, const DummyInputs& dummies) {
    const MeshAlignmentAlgorithm defaults{DataList{dummies.pointCloud.get(), dummies.pointCloud.get()}};
    // The docstring text is dedented once here and handed to module.def by its C string.
    const std::string doc = PyBridgeTools::dedent(kAlignDoc, true);
    // Only point_clouds_or_meshes may be passed positionally, because kw_only follows it.
    // icp_algorithm's default is fixed at POINT_TO_PLANE_ICP rather than read from defaults.
    module.def("align", &align, py::arg("point_clouds_or_meshes"), py::kw_only(),
               py::arg("use_gpu") = defaults.useGPU(), py::arg("max_icp_iterations") = defaults.maxICPIterations(),
               py::arg("icp_algorithm") = Icp::POINT_TO_PLANE_ICP,
               py::arg("use_reciprocal_correspondences") = defaults.useReciprocalCorrespondences(),
               py::arg("max_correspondence_distance") = defaults.maxCorrespondenceDistance(),
               py::arg("max_correspondence_angle") = defaults.maxCorrespondenceAngle(),
               py::arg("abort_parameter_tolerance") = defaults.abortParameterTolerance(),
               py::arg("overlap_ratio") = defaults.overlapRatio(), py::arg("voxel_size") = defaults.voxelSize(),
               py::arg("correspondences") = std::vector<std::vector<Eigen::Vector3d>>(), doc.c_str());
}

void bindOptimizePoses(py::module_& module, const DummyInputs&) {
    // A default-constructed algorithm, as the explicit-graph path uses, read here only for default
    // argument values.
    const PoseGraphOptimizationAlgorithm defaults;
    const std::string doc = PyBridgeTools::dedent(kOptimizePosesDoc, true);
    module.def(
        "optimize_poses",
        [](const std::vector<std::shared_ptr<PointCloud>>& clouds, const std::map<int, Eigen::Matrix4d>& poses,
           const std::vector<Constraint>& constraints, PoseGraphOptimizationAlgorithm::Mode mode, int iterations,
           int optimizerIterations, bool exportMap, bool recomputeOverlap, bool bidirectional, double maxMatchDist,
           double maxMatchAngle, double minOverlap, Kernel kernel, double kernelDelta, bool spanningTree,
           double gainThreshold) {
            // Packs the thirteen settings into PoseGraphSettings in field order and forwards
            // everything to optimizePoses.
            return optimizePoses(
                clouds, poses, constraints,
                {mode, iterations, optimizerIterations, exportMap, recomputeOverlap, bidirectional, maxMatchDist,
                 maxMatchAngle, minOverlap, kernel, kernelDelta, spanningTree, gainThreshold});
        },
        py::kw_only(), py::arg("point_clouds") = std::vector<std::shared_ptr<PointCloud>>(),
        py::arg("poses") = std::map<int, Eigen::Matrix4d>(), py::arg("constraints") = std::vector<Constraint>(),
        py::arg("mode") = defaults.mode(), py::arg("iterations") = defaults.iterations(),
        py::arg("optimizer_iterations") = defaults.poseGraphOptimizerIterations(),
        py::arg("export_pose_update_map") = defaults.exportPoseUpdateMap(),
        py::arg("recompute_overlap") = defaults.recomputeOverlap(),
        py::arg("compute_bidirectional_relative_motion") = defaults.computeBidirectionalRelativeMotion(),
        py::arg("max_match_dist") = defaults.maxMatchDist(), py::arg("max_match_angle") = defaults.maxMatchAngle(),
        py::arg("min_overlap") = defaults.minOverlap(), py::arg("robust_kernel") = defaults.robustKernel(),
        py::arg("robust_kernel_delta") = defaults.robustKernelDelta(),
        py::arg("apply_spanning_tree_initialization") = defaults.applySpanningTreeInitialization(),
        py::arg("gain_threshold") = defaults.gainThreshold(), doc.c_str());
}

}  // namespace Tervalon::VisionPython
