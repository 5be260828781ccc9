// Binds platform/vision/depth/MonocularDepthEstimationAlgorithm.h and MonocularDepthEstimationDepthAnything.h.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/depth/MonocularDepthEstimationAlgorithm.h"
#include "platform/vision/depth/MonocularDepthEstimationDepthAnything.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"
#include "vision/module/ConfigurationLog.h"
#include "vision/module/RegistrationSteps.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace Tervalon::VisionPython {

/// What one depth estimation returns.
struct PyMonocularDepthEstimationResult {
    // All depth maps of the run, in one image set; estimateDepth refuses a result whose count
    // differs from the input set's.
    std::shared_ptr<SharedImageSet> depthImages;
    // Empty when no cloud was produced; null outputs are skipped, so no entry is null. Its count
    // is only logged when it differs from the input count.
    std::vector<std::shared_ptr<PointCloud>> pointClouds;
};

namespace {

using PyBridgeTools::dedent;

constexpr const char* kEstimateDepthDoc = R"(
	Monocular depth estimation algorithm for producing depth maps from single images.

	The input image set must contain RGB images (uint8, uint16 or float32; an alpha channel is ignored).
	Point clouds are generated when the image set carries a camera calibration
	(``images.components.camera_calibration``) and ``export_point_clouds`` is True: each depth map is
	back-projected through the calibration, coloured from its image. The depth is the model's relative
	depth, so the clouds are true to the camera's rays but not to a metric scale.

	Parameters:
		images: input image set of RGB images.
		depth_estimation_parameters: the estimation method and its settings.
		export_point_clouds: whether to generate point clouds (needs a camera calibration on ``images``).

	Returns:
		MonocularDepthEstimationResult: one float32 depth map per input image and, if generated, one point cloud per image.)";

// Sets up and runs an algorithm that was built on the input images, then takes its output apart.
// Throws AlgorithmExecutionError when no usable image set comes back.
PyMonocularDepthEstimationResult runDepthEstimation(MonocularDepthEstimationAlgorithm& algorithm,
                                                    std::shared_ptr<MonocularDepthEstimation> estimator,
                                                    bool exportPointClouds) {
    // Refuses a null estimator, which would otherwise be dereferenced below.
    if (!estimator) throw py::value_error("Invalid parameters for monocular depth estimation");
    algorithm.p_exportPointClouds = exportPointClouds;
    // Any estimator other than the DepthAnything class is recorded on the algorithm as "Unknown".
    const bool isDepthAnything = dynamic_cast<MonocularDepthEstimationDepthAnything*>(estimator.get()) != nullptr;
    algorithm.p_methodName = std::string(isDepthAnything ? "Depth Anything V2 Small" : "Unknown");

    Properties configuration;
    algorithm.configuration(&configuration);
    // The algorithm's own settings are written first, then the estimator writes its settings into
    // the estimator block, and only then does configure() read the whole configuration back, so
    // the run uses both; configuring earlier would leave the estimator's settings out.
    estimator->configuration(configuration.subProperties(MonocularDepthEstimationAlgorithm::kEstimatorBlock, true));
    algorithm.configure(&configuration);
    logConfigurationDump(algorithm, "Depth estimation configuration:\n");

    runAlgorithm(algorithm);
    OwningDataList outputs = algorithm.takeOutput();
    PyMonocularDepthEstimationResult result;
    // Only the first image set is kept, and having none is an error, because estimateDepth reads
    // depthImages right after.
    std::vector<std::unique_ptr<SharedImageSet>> imageSets = outputs.extractAllImages(Data::UNKNOWN, Data::NA);
    if (imageSets.empty()) {
        logAtLevel(4, "Monocular depth estimation algorithm did not return any images.");
        throw PyBridgeTools::AlgorithmExecutionError("Algorithm failed to generate depth images");
    }
    if (imageSets.size() > 1)
        logAtLevel(3, "Monocular depth estimation algorithm returned multiple images, only the first one will be used.");
    result.depthImages = std::move(imageSets.front());
    for (auto& cloud : outputs.extractAll<PointCloud>(Data::UNKNOWN))
        if (cloud) result.pointClouds.emplace_back(std::move(cloud));
    // The first set itself may be null; estimateDepth dereferences it to count the maps, so a null
    // set is refused here.
    if (!result.depthImages) throw PyBridgeTools::AlgorithmExecutionError("algorithm failed to generate depth images");
    return result;
}

PyMonocularDepthEstimationResult estimateDepth(SharedImageSet* images,
                                               std::shared_ptr<MonocularDepthEstimation> estimator,
                                               bool exportPointClouds) {
    // The check comes before the algorithm is built on the caller's set, so an unsuitable set
    // raises before any work is done.
    requireCompatible<MonocularDepthEstimationAlgorithm>(DataList{images});
    MonocularDepthEstimationAlgorithm algorithm(images);
    PyMonocularDepthEstimationResult result = runDepthEstimation(algorithm, std::move(estimator), exportPointClouds);

    // Example: 4 input images and 3 depth maps raise; 4 images with 0 clouds pass silently; 4
    // images with 2 clouds are logged and still returned.
    const int inputCount = images->size();
    const int depthCount = result.depthImages->size();
    if (depthCount != inputCount) {
        logAtLevel(3, fmt::format("Mismatch: result depth images [{}] vs input images [{}]", depthCount, inputCount));
        // A depth map handed back with the wrong image would be silently wrong.
        throw PyBridgeTools::AlgorithmExecutionError(fmt::format(
            "Algorithm returned {} depth images for {} input images", depthCount, inputCount));
    }
    if (!result.pointClouds.empty() && int(result.pointClouds.size()) != inputCount)
        logAtLevel(3, fmt::format("Mismatch: result point cloud [{}] vs input images [{}]", result.pointClouds.size(),
                                  inputCount));
    return result;
}

}  // namespace

void bindMonocularDepth(py::module_& module) {
    py::module_ submodule = module.def_submodule("monocular_depth");
    submodule.attr("__doc__") = py::str(dedent(R"doc(
	Provides tools for monocular depth estimation from single images, producing depth maps and optionally point clouds.)doc", true));

    // Held by shared_ptr, so the same estimator object can be owned by Python and handed to
    // runDepthEstimation without a copy.
    py::class_<MonocularDepthEstimation, std::shared_ptr<MonocularDepthEstimation>> base(
        submodule, "MonocularDepthEstimation",
        dedent("Base class for monocular depth estimation algorithms.", true).c_str());
    base.def_property_readonly("name", &MonocularDepthEstimation::name,
                               dedent("Name of the depth estimation method.", true).c_str());

    using DepthAnything = MonocularDepthEstimationDepthAnything;
    // Registered with the base class, so an instance is accepted wherever a
    // MonocularDepthEstimation is expected, including depth_estimation_parameters.
    py::class_<DepthAnything, MonocularDepthEstimation, std::shared_ptr<DepthAnything>> depthAnything(
        submodule, "DepthAnythingParameters");
    depthAnything
        .def(py::init([] { return std::make_shared<DepthAnything>(); }),
             dedent("Depth Anything V2 Small is a state-of-the-art monocular depth estimation model that provides "
                    "high-quality depth maps from single images.",
                    true)
                 .c_str())
        .def_property_readonly("name", &DepthAnything::name)
        .def("__repr__",
             [](const DepthAnything&) { return std::string("tervalon.vision.monocular_depth.DepthAnythingParameters()"); });

    // Both properties return shared pointers, so Python shares the image set and the clouds with
    // the result.
    py::class_<PyMonocularDepthEstimationResult>(submodule, "MonocularDepthEstimationResult")
        .def_property_readonly(
            "depth_images", [](const PyMonocularDepthEstimationResult& self) { return self.depthImages; },
            dedent("Estimated depth images.", true).c_str())
        .def_property_readonly(
            "point_clouds", [](const PyMonocularDepthEstimationResult& self) { return self.pointClouds; },
            dedent("Generated point clouds, if export_point_clouds is True and camera calibration is available.", true)
                .c_str());

    // One estimator object serves every call that does not name its own.
    const py::object defaultEstimator =
        py::cast(std::shared_ptr<MonocularDepthEstimation>(std::make_shared<DepthAnything>()));
    // Arguments after kw_only must be named, so export_point_clouds cannot be passed positionally.
    submodule.def("estimate_depth", &estimateDepth, py::arg("images"),
                  py::arg("depth_estimation_parameters") = defaultEstimator, py::kw_only(),
                  py::arg("export_point_clouds") = true, dedent(kEstimateDepthDoc, true).c_str());
}

}  // namespace Tervalon::VisionPython
