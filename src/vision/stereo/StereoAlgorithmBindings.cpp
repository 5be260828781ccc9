// Binds platform/vision/stereo/StereoReconstruction.h, StereoReconstructionAlgorithm.h and StereoRectificationAlgorithm.h.
#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/core/Log.h"
#include "platform/core/Properties.h"
#include "platform/core/PropertiesIO.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/stereo/StereoReconstruction.h"
#include "platform/vision/stereo/StereoReconstructionAlgorithm.h"
#include "platform/vision/stereo/StereoRectificationAlgorithm.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"
#include "vision/module/ParameterKeywords.h"
#include "vision/stereo/StereoRegistration.h"

#include <fmt/args.h>
#include <fmt/format.h>
#include <pybind11/stl.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace Tervalon::VisionPython {

using PyBridgeTools::dedent;

/// What stereo_reconstruction returns: the outputs of one run, shared with Python.
struct PyStereoReconstructionResult {
    // Each image-set field is filled in runStereoReconstruction by matching the name of an output
    // set, such as "Disparity" or "Depth". A field with no matching output stays null and reads as
    // None in Python.
    std::shared_ptr<SharedImageSet> disparity;
    std::shared_ptr<SharedImageSet> depth;
    std::shared_ptr<SharedImageSet> leftRectified;
    std::shared_ptr<SharedImageSet> rightRectified;
    // Like the two rectified images, this is set only when the run produces an output set named
    // "Mask rectified".
    std::shared_ptr<SharedImageSet> maskRectified;
    // Holds one entry per non-null point set in the run's outputs, in the order the output list
    // yields them.
    std::vector<std::shared_ptr<PointCloud>> pointClouds;
};

namespace {

using BM = StereoBlockMatchingReconstruction;
using SGBM = StereoSemiGlobalBlockMatchingReconstruction;
using RAFT = StereoReconstructionRAFT;
using MethodPtr = std::shared_ptr<StereoReconstruction>;

// --- parameter descriptions (the property docstrings and the fields of the __init__ texts)

constexpr const char* kBlockSizeDoc = R"(the linear size of the blocks compared by the algorithm. The size should be odd (as the block is centered at the current pixel). Larger block size implies smoother, though less accurate disparity map. Smaller block size gives more detailed disparity map, but there is higher chance for algorithm to find a wrong correspondence.)";
// These descriptions are shared. Each one serves as a property docstring and also fills one {} of
// an __init__ text, so a single string documents a setting in both places.
constexpr const char* kDisp12Doc = R"(maximum allowed difference in computed disparity between left-to-right and right-to-left checks. Higher values allow more mismatches, lower values enforce more consistency but may leave disparities missing. A negative value disables the check.)";
constexpr const char* kMinDisparityDoc = R"(minimum possible disparity value. Normally, it is zero but sometimes rectification algorithms can shift images, so this parameter needs to be adjusted accordingly.)";
constexpr const char* kNumDisparitiesDoc = R"(the disparity search range. For each pixel the algorithm finds the best disparity from 0 (default minimum disparity) to numDisparities. The search range can then be shifted by changing the minimum disparity. It must be a positive multiple of 16.)";
constexpr const char* kSpeckleRangeDoc =
    R"(the maximum difference between neighbor disparities to consider them as part of the same region.)";
constexpr const char* kSpeckleWindowDoc = R"(the window size used to filter out speckles (small disparity regions).)";
constexpr const char* kPreFilterCapDoc = R"(The pixel intensity values are clipped before computing the SAD (Sum of Absolute Differences) for matching. This helps to normalize bright and dark regions, but also affects how noise and texture are handled.)";
constexpr const char* kPreFilterSizeDoc = R"(Size of the pre-filter window used before computing disparity.)";
constexpr const char* kPreFilterTypeDoc = R"( Determines how pixels are pre-filtered before computing disparities. 0 normalizes the pixel intensities, 1 applies a Sobel filter for edge enhancement.)";
constexpr const char* kSmallerBlockDoc = R"(An alternative, smaller block size for some optimizations.)";
constexpr const char* kTextureDoc = R"(Minimum sum of absolute differences (SAD) between pixels to be considered valid.)";
constexpr const char* kUniquenessDoc = R"(Ensures the best disparity match is significantly better than the second-best.)";
constexpr const char* kModeDoc = R"(Define the mode of the matching algorithm: 0: Standard Semi-Global Block Matching, 1: Uses full dynamic programming for optimization (more accurate, but slower), 2: Three-way matching for better accuracy (faster than mode 1 but more memory-intensive), 4: Variant of mode 1 using 4-pass dynamic programming..)";
constexpr const char* kP1Doc = R"(The first penalty parameter for controlling smoothness..)";
constexpr const char* kP2Doc = R"(The second penalty parameter for controlling smoothness (stronger than p1))";
constexpr const char* kInitFromPreviousDoc = R"(Setting to true will store the computed disparity internally and subsequent call will initialize the computation from the previously stored one. This can give better results for temporally smooth videos. The internally stored disparity has a different resolution from the one returned.)";
constexpr const char* kRefinementsDoc =
    R"(Setting this to a value n > 0 will perform n disparity refinement steps, each refining the disparity computed at the previous (n-1'th) step)";
constexpr const char* kResizeDoc =
    R"(Resize images to match the dimensions used during training (default values are recommended).)";
constexpr const char* kSmallerModelDoc = R"(Use smaller (and faster) ML model with lower runtime and possibly worse quality. )";
constexpr const char* kNameDoc = "Name of the stereo reconstruction method.";

// Has twelve {} placeholders, one for each of the twelve keywords that defineMatcher receives for
// BlockMatchingParameters, in the same order. The six from sharedMatcherKeywords come first, then
// the six own settings. A new keyword needs a new placeholder at the same position.
constexpr const char* kBlockMatchingInitDoc = R"(
			Settings for using stereo block-matching algorithm for computing disparity maps from stereo image pairs.
			The method estimates depth by comparing small blocks of the left and right images to find pixel correspondences.

			Parameters:
				block_size: {}
				disp12_max_diff: {}
				min_disparity: {}
				num_disparities: {}
				speckle_range: {}
				speckle_window_size: {}
				pre_filter_cap: {}
				pre_filter_size: {}
				pre_filter_type: {}
				smaller_bock_size: {}
				texture_threshold: {}
				uniqueness_ratio: {}
			)";

// Has eleven placeholders: the six shared keywords, then mode, p1, p2, pre_filter_cap and
// uniqueness_ratio, in the order of the SGBM keyword tuple.
constexpr const char* kSemiGlobalInitDoc = R"(
			Settings for using stereo semi-global block-matching algorithm that computes disparity maps.
			The method balances local block matching with global smoothness constraints, which reduces noise and handles textureless areas better.

			Parameters:
				block_size: {}
				disp12_max_diff: {}
				min_disparity: {}
				num_disparities: {}
				speckle_range: {}
				speckle_window_size: {}
				mode: {}
				p1: {}
				p2: {}
				pre_filter_cap: {}
				uniqueness_ratio: {}
			)";

// Has four placeholders, one for each RAFT keyword in tuple order.
constexpr const char* kRaftInitDoc = R"(
			Learning based approach to compute optical flow, based on `RAFT-Stereo paper <https://arxiv.org/abs/2109.07547>`_.
			The underlying ML architecture is very similar to RAFT.

			Parameters:
				initialize_from_previous_computation: {}
				num_refinements: {}
				resize_to_default_resolution: {}
				use_smaller_model: {}
			)";

/// The keywords both block matchers open with, in the order of their signatures (the
/// settings their shared parameter list names first).
template <class Matcher>
auto sharedMatcherKeywords() {
    // Each keyword pairs a member of Matcher with its description. The result is placed in front
    // of each matcher's own keywords with std::tuple_cat. Reordering these six entries therefore
    // also changes which {} of the init texts, and which constructor position, each setting takes.
    return std::make_tuple(keyword(&Matcher::blockSize, kBlockSizeDoc), keyword(&Matcher::disp12MaxDiff, kDisp12Doc),
                           keyword(&Matcher::minDisparity, kMinDisparityDoc),
                           keyword(&Matcher::numDisparities, kNumDisparitiesDoc),
                           keyword(&Matcher::speckleRange, kSpeckleRangeDoc),
                           keyword(&Matcher::speckleWindowSize, kSpeckleWindowDoc));
}

/// The constructor of a block matcher (the first keyword positional, the others
/// keyword-only) and, after its name, one property per setting.
template <class Owner, class Class, class Keywords>
void defineMatcher(Class& cls, const char* docTemplate, const Keywords& keywords) {
    // Only the two block matchers pass true as the second template argument; the RAFT binding
    // calls defineParameterConstructor without it.
    defineParameterConstructor<Owner, true>(cls, docTemplate, keywords, ParameterListOf<Owner>());
    cls.def_property_readonly("name", &Owner::name, kNameDoc);
    // The same keyword tuple drives both the constructor and the properties, so their names and
    // descriptions come from one place.
    defineParameterProperties<Owner>(cls, keywords, ParameterListOf<Owner>());
}

// --- the run --------------------------------------------------------------------------

std::string methodNameOf(const StereoReconstruction& parameters) {
    // A pointer dynamic_cast returns null on a mismatch instead of throwing. The tests are
    // therefore tried in order, and the first type that matches names the method. A
    // StereoReconstruction of any other type gets "Unknown".
    if (dynamic_cast<const BM*>(&parameters)) return "Stereo Block Matching";
    if (dynamic_cast<const SGBM*>(&parameters)) return "Stereo Semi Global Block Matching";
    if (dynamic_cast<const StereoCGIReconstruction*>(&parameters)) return "Stereo CGI";
    if (dynamic_cast<const RAFT*>(&parameters)) return "Stereo RAFT";
    return "Unknown";
}

// Both stereo_reconstruction overloads end up here once they have built the algorithm from their
// inputs. parameters is taken by value, so its shared holder keeps the method object alive for the
// whole run.
PyStereoReconstructionResult runStereoReconstruction(StereoReconstructionAlgorithm& algorithm, MethodPtr parameters,
                                                     bool rectifiedImages, int selectedLabel, float alpha,
                                                     double zeroDisparityDepth) {
    // A Python None for reconstruction_parameters arrives as an empty holder. It is rejected
    // before any field of the algorithm is changed.
    if (!parameters) throw py::value_error("Invalid parameters for stereo reconstruction");

    // These fields are set before the configuration is read back below. The snapshot then already
    // holds the call's values when configure applies it again.
    algorithm.exportRectifiedImages = rectifiedImages;
    algorithm.selectedLabel = selectedLabel;
    algorithm.alpha.assignFromFloat(alpha);
    algorithm.zeroDisparityDepth = zeroDisparityDepth;
    // The name comes from the type of parameters, so it agrees with the settings that this same
    // object writes into the method block next.
    algorithm.reconstructionMethod = methodNameOf(*parameters);

    // The order matters. First the algorithm's current settings, including the fields assigned
    // above, are read into configuration. Then the method writes its own settings into the
    // kMethodBlock sub-block of that set. Finally configure applies the merged set back in one
    // pass.
    Properties configuration;
    algorithm.configuration(&configuration);
    parameters->configuration(configuration.subProperties(StereoReconstructionAlgorithm::kMethodBlock, true));
    algorithm.configure(&configuration);

    // The dump is read after configure, so it shows the values the run will use, method block
    // included. It is produced only when the global log level is exactly 1.
    if (Log::g_globalLevel == 1 && Log::isAccepted(1, "")) {
        Properties dump;
        algorithm.configuration(&dump);
        Log::log(1, "", "Stereo reconstruction configuration:\n" + PropertiesIO::saveToString(dump, 1, ""), "", -1);
    }

    algorithm.compute();
    // Status 0 and status -1 both let the function go on to read outputs; any other status goes to
    // throwRunFailure. A run with status -1 that left no disparity or depth map still fails at the
    // check below.
    if (algorithm.status() != 0 && algorithm.status() != -1) throwRunFailure(algorithm, algorithm.status());

    // takeOutput hands the run's outputs to this function. Each extraction below moves sets out of
    // this list.
    OwningDataList outputs = algorithm.takeOutput();
    PyStereoReconstructionResult result;
    for (auto& images : outputs.extractAllImages(Data::UNKNOWN, Data::NA)) {
        if (!images) continue;
        const std::string& name = images->name();
        // The set's name picks the field; for example, a set named "Depth" lands in result.depth.
        // A name not in this chain leaves field null, and that set is released with the extracted
        // vector after the loop. A repeated name replaces the set stored earlier.
        std::shared_ptr<SharedImageSet>* field = name == "Disparity"         ? &result.disparity
                                                 : name == "Depth"           ? &result.depth
                                                 : name == "Left rectified"  ? &result.leftRectified
                                                 : name == "Right rectified" ? &result.rightRectified
                                                 : name == "Mask rectified"  ? &result.maskRectified
                                                                             : nullptr;
        // The unique_ptr becomes a shared_ptr so that the result and Python can share ownership of
        // the set.
        if (field) *field = std::shared_ptr<SharedImageSet>(std::move(images));
    }
    // Disparity and depth are required whatever the status was. The rectified sets are optional,
    // because they are exported only on request.
    if (!result.disparity || !result.depth)
        throw PyBridgeTools::AlgorithmExecutionError("algorithm failed to generate disparity/depth map");
    // Point clouds are taken from the same output list after the images. Null entries are skipped,
    // so the list can be shorter than the number of pairs, or empty.
    for (auto& cloud : outputs.extractAll<PointCloud>(Data::POINTSET))
        if (cloud) result.pointClouds.push_back(std::shared_ptr<PointCloud>(std::move(cloud)));
    return result;
}

// Has one {} for each overload's image arguments. The doubled braces in the formula are fmt
// escapes: after formatting, \frac{{|t_x \cdot f_{{new}}|}}{{\gamma}} reads \frac{|t_x \cdot
// f_{new}|}{\gamma}.
constexpr const char* kReconstructionDoc = R"(
	Stereo reconstruction algorithm for producing disparity map.
	The images must be rectified and must carry a camera calibration data component
	(:class:`~tervalon.vision.CameraCalibrationDataComponent`); pairs that are not rectified yet are rectified first.
	A mask image set may be given: only pixels where the mask is not 0 (or equals ``selected_label``) are reconstructed.

	Parameters:
		{}
		mask_image: optional mask image set (one channel), one image for all pairs or one per pair.
		reconstruction_parameters: the method and its settings, one of :class:`BlockMatchingParameters`,
			:class:`SemiGlobalBlockMatchingParameters`, :class:`StereoCGIParameters`, :class:`StereoRAFTParameters`.
		export_rectified_images: also return the rectified images.
		selected_label: with a mask, reconstruct only the pixels of this label; -1 for every non-zero mask pixel.
		alpha: free scaling parameter between 0 and 1 (0 keeps only valid pixels, 1 keeps every source pixel), -1 for the default scaling.
		zero_disparity_depth: the depth at which corresponding points have zero disparity, 0 meaning zero disparity at infinity.
			The right principal point then moves by

			.. math::
				\beta = \frac{{|t_x \cdot f_{{new}}|}}{{\gamma}}

			where :math:`t_x` is the horizontal translation between the cameras, :math:`f_{{new}}` the new focal length and
			:math:`\gamma` the ``zero_disparity_depth``.

	Returns:
		:class:`StereoReconstructionResult` with the disparity (pixels) and depth (units of the calibration) maps,
		the rectified images when asked for, and one coloured point cloud per pair in the left camera's frame.)";

// Has two {} placeholders, which formatted fills in order: first the image parameter lines, then
// the return text. The formula uses the same doubled-brace escapes as the reconstruction text.
constexpr const char* kRectifyDoc = R"(
	Wraps both images so that they appear as if they have been taken only with a horizontal displacement.
	This simplifies calculating the disparity of each pixel: in the resulting images all epipolar lines are parallel to the horizontal axis.

	Parameters:
		{}
		alpha: 0 keeps only valid pixels in the output, 1 maps all pixels of the input, values in between are a compromise; -1 applies an automated process.
		zero_disparity_depth: the depth from the camera at which corresponding points have zero disparity, 0 meaning zero disparity at infinity.
			It is used to compute the horizontal difference of the left and right principal points:

			.. math::
				\beta = \frac{{|t_x \cdot f_{{new}}|}}{{\gamma}}

			where :math:`t_x` is the horizontal translation between the cameras, :math:`f_{{new}}` the new focal length
			computed from the left and right focal lengths, and :math:`\gamma` the ``zero_disparity_depth``.

	Returns:
		{})";

// Each string fills the next {} of text in order; kRectifyDoc, for example, takes two strings. fmt
// throws format_error if fewer strings than placeholders are given. The inserted strings carry
// \n\t\t so that a second parameter line gets the template's two-tab indentation before dedent
// runs on the whole text.
std::string formatted(const char* text, const std::vector<std::string>& fields) {
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    for (const std::string& field : fields) store.push_back(field);
    return dedent(fmt::vformat(text, store), true);
}

}  // namespace

// No constructor is bound, so Python receives instances only as the return value of
// stereo_reconstruction.
void bindStereoReconstructionResult(py::module_& stereo) {
    using R = PyStereoReconstructionResult;
    py::class_<R> result(stereo, "StereoReconstructionResult");
    // Registers one read-only property per image-set field. result is captured by reference and
    // used only while this function runs. Each getter returns a copy of the shared_ptr, so Python
    // shares ownership with the result, and a null field reads as None.
    auto imageSet = [&](const char* name, std::shared_ptr<SharedImageSet> R::*field, const char* doc) {
        result.def_property_readonly(
            name, [field](const R& self) { return self.*field; }, dedent(doc, true).c_str());
    };
    imageSet("disparity", &R::disparity, "\n\tEstimated disparity map.");
    imageSet("depth", &R::depth, "\n\tEstimated depth map.");
    imageSet("left_rectified", &R::leftRectified,
             "\n\tLeft image rectified, set to 'None' if 'export_rectified_images' is set to False.");
    imageSet("right_rectified", &R::rightRectified,
             "\n\tRight image rectified, set to 'None' if 'export_rectified_images' is set to False.");
    imageSet("mask_rectified", &R::maskRectified,
             "\n\tMask rectified, set to 'None' if 'export_rectified_images' is set to False.");
    // The vector is returned by value, and pybind11/stl.h converts it into a new Python list on
    // every access. Changing that list therefore leaves the result unchanged.
    result.def_property_readonly(
        "point_clouds", [](const R& self) { return self.pointClouds; }, dedent("\n\tEstimated point cloud.", true).c_str());
}

void bindStereoReconstructionParameters(py::module_& stereo) {
    // The base class is registered first, with the same shared_ptr holder its subclasses use. Each
    // subclass below can then name it as its base, and any of them is accepted where a MethodPtr
    // is expected.
    py::class_<StereoReconstruction, MethodPtr>(stereo, "StereoReconstructionParameters",
                                                dedent("\n\tBase class for stereo reconstruction parameters.", true).c_str());

    {
        py::class_<BM, StereoReconstruction, std::shared_ptr<BM>> cls(stereo, "BlockMatchingParameters");
        defineMatcher<BM>(cls, kBlockMatchingInitDoc,
                          std::tuple_cat(sharedMatcherKeywords<BM>(),
                                         std::make_tuple(keyword(&BM::preFilterCap, kPreFilterCapDoc),
                                                         keyword(&BM::preFilterSize, kPreFilterSizeDoc),
                                                         keyword(&BM::preFilterType, kPreFilterTypeDoc),
                                                         keyword(&BM::smallerBockSize, kSmallerBlockDoc),
                                                         keyword(&BM::textureThreshold, kTextureDoc),
                                                         keyword(&BM::uniquenessRatio, kUniquenessDoc))));
        // Shows only three of the settings; the others are reachable through the properties.
        cls.def("__repr__", [](const BM& self) {
            return fmt::format("StereoBlockMatching: numDisparities [{}], block size[{}], preFilterCap[{}]",
                               self.numDisparities.value(), self.blockSize.value(), self.preFilterCap.value());
        });
    }

    {
        py::class_<SGBM, StereoReconstruction, std::shared_ptr<SGBM>> cls(stereo, "SemiGlobalBlockMatchingParameters");
        defineMatcher<SGBM>(cls, kSemiGlobalInitDoc,
                            std::tuple_cat(sharedMatcherKeywords<SGBM>(),
                                           std::make_tuple(keyword(&SGBM::mode, kModeDoc), keyword(&SGBM::p1, kP1Doc),
                                                           keyword(&SGBM::p2, kP2Doc),
                                                           keyword(&SGBM::preFilterCap, kPreFilterCapDoc),
                                                           keyword(&SGBM::uniquenessRatio, kUniquenessDoc))));
        cls.def("__repr__", [](const SGBM& self) {
            return fmt::format("StereoSemiGlobalBlockMatching: numDisparities [{}], block size[{}], P1[{}], P2[{}]",
                               self.numDisparities.value(), self.blockSize.value(), self.p1.value(), self.p2.value());
        });
    }

    {
        py::class_<StereoCGIReconstruction, StereoReconstruction, std::shared_ptr<StereoCGIReconstruction>> cls(
            stereo, "StereoCGIParameters");
        // This method has no bound settings: its constructor takes no arguments, and only name is
        // exposed.
        cls.def(py::init([] { return std::make_shared<StereoCGIReconstruction>(); }), dedent(R"doc(
	CGI-Stereo is a real-time stereo matching network with high accuracy and strong generalization, powered by the Context and Geometry Fusion (CGF) block for better cost aggregation and feature learning.)doc", true).c_str());
        cls.def_property_readonly("name", &StereoCGIReconstruction::name, kNameDoc);
    }

    {
        py::class_<RAFT, StereoReconstruction, std::shared_ptr<RAFT>> cls(stereo, "StereoRAFTParameters");
        const auto keywords = std::make_tuple(keyword(&RAFT::initializeFromPreviousComputation, kInitFromPreviousDoc),
                                              keyword(&RAFT::numRefinements, kRefinementsDoc),
                                              keyword(&RAFT::resizeToDefaultResolution, kResizeDoc),
                                              keyword(&RAFT::useSmallerModel, kSmallerModelDoc));
        // Called without the second template argument that the block matchers pass as true.
        defineParameterConstructor<RAFT>(cls, kRaftInitDoc, keywords, ParameterListOf<RAFT>());
        cls.def_property_readonly("name", &RAFT::name, kNameDoc);
        defineParameterProperties<RAFT>(cls, keywords, ParameterListOf<RAFT>());
    }
}

// Two overloads share the name rectify, and pybind11 tries them in registration order. A call with
// two image sets matches the first. A call with one stereo set cannot fill the required
// images_right, so it falls through to the second.
void bindStereoRectification(py::module_& stereo) {
    stereo.def(
        "rectify",
        [](SharedImageSet* imagesLeft, SharedImageSet* imagesRight, double alpha, double zeroDisparityDepth) {
            requireCompatible<StereoRectificationAlgorithm>(DataList{imagesLeft, imagesRight});
                    StereoRectificationAlgorithm algorithm(imagesLeft, imagesRight);
            algorithm.alpha = alpha;
            algorithm.zeroDisparityDepth = zeroDisparityDepth;
            // runAlgorithmExtractAll fills outputs. Exactly two sets are expected and are returned
            // as left, then right, in that order; any other count raises AlgorithmExecutionError.
            std::vector<std::unique_ptr<SharedImageSet>> outputs;
            runAlgorithmExtractAll<SharedImageSet>(algorithm, outputs);
            if (outputs.size() != 2) throw PyBridgeTools::AlgorithmExecutionError("Stereo rectification failed");
            return std::make_tuple(std::shared_ptr<SharedImageSet>(std::move(outputs[0])),
                                   std::shared_ptr<SharedImageSet>(std::move(outputs[1])));
        },
        py::arg("images_left"), py::arg("images_right"), py::arg("alpha") = 1, py::arg("zero_disparity_depth") = 0,
        formatted(kRectifyDoc, {"images_left: input left image set.\n\t\timages_right: input right image set.",
                                "the rectified left image set and the rectified right image set."})
            .c_str());
    stereo.def(
        "rectify",
        [](StereoSharedImageSet* stereoImage, double alpha, double zeroDisparityDepth) {
            DataList inputs;
            inputs.add(stereoImage);
            requireCompatible<StereoRectificationAlgorithm>(inputs);
                    StereoRectificationAlgorithm algorithm(stereoImage);
            algorithm.alpha = alpha;
            algorithm.zeroDisparityDepth = zeroDisparityDepth;
            // The first stereo set among the outputs is returned, wrapped in a shared_ptr so
            // Python holds it.
            return std::shared_ptr<StereoSharedImageSet>(runAlgorithmExtractFirst<StereoSharedImageSet>(algorithm));
        },
        py::arg("stereo_image"), py::arg("alpha") = 1, py::arg("zero_disparity_depth") = 0,
        formatted(kRectifyDoc, {"stereo_image: input stereo image set.", "the rectified stereo image set."}).c_str());
}

void bindStereoReconstruction(py::module_& stereo) {
    {
        // Built once, when the function is registered. pybind11 keeps this object as the default,
        // so every call that omits reconstruction_parameters receives this same block-matching
        // instance. The cast to the base pointer makes the default a MethodPtr, like any argument
        // a caller passes.
        py::object defaults = py::cast(std::static_pointer_cast<StereoReconstruction>(std::make_shared<BM>()));
        stereo.def(
            "stereo_reconstruction",
            [](SharedImageSet* left, SharedImageSet* right, SharedImageSet* mask, MethodPtr parameters,
               bool exportRectified, int selectedLabel, float alpha, double zeroDisparityDepth) {
                // A None mask arrives as a null pointer; it is still placed in the list and passed
                // to the constructor.
                requireCompatible<StereoReconstructionAlgorithm>(DataList{left, right, mask});
                StereoReconstructionAlgorithm algorithm(left, right, mask);
                return runStereoReconstruction(algorithm, std::move(parameters), exportRectified, selectedLabel, alpha,
                                               zeroDisparityDepth);
            },
            py::arg("left_image"), py::arg("right_image"), py::arg("mask_image") = py::none(),
            py::arg("reconstruction_parameters") = defaults, py::kw_only(), py::arg("export_rectified_images") = false,
            py::arg("selected_label") = -1, py::arg("alpha") = 1, py::arg("zero_disparity_depth") = 0,
            formatted(kReconstructionDoc, {"left_image: left image set.\n\t\tright_image: right image set."}).c_str());
    }
    {
        // This overload gets its own default instance, separate from the first overload's.
        py::object defaults = py::cast(std::static_pointer_cast<StereoReconstruction>(std::make_shared<BM>()));
        stereo.def(
            "stereo_reconstruction",
            [](StereoSharedImageSet* stereoImage, SharedImageSet* mask, MethodPtr parameters, bool computeRectified,
               int selectedLabel, float alpha, double zeroDisparityDepth) {
                // The mask is added whether or not None made it null.
                DataList inputs;
                inputs.add(stereoImage);
                inputs.add(mask);
                requireCompatible<StereoReconstructionAlgorithm>(inputs);
                StereoReconstructionAlgorithm algorithm(stereoImage, mask);
                // computeRectified is passed where the first overload passes exportRectified, so
                // both keywords end up in exportRectifiedImages.
                return runStereoReconstruction(algorithm, std::move(parameters), computeRectified, selectedLabel, alpha,
                                               zeroDisparityDepth);
            },
            py::arg("stereo_image"), py::arg("mask_image") = py::none(), py::arg("reconstruction_parameters") = defaults,
            py::kw_only(), py::arg("compute_rectified_images") = false, py::arg("selected_label") = -1,
            py::arg("alpha") = 1, py::arg("zero_disparity_depth") = 0,
            // The shared text documents the flag as export_rectified_images, a keyword this
            // overload does not have (it takes compute_rectified_images): the extra entry leads
            // the reader from the name the text uses to the keyword that exists.
            formatted(kReconstructionDoc, {"stereo_image: stereo image set.\n\t\texport_rectified_images: see "
                                           "compute_rectified_images."})
                .c_str());
    }
}

}  // namespace Tervalon::VisionPython
