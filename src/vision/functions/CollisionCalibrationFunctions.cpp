// Binds platform/vision/collision/MeshCollisionDetectionAlgorithm.h and alignment/PointCloudCalibrationAlgorithm.h.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "base/RowMajor.h"
#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/alignment/PointCloudCalibrationAlgorithm.h"
#include "platform/vision/collision/MeshCollisionDetectionAlgorithm.h"
#include "vision/functions/FunctionRegistration.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"
#include "vision/module/ParameterKeywords.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>

namespace py = pybind11;

namespace Tervalon::VisionPython {
namespace {

constexpr const char* kPointCloudCalibrationDoc = R"(
	Algorithm for computing the projection matrix from a dense point cloud. Does not work on sparse point clouds.

	Parameters:
		point_cloud: input dense point cloud
		use_all_points: Specify whether to use all points in the point cloud for computing the projection matrix.

	Returns:
		transformation directly applied to points during conversion.)";

constexpr const char* kDetectMeshCollisionDoc = R"(
	Checks for collision between two meshes.

	Parameters:
		mesh1: input first mesh.
		mesh2: input second mesh.
		safety_distance: minimum distance between each point of the two Mesh objects to avoid a collision state.

	Returns:
		returns True if collision occurred.)";

// Returns the transformation the run applied to the cloud's points. BaseBindings::rowMajor
// converts it to the row-major matrix type this function declares.
BaseBindings::RowMajorOf<Eigen::Matrix4d> pointCloudCalibration(PointCloud* cloud, bool useAllPoints) {
    // The check runs before the algorithm is built on the cloud, so an unsuitable input is
    // rejected without a run.
    requireCompatible<PointCloudCalibrationAlgorithm>(DataList{cloud});
    PointCloudCalibrationAlgorithm algorithm(cloud);
    algorithm.useAllPoints = useAllPoints;
    // Refinement by reprojection is always switched on here and is not offered as a Python
    // argument.
    algorithm.refineByReprojection = true;
    runAlgorithm(algorithm);
    return BaseBindings::rowMajor(algorithm.appliedTransformation());
}

// The argument check comes first, so no algorithm is built on bad input. Example: safety_distance
// -0.5 or NaN raises ValueError, while 0 or 2.5 is accepted. An empty optional from
// doMeshesCollide means the test could not be carried out. It is raised together with the
// algorithm's failure notes rather than reported as False, so False always means a completed test
// that found no collision.
bool detectMeshCollision(Mesh* first, Mesh* second, float safetyDistance) {
    // The safety distance takes part in the test: a NaN, infinite or negative one has no meaning.
    if (!std::isfinite(safetyDistance) || safetyDistance < 0.0f)
        throw py::value_error(
            fmt::format("safety_distance must be a finite number >= 0, got {}", double(safetyDistance)));
    requireCompatible<MeshCollisionDetectionAlgorithm>(DataList{first, second});
    MeshCollisionDetectionAlgorithm algorithm(*first, *second);
    algorithm.setSafetyDistance(safetyDistance);
    const std::optional<bool> collide = algorithm.doMeshesCollide();
    if (!collide)
        throw PyBridgeTools::AlgorithmExecutionError("mesh collision algorithm failed", failureNotes(algorithm));
    return *collide;
}

}  // namespace

// The default of the second argument and its Python keyword both come from an algorithm
// default-constructed on the dummy cloud. The default is read from that algorithm's configuration
// under the key for useAllPoints, falling back to false when the key is absent. The keyword name
// is derived from the same member, so both follow the algorithm's own parameter.
void bindPointCloudCalibration(py::module_& module, const DummyInputs& dummies) {
    const PointCloudCalibrationAlgorithm defaults(dummies.pointCloud.get());
    Properties configuration;
    defaults.configuration(&configuration);
    const auto member = &PointCloudCalibrationAlgorithm::useAllPoints;
    const bool useAllPoints = configuration.paramOrDefault(parameterKey(defaults, member), false);
    const std::string doc = PyBridgeTools::dedent(kPointCloudCalibrationDoc, true);
    module.def("point_cloud_calibration", &pointCloudCalibration, py::arg("point_cloud"),
               py::arg(parameterKeyword(defaults, member).c_str()) = useAllPoints, doc.c_str());
}

void bindDetectMeshCollision(py::module_& module, const DummyInputs&) {
    const std::string doc = PyBridgeTools::dedent(kDetectMeshCollisionDoc, true);
    // The default 0 passes the finite, non-negative check in detectMeshCollision.
    module.def("detect_mesh_collision", &detectMeshCollision, py::arg("mesh1"), py::arg("mesh2"),
               py::arg("safety_distance") = 0, doc.c_str());
}

}  // namespace Tervalon::VisionPython
