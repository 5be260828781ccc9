// Binds platform/vision/stereo/SideBySideToStereoAlgorithm.h and InterlacedToStereoAlgorithm.h; saving through io/TvlFormat.h.
#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/core/Filesystem.h"
#include "platform/core/String.h"
#include "platform/io/TvlFormat.h"
#include "platform/vision/stereo/InterlacedToStereoAlgorithm.h"
#include "platform/vision/stereo/SideBySideToStereoAlgorithm.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"
#include "vision/stereo/StereoRegistration.h"

#include <fmt/format.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <tuple>
#include <variant>

namespace py = pybind11;

namespace Tervalon::VisionPython {

using PyBridgeTools::AlgorithmExecutionError;
using PyBridgeTools::dedent;

namespace {

// The result of a split: one stereo set, or the (left, right) pair of image sets.
using SplitResult = std::variant<std::shared_ptr<StereoSharedImageSet>,
                                 std::tuple<std::shared_ptr<SharedImageSet>, std::shared_ptr<SharedImageSet>>>;

// Reads the outputs in one of two shapes, chosen by the same flag the algorithm was given: the
// first StereoSharedImageSet, or exactly two image sets taken as left, then right. Any other
// count, or a null entry, raises AlgorithmExecutionError. outputs is taken by value, so any set
// that is not extracted is released with it.
SplitResult splitResult(OwningDataList outputs, bool createStereoImageSet) {
    if (createStereoImageSet) {
        std::unique_ptr<StereoSharedImageSet> stereo = outputs.extractFirst<StereoSharedImageSet>();
        if (!stereo) throw AlgorithmExecutionError("Could not extract stereo shared image set");
        return std::shared_ptr<StereoSharedImageSet>(std::move(stereo));
    }
    std::vector<std::unique_ptr<SharedImageSet>> images = outputs.extractAllImages(Data::UNKNOWN, Data::NA);
    if (images.size() != 2) throw AlgorithmExecutionError("Could not extract shared image sets pair");
    if (!images[0] || !images[1]) throw AlgorithmExecutionError("Invalid output stereo images pair");
    // pybind11/stl.h converts the variant to whatever it holds, so Python sees either a 2-tuple or
    // a single stereo set.
    return std::make_tuple(std::shared_ptr<SharedImageSet>(std::move(images[0])),
                           std::shared_ptr<SharedImageSet>(std::move(images[1])));
}

// The same steps for both kinds of split: the compatibility test, the parameters, the run
// and the hand-over of the outputs.
template <class SplitAlgorithm, class Configure>
SplitResult convert(SharedImageSet* images, bool createStereoImageSet, Configure configure) {
    // The steps run in a fixed order: compatibility test, algorithm-specific settings through
    // configure, the output flag, then the run. Because createStereoImageSet is assigned after
    // configure, any value a callback wrote to it is replaced.
    requireCompatible<SplitAlgorithm>(DataList{images});
    SplitAlgorithm algorithm(images);
    configure(algorithm);
    algorithm.createStereoImageSet = createStereoImageSet;
    runAlgorithm(algorithm);
    // splitResult gets the same flag, so the shape it looks for matches what the algorithm was
    // told to produce.
    return splitResult(algorithm.takeOutput(), createStereoImageSet);
}

// The parameters follow the order of the bound Python keywords: images, resample_to_original_size,
// first_line_is_left, create_stereo_image_set.
SplitResult convertInterlaced(SharedImageSet* images, bool resampleToOriginalSize, bool firstLineIsLeft,
                             bool createStereoImageSet) {
    return convert<InterlacedToStereoAlgorithm>(images, createStereoImageSet, [&](InterlacedToStereoAlgorithm& a) {
        a.firstLineIsLeft = firstLineIsLeft;
        a.resampleToOriginalSize = resampleToOriginalSize;
    });
}

// The extension is read only for the error text. The test itself is whether the path ends in
// "tvl", so "recording.tvl" passes.
void save(StereoSharedImageSet* stereoImageSet, const std::string& filePath) {
    const std::string extension = Filesystem::Path(filePath).fullExtension();
    if (!String::endsWith(filePath, "tvl"))
        throw PyBridgeTools::IOError(fmt::format(
            "Saving failed due to unknown file extension {}. Only 'tvl' extension is supported for now.", extension));
    // The writer takes the stereo set as its only input and writes to the given location when
    // compute runs.
    TervalonFileIoAlgorithm writer(DataList{stereoImageSet});
    writer.setLocation(filePath);
    writer.compute();
    // The reason (a missing folder, a full disk) goes with the error, not only to the log.
    if (writer.status() != 0)
        throw PyBridgeTools::IOError(fmt::format("Could not save stereo image set to {}", filePath),
                                     writer.failureReasons());
}

}  // namespace

void bindStereoConversions(py::module_& stereo) {
    // save is bound directly, and its docstring is dedented once, at registration.
    stereo.def("save", &save, py::arg("stereo_image_set"), py::arg("file_path"), dedent(R"doc(
	Save a :class:`~tervalon.vision.stereo.StereoSharedImageSet` to the specified file path.
	The file format is selected by the extension of the path. Supported formats:

	- Tervalon File, extension ``tvl``

	The file is written under a temporary name and then renamed, so a failed save leaves an
	existing file as it was.

	Args:
		stereo_image_set: The stereo image set to save.
		file_path: The path of the file to write.

	Raises:
		IOError: if the path does not end with the extension, or if saving fails.

	Example:
		>>> stereo_set = tervalon.vision.stereo.StereoSharedImageSet(left_images, right_images)
		>>> tervalon.vision.stereo.save(stereo_set, "recording.tvl"))doc", true).c_str());

    // The last parameter and the result read the same for both kinds of split.
    const std::string splitOutputDoc = R"doc(
		create_stereo_image_set: If True, a :class:`~tervalon.vision.stereo.StereoSharedImageSet` is returned;
			otherwise two :class:`~tervalon.SharedImageSet`, the first for the left and the second for the
			right image set.

	Returns:
		A :class:`~tervalon.vision.stereo.StereoSharedImageSet`, or a tuple (left, right) of image sets.)doc";

    // The shared parameter text is appended before dedent, so its two-tab lines are dedented
    // together with the rest and line up with the other Args entries.
    const std::string lineInterlacedDoc = dedent(R"doc(
	Converts line-interlaced images into stereo image pairs.

	Args:
		images: A 2D image set of line-interlaced images: the rows alternate between the two cameras.
		resample_to_original_size: If True, the output images are interpolated to the original interlaced
			image size by bilinear interpolation; otherwise they have half the height.
		first_line_is_left: If True, the left output image starts at the first line of the input image;
			otherwise the first line is assigned to the right output image.)doc" + splitOutputDoc,
                                                 true);
    // With these defaults, both line options are off and create_stereo_image_set is on, so a call
    // with only images returns a single stereo set.
    stereo.def("convert_interlaced_to_stereo", &convertInterlaced, py::arg("images"),
               py::arg("resample_to_original_size") = false, py::arg("first_line_is_left") = false,
               py::arg("create_stereo_image_set") = true, lineInterlacedDoc.c_str());

    const std::string interlacedDoc = dedent(R"doc(
	Converts interlaced images into stereo image pairs.

	Args:
		images: Interlaced 2D images.
		resample_to_original_size: If True, the output images are upsampled to the original size.
		first_line_is_left: If True, the left and right output images are exchanged.
		create_stereo_image_set: If True, a :class:`~tervalon.vision.stereo.StereoSharedImageSet` is returned,
			otherwise two :class:`~tervalon.SharedImageSet` (left, right).

	Returns:
		A :class:`~tervalon.vision.stereo.StereoSharedImageSet`, or a tuple (left, right) of image sets.)doc",
                                             true);
    stereo.def("convert_interlaced_to_stereo", &convertInterlaced, py::arg("images"),
               py::arg("resample_to_original_size") = false, py::arg("first_line_is_left") = false,
               py::arg("create_stereo_image_set") = true, interlacedDoc.c_str());

    const std::string sideBySideDoc = dedent(R"doc(
	Converts side-by-side images into stereo image pairs.

	Args:
		images: A 2D image set of side-by-side images: the two camera views next to each other in one image.
		swap_left_and_right: If True, the left output image comes from the right camera (the right half of
			the input image).)doc" + splitOutputDoc,
                                             true);
    // The side-by-side split goes through the same convert path with a single setting. The
    // callback captures swapLeftAndRight by reference and is called inside convert, before this
    // lambda returns.
    stereo.def(
        "convert_side_by_side_to_stereo",
        [](SharedImageSet* images, bool swapLeftAndRight, bool createStereoImageSet) {
            return convert<SideBySideToStereoAlgorithm>(
                images, createStereoImageSet, [&](SideBySideToStereoAlgorithm& a) { a.swapLeftAndRight = swapLeftAndRight; });
        },
        py::arg("images"), py::arg("swap_left_and_right") = false, py::arg("create_stereo_image_set") = true,
        sideBySideDoc.c_str());
}

}  // namespace Tervalon::VisionPython
