// Binds platform/vision/reconstruction/{BallPivoting,Poisson}SurfaceReconstructionAlgorithm.h, PointCloudTriangulationAlgorithm.h.
#include <pybind11/pybind11.h>

#include "platform/bindings/Dedent.h"
#include "platform/core/Properties.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/reconstruction/BallPivotingSurfaceReconstructionAlgorithm.h"
#include "platform/vision/reconstruction/PointCloudTriangulationAlgorithm.h"
#include "platform/vision/reconstruction/PoissonSurfaceReconstructionAlgorithm.h"
#include "vision/functions/FunctionRegistration.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"
#include "vision/module/ParameterHelpers.h"
#include "vision/module/ParameterKeywords.h"
#include "vision/module/ReleasedRun.h"

#include <memory>
#include <string>

namespace py = pybind11;

namespace Tervalon::VisionPython {
namespace {

using DensityThresholdMode = PoissonReconstruction::DensityThresholdMode;
using ColorSource = PoissonSurfaceReconstructionAlgorithm::ColorSource;

// Exposes three ways of building a mesh from a point cloud to Python: ball pivoting, greedy
// tangent-plane triangulation and screened Poisson reconstruction. Triangulation and Poisson pass
// their keyword arguments through the algorithm's configuration. The wrapper reads the current
// configuration, overwrites each entry under the key parameterKeyOf gives for that setting, and
// hands the result back through configure before the run. The bind functions read the keyword
// defaults from the same configuration of an algorithm built on a dummy point cloud, so calls and
// defaults use the same keys. Each call returns the first mesh the algorithm outputs.
constexpr const char* kBallPivotingDoc = R"(
	Algorithm for computing a mesh from a point cloud with normals, based on the `Open3D ball pivoting implementation <https://www.open3d.org/docs/0.16.0/python_api/open3d.geometry.TriangleMesh.html#open3d.geometry.TriangleMesh.create_from_point_cloud_ball_pivoting>`_.



	Parameters:
		point_cloud: input point cloud with normals.

	Returns:
		result mesh.)";

constexpr const char* kTriangulateDoc = R"(
	Computes a mesh from a given point cloud by greedily triangulating in the local tangent plane.

	Parameters:
		point_cloud: input point cloud
		search_radius: The 3D radius to search for possible neighbors of a point.
		max_nn: A number of neighbors after which the search can be aborted.
		max_surface_angle: The maximum allowed angle between two triangles.
		normal_consistency: Controls whether to enforce consistent normal orientation.

	Returns:
		A single mesh that interpolates the given point cloud.)";

constexpr const char* kPoissonDoc = R"(
	This algorithm implements surface reconstruction from point clouds with the Screened Poisson Surface Reconstruction method (Kazhdan and Hoppe, "Screened Poisson Surface Reconstruction", 2013).
	The point cloud may carry colors, which are then included in the reconstruction.

	By design Poisson Reconstruction always creates a closed, hole-free surface. Parts of the surface that lie too far away from the input points can be removed again by setting ``surface_dist_r1``, ``surface_dist_r2`` and ``max_angle_degrees``:
	Triangles whose distance to the original point cloud is in the range [0, r1] are all kept. Triangles in the range [r1, r2] are kept if their normals are similar to the normals of the closest input point. Triangles beyond r2 are all removed.

	Parameters:
		point_cloud: input point cloud with normals, colors are optional.
		level: Maximum depth of the underlying octree.
		spacing: Minimum side length of an octree leaf node, i.e. scale for the minimum side length of generated triangles.
		surface_dist_r1: Filtering distance r1.
		surface_dist_r2: Filtering distance r2.
		max_angle_degrees: This value affects the newly generated triangle falls in the range [r1, r2].
		density_threshold_mode:  Allows to exclude certain vertices from the computation based on their density.
		density_threshold: The actual threshold used for determining whether a vertex is skipped from computation.
		samples_per_node: minimum number of sample points that should fall within an octree node as the octree construction is adapted to sampling density.
		color_source: Source of the color of the resulting mesh.

	Returns:
		Output a single Mesh approximating the surface that was sampled by the point cloud.)";

using Triangulation = PointCloudTriangulationAlgorithm;
using Poisson = PoissonSurfaceReconstructionAlgorithm;

/// The configuration of a library object, read back as the source of keyword defaults.
template <class AlgorithmT>
Properties configurationOf(const AlgorithmT& algorithm) {
    // Built empty and filled by the algorithm, then returned by value, so callers can change it
    // without affecting the algorithm until they call configure.
    Properties properties;
    algorithm.configuration(&properties);
    return properties;
}


// A missing cloud and missing normals are checked before the compatibility rule, so those two
// cases get their own messages.
std::shared_ptr<Mesh> ballPivoting(PointCloud* cloud) {
    if (!cloud) raiseUnsupportedInput("no point cloud was given");
    if (!cloud->hasNormals()) throw py::value_error("Input point cloud must have normals.");
    requireCompatible<BallPivotingSurfaceReconstructionAlgorithm>(DataList{cloud});
    BallPivotingSurfaceReconstructionAlgorithm algorithm(cloud);
    return runAlgorithmExtractFirst<Mesh>(algorithm);
}

// Python fills every keyword, using the registration defaults when one is left out, so each of the
// four settings below is always overwritten; maxNeighbours arrives from the max_nn keyword.
std::shared_ptr<Mesh> triangulate(PointCloud* cloud, double searchRadius, int maxNeighbours, double maxSurfaceAngle,
                                  bool normalConsistency) {
    requireCompatible<Triangulation>(DataList{cloud});
    Triangulation algorithm(cloud);
    // The arguments reach the run through its configuration, each under the key its setting
    // has in the algorithm's list; the keyword defaults are read under the same keys.
    const auto key = [&](const auto& setting) { return parameterKeyOf(algorithm, setting); };
    // Starting from the algorithm's full configuration keeps every setting not passed here at its
    // current value when configure reads it back.
    Properties properties = configurationOf(algorithm);
    properties.setParam(key(algorithm.searchRadius()), searchRadius);
    properties.setParam(key(algorithm.maxNearestNeighbors()), maxNeighbours);
    properties.setParam(key(algorithm.maxSurfaceAngle()), maxSurfaceAngle);
    properties.setParam(key(algorithm.normalConsistency()), normalConsistency);
    // The configuration is applied before the run, so the run uses the overwritten values.
    algorithm.configure(&properties);
    return runAlgorithmExtractFirst<Mesh>(algorithm);
}

// As with triangulation, every argument arrives filled in from Python, so each listed setting is
// overwritten before the run.
std::shared_ptr<Mesh> poisson(PointCloud* cloud, int level, double spacing, double r1, double r2, double maxAngle,
                              DensityThresholdMode densityMode, float densityThreshold, float samplesPerNode,
                              ColorSource colorSource) {
    // Checked on the caller's cloud before copying, so an incompatible input is refused without
    // the cost of a clone.
    requireCompatible<Poisson>(DataList{cloud});
    // The solve takes seconds: it works on a copy of the cloud without the interpreter lock,
    // so that other Python threads go on meanwhile and none can change the points under it.
    const std::unique_ptr<Data> copy = cloud->cloneData();
    // The copy is declared before the algorithm, so it is destroyed after it and stays valid for
    // the algorithm's whole life.
    Poisson algorithm(static_cast<const PointCloud*>(copy.get()));
    const auto key = [&](const auto& setting) { return parameterKeyOf(algorithm, setting); };
    Properties properties = configurationOf(algorithm);
    properties.setParam(key(algorithm.level()), level);
    properties.setParam(key(algorithm.spacing()), spacing);
    properties.setParam(key(algorithm.surfaceDistR1()), r1);
    properties.setParam(key(algorithm.surfaceDistR2()), r2);
    properties.setParam(key(algorithm.maxAngleDegrees()), maxAngle);
    properties.setParam(key(algorithm.densityThreshold()), densityThreshold);
    properties.setParam(key(algorithm.samplesPerNode()), samplesPerNode);
    // The two enum settings go through setEnumParam instead of setParam, under the keys of their
    // own settings.
    setEnumParam(properties, key(algorithm.colorSource()), colorSource, true);
    setEnumParam(properties, key(algorithm.densityThresholdMode()), densityMode, true);
    algorithm.configure(&properties);
    return runAlgorithmExtractFirst<Mesh>(algorithm, ComputeReleasingLock{});
}

}  // namespace

// No defaults are read, since ball pivoting takes no settings beyond the point cloud.
void bindBallPivotingSurfaceReconstruction(py::module_& module, const DummyInputs&) {
    const std::string doc = PyBridgeTools::dedent(kBallPivotingDoc, true);
    module.def("ball_pivoting_surface_reconstruction", &ballPivoting, py::arg("point_cloud"), doc.c_str());
}

void bindTriangulatePointCloud(py::module_& module, const DummyInputs& dummies) {
    // Built on the dummy point cloud only to read its configuration; it is never run.
    const Triangulation algorithm(dummies.pointCloud.get());
    const Properties defaults = configurationOf(algorithm);
    // When the configuration lacks a setting's key the literal fallback is used instead; for
    // example, a missing search radius key makes the search_radius default 10.0.
    const auto written = [&](const auto& setting, auto fallback) {
        return defaults.paramOrDefault(parameterKeyOf(algorithm, setting), fallback);
    };
    const std::string doc = PyBridgeTools::dedent(kTriangulateDoc, true);
    // Every setting after point_cloud is keyword-only.
    module.def("triangulate_point_cloud", &triangulate, py::arg("point_cloud"), py::kw_only(),
               py::arg("search_radius") = written(algorithm.searchRadius(), 10.0),
               py::arg("max_nn") = written(algorithm.maxNearestNeighbors(), 20),
               py::arg("max_surface_angle") = written(algorithm.maxSurfaceAngle(), 45.0),
               py::arg("normal_consistency") = written(algorithm.normalConsistency(), false), doc.c_str());
}

// Defaults are read under the same keys poisson writes, so a keyword left out writes back the
// value the configuration already held whenever that key was present.
void bindPoissonReconstruction(py::module_& module, const DummyInputs& dummies) {
    const Poisson algorithm(dummies.pointCloud.get());
    const Properties defaults = configurationOf(algorithm);
    const auto written = [&](const auto& setting, auto fallback) {
        return defaults.paramOrDefault(parameterKeyOf(algorithm, setting), fallback);
    };
    const std::string doc = PyBridgeTools::dedent(kPoissonDoc, true);
    // density_threshold_mode and color_source take their defaults straight from the algorithm's
    // accessors rather than from the configuration.
    module.def("poisson_reconstruction", &poisson, py::arg("point_cloud"), py::kw_only(),
               py::arg("level") = written(algorithm.level(), 7),
               py::arg("spacing") = written(algorithm.spacing(), 0.0),
               py::arg("surface_dist_r1") = written(algorithm.surfaceDistR1(), 2.0),
               py::arg("surface_dist_r2") = written(algorithm.surfaceDistR2(), 4.0),
               py::arg("max_angle_degrees") = written(algorithm.maxAngleDegrees(), 10.0),
               py::arg("density_threshold_mode") = algorithm.densityThresholdMode(),
               py::arg("density_threshold") = written(algorithm.densityThreshold(), 0.0f),
               py::arg("samples_per_node") = written(algorithm.samplesPerNode(), 1.5f),
               py::arg("color_source") = algorithm.colorSource(), doc.c_str());
}

}  // namespace Tervalon::VisionPython
