// Binds platform/vision/imaging/ImageAlgorithms.h: sharpness, thresholding fiducials, undistortion.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/data/InterpolationMode.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/imaging/ImageAlgorithms.h"
#include "vision/functions/FunctionRegistration.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace Tervalon::VisionPython {
namespace {

// Exposes three image routines to Python: sharpness estimation, fiducial extraction by
// thresholding, and undistortion. Each wrapper checks the input set against the algorithm's
// compatibility rule, copies the Python arguments onto a fresh algorithm object, runs it through
// the shared runner and turns its results into Python values. The bind functions build a throwaway
// algorithm on the dummy image set and read its settings. Every keyword default shown in Python is
// therefore the library's own default rather than a copy kept in this file.
constexpr const char* kSharpnessDoc = R"(
	Performs image sharpness estimation on a set of 2D images, by calculating blur annoyance coefficient, ranging between 0 and 1 for each input image,
	where 0 indicates the sharpest quality (least blur annoyance) and 1 the worst (highest blur annoyance).

	Parameters:
		images: input images.
		blur_kernel_half_size: Defines half the width of the blur filter kernel, which determines how many neighboring pixels are considered when applying the blur.

	Returns:
		Blur annoyance coefficients for each input image.)";

constexpr const char* kFiducialsDoc = R"(
	Extract fiducials from 2D IR images by thresholding and weighted averaging.

	Parameters:
		images: input images.
		use_blob_detector: sets whether to use blob detector. The blob detector is based on the OpenCV blob detector and does a multiple level thresholding.
		use_auto_threshold: set whether to use auto thresholding. In this case the threshold parameter is multiplied with the maximum image intensity to obtain the threshold, otherwise it is multiplied with the image data type max value. This value is not used with the blob detector.
		threshold: set threshold in range [0;1] as percentage of maximum intensity value. See use_auto_threshold for how the maximum is selected.
		min_blob_size: set minimum blob size in pixels. Blobs smaller than this size are discarded.
		export_cc_images: set whether to export connected components images.

	Returns:
		- detected fiducials.
		- image set holding the connected components images if export_cc_images is True, None otherwise.)";

constexpr const char* kUndistortDoc = R"(
	Algorithm for undistorting images. Intrinsics and distortion parameters are retrieved from ``camera_calibration`` data component.

	Parameters:
		images: input image set with ``camera_calibration`` data component.
		interpolation_mode: undistortion algorithm Interpolation Mode (different to image.interpolation_mode).
		use_gpu: use GPU for faster processing.
		in_place: if set to True input images are overwritten.

	Returns:
		undistorted image set. If in_place is set to True, None is returned.)";


// Returns the algorithm's coefficients as it computed them; pybind11 turns the vector into a
// Python list of floats.
std::vector<double> estimateImageSharpness(SharedImageSet* images, int blurKernelHalfSize) {
    // Runs before the pixel scan below, so an unsuitable set is reported by the compatibility
    // check first and never scanned.
    requireCompatible<ImageSharpnessEstimationAlgorithm>(DataList{images});
    // Bad input, not a failed computation: refused before the run, naming the image.
    if (const int bad = firstNonFiniteImage(*images); bad >= 0)
        throw py::value_error(fmt::format("image {} holds non-finite pixels (NaN or infinity)", bad));
    // The half size is set after construction, so it replaces whatever default the algorithm
    // started with, including the one shown as the keyword default.
    ImageSharpnessEstimationAlgorithm algorithm(images);
    algorithm.setBlurKernelHalfSize(blurKernelHalfSize);
    runAlgorithm(algorithm);
    // Read only after the run, since the coefficients are produced by it.
    return algorithm.blurCoefficients();
}

std::pair<std::vector<std::vector<Eigen::Vector2d>>, std::shared_ptr<SharedImageSet>> extractThresholdingFiducials(
    SharedImageSet* images, bool useBlobDetector, bool useAutoThreshold, double threshold, int minBlobSize,
    bool exportCcImages) {
    requireCompatible<ThresholdingFiducialExtractionAlgorithm>(DataList{images});
    // Bad input, not a failed computation: refused before the run, naming the image.
    if (const int bad = firstNonFiniteImage(*images); bad >= 0)
        throw py::value_error(fmt::format("image {} holds non-finite pixels (NaN or infinity)", bad));
    // Every Python argument is copied onto the algorithm before the run; the threshold is a
    // fraction in [0, 1] that the algorithm scales by either the image maximum or the type
    // maximum, as use_auto_threshold selects.
    ThresholdingFiducialExtractionAlgorithm algorithm(images);
    algorithm.useBlobDetector = useBlobDetector;
    algorithm.useAutoThreshold = useAutoThreshold;
    algorithm.setThreshold(threshold);
    algorithm.setMinBlobSize(minBlobSize);
    algorithm.exportImages = exportCcImages;
    runAlgorithm(algorithm);
    std::vector<std::vector<Eigen::Vector2d>> fiducials = algorithm.fiducials();
    // Only an empty outer list is refused here; a non-empty result whose entries hold no points
    // passes through to Python unchanged.
    if (fiducials.empty()) throw PyBridgeTools::AlgorithmExecutionError("Could not extract fiducials.");
    std::shared_ptr<SharedImageSet> labels;
    {
        // The output list is taken and dropped inside this block, so whatever it still holds after
        // the extraction is released before the function returns.
        OwningDataList outputs = algorithm.takeOutput();
        // If no connected-components set is found the pointer stays null, and pybind11 returns a
        // null shared_ptr as None, which gives the second tuple element.
        labels = outputs.extractFirst<SharedImageSet>(Data::UNKNOWN);
    }
    return {std::move(fiducials), std::move(labels)};
}

std::shared_ptr<SharedImageSet> undistortImages(SharedImageSet* images, InterpolationMode interpolationMode,
                                                bool useGpu, bool inPlace) {
    requireCompatible<ImageUndistortionAlgorithm>(DataList{images});
    ImageUndistortionAlgorithm algorithm(images);
    algorithm.inPlace = inPlace;
    algorithm.interpolationMode = interpolationMode;
    algorithm.useGpu = useGpu;
    // Both branches run the algorithm once; they differ only in where the returned set comes from.
    if (inPlace) {
        runAlgorithm(algorithm);
        // The caller's own object comes back: the binding layer finds the Python object of
        // an instance it already knows, so this non-owning handle is never adopted.
        return std::shared_ptr<SharedImageSet>(images, [](SharedImageSet*) {});
    }
    // The result set is taken out of the algorithm's outputs, so ownership passes to the returned
    // shared_ptr and from there to Python.
    return runAlgorithmExtractFirst<SharedImageSet>(algorithm);
}

}  // namespace

// The default half size is read from an algorithm built on the dummy image set; the block ends
// that object's life before the function is registered.
void bindEstimateImageSharpness(py::module_& module, const DummyInputs& dummies) {
    int halfSize = 0;
    {
        const ImageSharpnessEstimationAlgorithm defaults(dummies.imageSet.get());
        halfSize = defaults.blurKernelHalfSize();
    }
    const std::string doc = PyBridgeTools::dedent(kSharpnessDoc, true);
    // No keyword-only marker here, so blur_kernel_half_size may also be passed by position.
    module.def("estimate_image_sharpness", &estimateImageSharpness, py::arg("images"),
               py::arg("blur_kernel_half_size") = halfSize, doc.c_str());
}

void bindExtractThresholdingFiducials(py::module_& module, const DummyInputs& dummies) {
    // Built only to read its default settings; it is never run.
    const ThresholdingFiducialExtractionAlgorithm defaults(dummies.imageSet.get());
    const std::string doc = PyBridgeTools::dedent(kFiducialsDoc, true);
    // py::kw_only makes every setting after images keyword-only, so callers must name them.
    module.def("extract_thresholding_fiducials", &extractThresholdingFiducials, py::arg("images"), py::kw_only(),
               py::arg("use_blob_detector") = defaults.useBlobDetector,
               py::arg("use_auto_threshold") = defaults.useAutoThreshold,
               py::arg("threshold") = defaults.threshold(), py::arg("min_blob_size") = defaults.minBlobSize(),
               py::arg("export_cc_images") = defaults.exportImages, doc.c_str());
}

void bindUndistortImages(py::module_& module, const DummyInputs& dummies) {
    // interpolationMode, useGpu and inPlace are wrapped settings; value() unwraps each to the
    // plain value that pybind11 converts into the Python keyword default.
    const ImageUndistortionAlgorithm defaults(dummies.imageSet.get());
    const std::string doc = PyBridgeTools::dedent(kUndistortDoc, true);
    module.def("undistort_images", &undistortImages, py::arg("images"),
               py::arg("interpolation_mode") = defaults.interpolationMode.value(),
               py::arg("use_gpu") = defaults.useGpu.value(), py::arg("in_place") = defaults.inPlace.value(),
               doc.c_str());
}

}  // namespace Tervalon::VisionPython
