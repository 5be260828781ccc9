// Binds platform/vision/reconstruction/MeshPointCloudCroppingAlgorithm.h and MeshColorToTextureAlgorithm.h.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "platform/bindings/Dedent.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/reconstruction/MeshColorToTextureAlgorithm.h"
#include "platform/vision/reconstruction/MeshPointCloudCroppingAlgorithm.h"
#include "vision/functions/FunctionRegistration.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace Tervalon::VisionPython {
namespace {

constexpr const char* kCropPointCloudsDoc = R"(
	Removes vertices in a box-shaped region of a point_cloud. Operates in-place.

	Parameters:
		point_clouds:  list of point_cloud objects.
		discard_inside: if True, discard the points inside of the Cropping box instead.
		box_center: center of the cropping box.
		box_extent: extent of the cropping box.
		box_transform: transformation of the cropping box.)";

constexpr const char* kCropMeshesDoc = R"(
	Removes vertices and polygons in a box-shaped region of a mesh. Operates in-place.

	Parameters:
		meshes:  list of mesh objects.
		discard_inside: if True, discard the points inside of the Cropping box instead.
		close_resulting_holes: if True, closes the mesh on the cutting planes, only affects meshes.
		box_center: center of the cropping box.
		box_extent: extent of the cropping box.
		box_transform: transformation of the cropping box.)";

constexpr const char* kTextureMappingDoc = R"(
	Algorithm that create a UV texture map from a mesh with vertex colors.

	Parameters:
		mesh: input mesh.

	Returns:
		output mesh.)";

/// The flags a cropping algorithm holds after construction on the dummy point cloud.
struct CropDefaults {
    // Default of discard_inside for both crop_point_clouds and crop_meshes.
    bool discardInside = false;
    // Default of close_resulting_holes, used only by crop_meshes.
    bool closeHoles = false;
};

// Builds a cropping algorithm on the dummy point cloud and reads its parameters through cropParam.
// cropParam fills all five outputs, so center, extent and transform are read as well and then
// dropped.
CropDefaults cropDefaults(const DummyInputs& dummies) {
    const MeshPointCloudCroppingAlgorithm algorithm({dummies.pointCloud.get()});
    Eigen::Vector3d center, extent;
    Eigen::Matrix4d transform;
    CropDefaults defaults;
    algorithm.cropParam(center, extent, defaults.discardInside, transform, defaults.closeHoles);
    return defaults;
}

/// One crop run over all `objects`, with the given box values replacing the algorithm's own.
/// The objects come in as shared pointers, held for the whole call: converting a later
/// argument may run Python code that drops the caller's list and with it the objects.
template <class T>
void crop(const std::vector<std::shared_ptr<T>>& objects, bool discardInside, bool closeHoles,
          const std::optional<Eigen::Vector3d>& boxCenter, const std::optional<Eigen::Vector3d>& boxExtent,
          const std::optional<Eigen::Matrix4d>& boxTransform) {
    // An empty list raises ValueError before any compatibility check or algorithm is built.
    if (objects.empty()) throw py::value_error("Empty list is not supported");
    std::vector<Data*> data;
    // Raw pointers borrowed from the shared pointers; `objects` keeps them valid until the run
    // below has finished.
    for (const std::shared_ptr<T>& object : objects) data.push_back(object.get());
    requireCompatible<MeshPointCloudCroppingAlgorithm>(DataList(data));

    MeshPointCloudCroppingAlgorithm algorithm(data);
    Eigen::Vector3d center, extent;
    Eigen::Matrix4d transform;
    // The algorithm's own flags are read only because cropParam needs somewhere to write them.
    // setCropParam below always replaces them with the caller's discardInside and closeHoles.
    bool ownDiscardInside = false, ownCloseHoles = false;
    algorithm.cropParam(center, extent, ownDiscardInside, transform, ownCloseHoles);
    // An empty optional keeps the algorithm's own box value. Example: only box_center given leaves
    // the center as the argument and the extent and transform as read above.
    if (boxCenter) center = *boxCenter;
    if (boxExtent) extent = *boxExtent;
    if (boxTransform) transform = *boxTransform;
    // All five values go in together, in the same parameter order cropParam used.
    algorithm.setCropParam(center, extent, discardInside, transform, closeHoles);
    // The crop changes the given objects in place; nothing is returned to Python.
    runAlgorithm(algorithm);
}

void cropPointClouds(const std::vector<std::shared_ptr<PointCloud>>& clouds, bool discardInside,
                     const std::optional<Eigen::Vector3d>& boxCenter, const std::optional<Eigen::Vector3d>& boxExtent,
                     const std::optional<Eigen::Matrix4d>& boxTransform) {
    // Point clouds have no surface to close, so closeHoles is always false here and the Python
    // function has no such argument.
    crop(clouds, discardInside, false, boxCenter, boxExtent, boxTransform);
}

void cropMeshes(const std::vector<std::shared_ptr<Mesh>>& meshes, bool discardInside, bool closeHoles,
                const std::optional<Eigen::Vector3d>& boxCenter, const std::optional<Eigen::Vector3d>& boxExtent,
                const std::optional<Eigen::Matrix4d>& boxTransform) {
    // closeHoles comes straight from close_resulting_holes; the docstring states that it only
    // affects meshes.
    crop(meshes, discardInside, closeHoles, boxCenter, boxExtent, boxTransform);
}

// Checks the mesh, runs the texture algorithm on it and returns the first Mesh taken from the
// run's output through runAlgorithmExtractFirst.
std::shared_ptr<Mesh> textureMapping(Mesh* mesh) {
    requireCompatible<MeshColorToTextureAlgorithm>(DataList{mesh});
    MeshColorToTextureAlgorithm algorithm(mesh);
    return runAlgorithmExtractFirst<Mesh>(algorithm);
}

}  // namespace

// discard_inside defaults to the flag read from an algorithm built on the dummy cloud.
// close_resulting_holes is not an argument of this function.
void bindCropPointClouds(py::module_& module, const DummyInputs& dummies) {
    const CropDefaults defaults = cropDefaults(dummies);
    const std::string doc = PyBridgeTools::dedent(kCropPointCloudsDoc, true);
    // The box arguments default to None. An omitted box value therefore keeps whatever the
    // algorithm holds after construction on the given clouds.
    module.def("crop_point_clouds", &cropPointClouds, py::arg("point_clouds"),
               py::arg("discard_inside") = defaults.discardInside, py::arg("box_center") = py::none(),
               py::arg("box_extent") = py::none(), py::arg("box_transform") = py::none(), doc.c_str());
}

void bindCropMeshes(py::module_& module, const DummyInputs& dummies) {
    const CropDefaults defaults = cropDefaults(dummies);
    const std::string doc = PyBridgeTools::dedent(kCropMeshesDoc, true);
    // Here the box arguments default to concrete values: zero center, zero extent and identity
    // transform. An omitted box value replaces the algorithm's own, unlike crop_point_clouds,
    // where None keeps it.
    module.def("crop_meshes", &cropMeshes, py::arg("meshes"), py::arg("discard_inside") = defaults.discardInside,
               py::arg("close_resulting_holes") = defaults.closeHoles,
               py::arg("box_center") = Eigen::Vector3d(Eigen::Vector3d::Zero()),
               py::arg("box_extent") = Eigen::Vector3d(Eigen::Vector3d::Zero()),
               py::arg("box_transform") = Eigen::Matrix4d(Eigen::Matrix4d::Identity()), doc.c_str());
}

void bindTextureMapping(py::module_& module, const DummyInputs&) {
    const std::string doc = PyBridgeTools::dedent(kTextureMappingDoc, true);
    // Exactly one argument, with no defaults to read, so the dummy inputs go unused.
    module.def("texture_mapping", &textureMapping, py::arg("mesh"), doc.c_str());
}

}  // namespace Tervalon::VisionPython
