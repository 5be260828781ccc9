// Binds platform/vision/features/FeatureDetectors.h: ORB, SIFT, ShiTomasi, RIDE and their bases.
#include "vision/features/FeatureDetectionBindings.h"

#include "platform/bindings/Dedent.h"
#include "vision/module/ParameterKeywords.h"

#include <fmt/format.h>

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace Tervalon::VisionPython {

namespace {

using PyBridgeTools::dedent;

// Becomes the DetectorType docstring. The name property defined with it on that class is inherited
// in Python by every detector class registered with DetectorType as a base.
const char* const kDetectorTypeDoc = "Base class for feature detection on 2D images.";

// Passed through dedent in bindDetectors and set as the docstring of the
// DetectorWithAdaptiveThreshold class object.
const char* const kAdaptiveDoc = R"(
				Feature detection which has a functionality of iteratively changing a threshold, to try to fill the image grid with at least one feature per cell.

				Works as follows:
					1. The detection runs with 1000000 features, and the features are sorted by their response.
					2. It is checked which cells of the image grid hold at least one feature; if not all cells are filled, the threshold is lowered.
					3. Steps 1 and 2 repeat until all cells are filled or the threshold reaches its minimum.
					4. The final keypoints are the best ``max_features`` keypoints plus the best keypoint of each cell.
			)";

// The four adaptive texts go into the keyword tuple that bindDetectors builds once. ORB and SIFT
// both append that tuple, so the same four texts appear in both constructors' docs.
const char* const kAdaptDoc = "indicates whether the adaptive thresholding should be applied.";
const char* const kCellSizeDoc =
    "the cell size of the image grid. The algorithm tries to fill each cell with at least one feature.";
const char* const kMinThresholdDoc = "the lowest value of the threshold to be tested.";
const char* const kThresholdStepDoc = "the threshold step used to decrease the threshold from iteration to iteration.";

// ORB keyword texts. kMaxFeaturesDoc is also handed to the num_features keywords of SIFT and
// ShiTomasi.
const char* const kFastThresholdDoc = "threshold value of the FAST descriptor detection.";
const char* const kOrbEdgeThresholdDoc = "the border size after which the features are not detected.";
const char* const kFirstLevelDoc = "the level of the source of the source image in the pyramid.";
const char* const kMaxFeaturesDoc = "maximum number of features to detect in image.";
const char* const kNumLevelsDoc = "number of levels in the image pyramid.";
const char* const kPatchSizeDoc = "size of the patch used for the BRIEF descriptors.";
const char* const kScaleFactorDoc =
    "pyramid decimation ratio. With the value ``2`` each pyramid level is half the size of the previous one.";
const char* const kScoreTypeDoc =
    "the algorithm used for ranking the descriptiveness. By default ORB ranks features by the Harris score (0); 1 "
    "ranks them by the FAST score.";
const char* const kWtaKDoc = "the number of points used to produce each element of the oriented BRIEF descriptor.";

// SIFT keyword texts, used in the SIFT block of bindDetectors.
const char* const kContrastThresholdDoc =
    "the threshold value to filter out features coming from low-contrast regions. The higher the value, the fewer "
    "features.";
const char* const kNumOctaveLayersDoc = "the number of layers in each octave.";
const char* const kSiftEdgeThresholdDoc =
    "the threshold value to filter out edge-like features. The higher the value, the more features.";
const char* const kSigmaDoc = "sigma of the Gaussian applied to the first image octave.";

// ShiTomasi keyword texts. kKDoc documents p_k, which bindDetectors exposes under the name
// free_param.
const char* const kBlockSizeDoc =
    "size of an average block for computing a derivative covariation matrix over each pixel neighborhood.";
const char* const kGradientSizeDoc = "size of an average block for computing gradient over each pixel neighborhood.";
const char* const kQualityLevelDoc =
    "parameter characterizing the minimal accepted quality of image corners. The value is multiplied by the best "
    "corner quality measure, which is the minimal eigenvalue or the Harris function response; corners whose quality "
    "is below the product are rejected.";
const char* const kMinDistDoc = "Minimum possible Euclidean distance between the returned corners.";
const char* const kKDoc = "Free parameter of the Harris detector.";
const char* const kUseHarrisDoc = "Whether to use Shi-Tomasi or Harris Corner.";

// RIDE keyword texts, used only in the RIDE block.
const char* const kRotationInvariantizeDoc =
    "Whether to invariantize to rotations. If set, the orientation of each feature is computed and its descriptor "
    "rotated accordingly.";
const char* const kDenseNmsDoc =
    "Whether to use dense non maximum suppression (NMS). Unlike standard NMS it works on the dense grid of features "
    "rather than on the sparse set of detected features.";
const char* const kNmsRadiusDoc = "The radius of the dense NMS.";

// The template has one {} for each keyword passed with it, in the keyword tuple's order: nine ORB
// keywords, then the four adaptive ones, thirteen in all. Adding, removing or reordering a keyword
// needs the same change here, or parameter lines would carry the wrong texts.
const char* const kOrbTemplate = R"(
				Implementing the ORB (*oriented BRIEF*) keypoint detector and descriptor extractor.

				The FAST detector runs on an image pyramid to find stable keypoints, the strongest features are selected by
				their FAST or Harris response, their orientation is found from first-order moments, and BRIEF descriptors
				are computed whose random point pairs (or k-tuples) are rotated by the measured orientation.

				It suits real-time applications, matching and tracking.

				Parameters:
					fast_threshold: {}
					edge_threshold: {}
					first_level: {}
					max_features: {}
					num_levels: {}
					patch_size: {}
					scale_factor: {}
					score_type: {}
					wta_k: {}
					adapt_threshold: {}
					cell_size: {}
					min_threshold: {}
					threshold_step: {})";

// Nine placeholders: the five SIFT keywords in tuple order, then the four adaptive ones appended
// by tuple_cat.
const char* const kSiftTemplate = R"(
				Implementation of the Scale Invariant Feature Transform (SIFT) algorithm for extracting keypoints and computing descriptors.

				The features are invariant to scaling, rotation and partially to affine transformations.

				Parameters:
					contrast_threshold: {}
					num_features: {}
					num_octave_layers: {}
					edge_threshold: {}
					sigma: {}
					adapt_threshold: {}
					cell_size: {}
					min_threshold: {}
					threshold_step: {})";

// Seven placeholders, one per ShiTomasi keyword in tuple order. There is no adaptive part, since
// ShiTomasi's base is DetectorType.
const char* const kShiTomasiTemplate = R"(
				Finds the most prominent corners in the image or in the specified image region.

				The method rests on the minimum eigenvalue of the gradient matrix at each pixel and detects strong corners.

				Parameters:
					num_features: {}
					block_size: {}
					gradient_size: {}
					quality_level: {}
					min_dist: {}
					free_param: {}
					use_harris_detector: {})";

// Four placeholders, one per RIDE keyword in tuple order.
const char* const kRideTemplate = R"(
				Robust Independent Descriptor Extraction (RIDE) is a feature detection method designed for handling challenging scenarios,
				such as variations in illumination and perspective.

				It extracts features reliably in complex scenes.

				Parameters:
					max_features: {}
					rotation_invariantize: {}
					apply_dense_nms: {}
					nms_radius: {})";

using Adaptive = FeatureDetectorWithAdaptiveThreshold;

/// The constructor of a detector (its own keywords, then the adaptive base's where it has
/// one) and a property for each of its own parameters.
template <class D, class Class, class Keywords>
void defineDetector(Class& cls, const char* docTemplate, const Keywords& keywords) {
    // This branch is chosen at compile time. ORB and SIFT derive from the adaptive base, so they
    // get D's list followed by Adaptive's list, matching their keyword tuples that end with
    // adaptiveKeywords. ShiTomasi and RIDE take the else branch with D's list alone.
    if constexpr (std::is_base_of_v<Adaptive, D>)
        defineParameterConstructor<D>(cls, docTemplate, keywords, ParameterListOf<D>(), ParameterListOf<Adaptive>());
    else
        defineParameterConstructor<D>(cls, docTemplate, keywords, ParameterListOf<D>());
    // Properties are defined only for D's own parameters. The adaptive properties are defined once
    // on the adaptive base class object in bindDetectors and reach ORB and SIFT through Python
    // inheritance.
    defineParameterProperties<D>(cls, keywords, ParameterListOf<D>());
}

}  // namespace

// Fills the class objects created by the constructor. The base classes get their docs and
// properties first. adaptiveKeywords must exist before the ORB and SIFT blocks that concatenate
// it.
void FeatureDetectionBindings::bindDetectors() {
    m_detectorType.attr("__doc__") = dedent(kDetectorTypeDoc, true);
    // The property is read-only and returns detector.name(). Derived detector classes inherit it,
    // and their __repr__ strings also start with that name.
    m_detectorType.def_property_readonly(
        "name", [](const FeatureDetector& detector) { return detector.name(); }, "Name of the detector.");

    m_adaptiveDetector.attr("__doc__") = dedent(kAdaptiveDoc, true);
    // Built once and reused by ORB and SIFT. Its order, adapt, cell size, minimum, step, is the
    // order of the last four lines in both templates.
    const auto adaptiveKeywords =
        std::make_tuple(keyword(&Adaptive::p_iterativelyAdaptThreshold, kAdaptDoc, "adapt_threshold"),
                        keyword(&Adaptive::p_gridCellSize, kCellSizeDoc, "cell_size"),
                        keyword(&Adaptive::p_minimumThreshold, kMinThresholdDoc, "min_threshold"),
                        keyword(&Adaptive::p_thresholdStep, kThresholdStepDoc));
    defineParameterProperties<ORBFeatureDetector>(m_adaptiveDetector, adaptiveKeywords, ParameterListOf<Adaptive>());

    {
        using D = ORBFeatureDetector;
        // tuple_cat puts ORB's own nine keywords first and the adaptive four last. That is the
        // order the template's thirteen placeholders expect.
        defineDetector<D>(m_orb, kOrbTemplate,
                          std::tuple_cat(std::make_tuple(keyword(&D::p_fastThreshold, kFastThresholdDoc),
                                                         keyword(&D::p_edgeThreshold, kOrbEdgeThresholdDoc),
                                                         keyword(&D::p_firstLevel, kFirstLevelDoc),
                                                         keyword(&D::p_maxFeatures, kMaxFeaturesDoc),
                                                         keyword(&D::p_numLevels, kNumLevelsDoc),
                                                         keyword(&D::p_patchSize, kPatchSizeDoc),
                                                         keyword(&D::p_scaleFactor, kScaleFactorDoc),
                                                         keyword(&D::p_scoreType, kScoreTypeDoc),
                                                         keyword(&D::p_wtaK, kWtaKDoc)),
                                         adaptiveKeywords));
        // {:g} prints the scale factor in general format, so 1.2 shows as 1.2 rather than
        // 1.200000. Example output: <name>(max_features=500, scale_factor=1.2, num_levels=8).
        m_orb.def("__repr__", [](const D& o) {
            return fmt::format("{}(max_features={}, scale_factor={:g}, num_levels={})", o.name(),
                               o.p_maxFeatures.value(), o.p_scaleFactor.value(), o.p_numLevels.value());
        });
    }

    {
        using D = SIFTFeatureDetector;
        // Same layout as ORB: the five SIFT keywords, then the adaptive four.
        defineDetector<D>(m_sift, kSiftTemplate,
                          std::tuple_cat(std::make_tuple(keyword(&D::p_contrastThreshold, kContrastThresholdDoc),
                                                         keyword(&D::p_numFeatures, kMaxFeaturesDoc),
                                                         keyword(&D::p_numOctaveLayers, kNumOctaveLayersDoc),
                                                         keyword(&D::p_edgeThreshold, kSiftEdgeThresholdDoc),
                                                         keyword(&D::p_sigma, kSigmaDoc)),
                                         adaptiveKeywords));
        // Both doubles use {:g}, so an edge threshold of 10.0 prints as 10.
        m_sift.def("__repr__", [](const D& o) {
            return fmt::format("{}(num_features={}, edge_threshold={:g}, sigma={:g})", o.name(),
                               o.p_numFeatures.value(), o.p_edgeThreshold.value(), o.p_sigma.value());
        });
    }

    {
        using D = ShiTomasiFeatureDetector;
        // No adaptive keywords here. p_k is given the Python name free_param, the name its
        // template line uses.
        defineDetector<D>(m_shiTomasi, kShiTomasiTemplate,
                          std::make_tuple(keyword(&D::p_numFeatures, kMaxFeaturesDoc),
                                          keyword(&D::p_blockSize, kBlockSizeDoc),
                                          keyword(&D::p_gradientSize, kGradientSizeDoc),
                                          keyword(&D::p_qualityLevel, kQualityLevelDoc),
                                          keyword(&D::p_minDist, kMinDistDoc), keyword(&D::p_k, kKDoc, "free_param"),
                                          keyword(&D::p_useHarrisDetector, kUseHarrisDoc)));
        // Quality level and minimum distance use {:g}. The feature count is printed as is.
        m_shiTomasi.def("__repr__", [](const D& o) {
            return fmt::format("{}(num_features={}, quality={:g}, min_dist={:g})", o.name(), o.p_numFeatures.value(),
                               o.p_qualityLevel.value(), o.p_minDist.value());
        });
    }

    {
        using D = RIDEFeatureDetector;
        // RIDE's four keywords alone, since its Python base is DetectorType.
        defineDetector<D>(m_ride, kRideTemplate,
                          std::make_tuple(keyword(&D::p_maxFeatures, kMaxFeaturesDoc),
                                          keyword(&D::p_rotationInvariantize, kRotationInvariantizeDoc),
                                          keyword(&D::p_applyDenseNMS, kDenseNmsDoc),
                                          keyword(&D::p_nmsRadius, kNmsRadiusDoc)));
        // The boolean p_rotationInvariantize is printed under the shorter key invariantize.
        m_ride.def("__repr__", [](const D& o) {
            return fmt::format("{}(max_features={}, invariantize={})", o.name(), o.p_maxFeatures.value(),
                               o.p_rotationInvariantize.value());
        });
    }
}

}  // namespace Tervalon::VisionPython
