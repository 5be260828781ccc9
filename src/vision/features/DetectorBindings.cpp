// Binds platform/vision/features/FeatureDetectors.h: ORB, SIFT, ShiTomasi, RIDE and their bases.
#include "vision/features/FeatureDetectionBindings.h"

#include "platform/bindings/Dedent.h"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace Tervalon::VisionPython {

namespace {

using PyBridgeTools::dedent;

const char* const kDetectorTypeDoc = "Base class for feature detection on 2D images.";

const char* const kAdaptiveDoc = R"(
				Feature detection which has a functionality of iteratively changing a threshold, to try to fill the image grid with at least one feature per cell.

				Works as follows:
					1. The detection runs with 1000000 features, and the features are sorted by their response.
					2. It is checked which cells of the image grid hold at least one feature; if not all cells are filled, the threshold is lowered.
					3. Steps 1 and 2 repeat until all cells are filled or the threshold reaches its minimum.
					4. The final keypoints are the best ``max_features`` keypoints plus the best keypoint of each cell.
			)";

const char* const kAdaptDoc = "indicates whether the adaptive thresholding should be applied.";
const char* const kCellSizeDoc =
    "the cell size of the image grid. The algorithm tries to fill each cell with at least one feature.";
const char* const kMinThresholdDoc = "the lowest value of the threshold to be tested.";
const char* const kThresholdStepDoc = "the threshold step used to decrease the threshold from iteration to iteration.";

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

const char* const kContrastThresholdDoc =
    "the threshold value to filter out features coming from low-contrast regions. The higher the value, the fewer "
    "features.";
const char* const kNumOctaveLayersDoc = "the number of layers in each octave.";
const char* const kSiftEdgeThresholdDoc =
    "the threshold value to filter out edge-like features. The higher the value, the more features.";
const char* const kSigmaDoc = "sigma of the Gaussian applied to the first image octave.";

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

const char* const kRotationInvariantizeDoc =
    "Whether to invariantize to rotations. If set, the orientation of each feature is computed and its descriptor "
    "rotated accordingly.";
const char* const kDenseNmsDoc =
    "Whether to use dense non maximum suppression (NMS). Unlike standard NMS it works on the dense grid of features "
    "rather than on the sparse set of detected features.";
const char* const kNmsRadiusDoc = "The radius of the dense NMS.";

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

const char* const kRideTemplate = R"(
				Robust Independent Descriptor Extraction (RIDE) is a feature detection method designed for handling challenging scenarios,
				such as variations in illumination and perspective.

				It extracts features reliably in complex scenes.

				Parameters:
					max_features: {}
					rotation_invariantize: {}
					apply_dense_nms: {}
					nms_radius: {})";

}  // namespace

void FeatureDetectionBindings::bindDetectors() {
    m_detectorType.attr("__doc__") = dedent(kDetectorTypeDoc, true);
    m_detectorType.def_property_readonly(
        "name", [](const FeatureDetector& detector) { return detector.name(); }, "Name of the detector.");

    const std::string adapt = dedent(kAdaptDoc, true), cellSize = dedent(kCellSizeDoc, true),
                      minThreshold = dedent(kMinThresholdDoc, true), thresholdStep = dedent(kThresholdStepDoc, true);
    m_adaptiveDetector.attr("__doc__") = dedent(kAdaptiveDoc, true);
    using Adaptive = FeatureDetectorWithAdaptiveThreshold;
    defParameter(m_adaptiveDetector, "iteratively_adapt_threshold", &Adaptive::p_iterativelyAdaptThreshold, adapt);
    defParameter(m_adaptiveDetector, "grid_cell_size", &Adaptive::p_gridCellSize, cellSize);
    defParameter(m_adaptiveDetector, "minimum_threshold", &Adaptive::p_minimumThreshold, minThreshold);
    defParameter(m_adaptiveDetector, "threshold_step", &Adaptive::p_thresholdStep, thresholdStep);

    auto assignAdaptive = [](Adaptive& detector, bool adaptThreshold, int cell, double minimum, double step) {
        detector.p_iterativelyAdaptThreshold = adaptThreshold;
        detector.p_gridCellSize = cell;
        detector.p_minimumThreshold = minimum;
        detector.p_thresholdStep = step;
    };

    {
        const std::string doc = dedent(
            fmt::format(kOrbTemplate, kFastThresholdDoc, kOrbEdgeThresholdDoc, kFirstLevelDoc, kMaxFeaturesDoc,
                        kNumLevelsDoc, kPatchSizeDoc, kScaleFactorDoc, kScoreTypeDoc, kWtaKDoc, kAdaptDoc, kCellSizeDoc,
                        kMinThresholdDoc, kThresholdStepDoc),
            true);
        const ORBFeatureDetector d;
        m_orb.def(py::init([assignAdaptive](int fastThreshold, int edgeThreshold, int firstLevel, int maxFeatures,
                                            int numLevels, int patchSize, double scaleFactor, int scoreType, int wtaK,
                                            bool adaptThreshold, int cell, double minimum, double step) {
                      auto detector = std::make_shared<ORBFeatureDetector>();
                      detector->p_fastThreshold = fastThreshold;
                      detector->p_edgeThreshold = edgeThreshold;
                      detector->p_firstLevel = firstLevel;
                      detector->p_maxFeatures = maxFeatures;
                      detector->p_numLevels = numLevels;
                      detector->p_patchSize = patchSize;
                      detector->p_scaleFactor = scaleFactor;
                      detector->p_scoreType = scoreType;
                      detector->p_wtaK = wtaK;
                      assignAdaptive(*detector, adaptThreshold, cell, minimum, step);
                      return detector;
                  }),
                  "fast_threshold"_a = d.p_fastThreshold.value(), "edge_threshold"_a = d.p_edgeThreshold.value(),
                  "first_level"_a = d.p_firstLevel.value(), "max_features"_a = d.p_maxFeatures.value(),
                  "num_levels"_a = d.p_numLevels.value(), "patch_size"_a = d.p_patchSize.value(),
                  "scale_factor"_a = d.p_scaleFactor.value(), "score_type"_a = d.p_scoreType.value(),
                  "wta_k"_a = d.p_wtaK.value(), "adapt_threshold"_a = d.p_iterativelyAdaptThreshold.value(),
                  "cell_size"_a = d.p_gridCellSize.value(), "min_threshold"_a = d.p_minimumThreshold.value(),
                  "threshold_step"_a = d.p_thresholdStep.value(), doc.c_str());
        using D = ORBFeatureDetector;
        defParameter(m_orb, "fast_threshold", &D::p_fastThreshold, dedent(kFastThresholdDoc, true));
        defParameter(m_orb, "edge_threshold", &D::p_edgeThreshold, dedent(kOrbEdgeThresholdDoc, true));
        defParameter(m_orb, "first_level", &D::p_firstLevel, dedent(kFirstLevelDoc, true));
        defParameter(m_orb, "max_features", &D::p_maxFeatures, dedent(kMaxFeaturesDoc, true));
        defParameter(m_orb, "num_levels", &D::p_numLevels, dedent(kNumLevelsDoc, true));
        defParameter(m_orb, "patch_size", &D::p_patchSize, dedent(kPatchSizeDoc, true));
        defParameter(m_orb, "scale_factor", &D::p_scaleFactor, dedent(kScaleFactorDoc, true));
        defParameter(m_orb, "score_type", &D::p_scoreType, dedent(kScoreTypeDoc, true));
        defParameter(m_orb, "wta_k", &D::p_wtaK, dedent(kWtaKDoc, true));
        m_orb.def("__repr__", [](const D& o) {
            return fmt::format("{}(max_features={}, scale_factor={:g}, num_levels={})", o.name(),
                               o.p_maxFeatures.value(), o.p_scaleFactor.value(), o.p_numLevels.value());
        });
    }

    {
        const std::string doc = dedent(fmt::format(kSiftTemplate, kContrastThresholdDoc, kMaxFeaturesDoc,
                                                   kNumOctaveLayersDoc, kSiftEdgeThresholdDoc, kSigmaDoc, kAdaptDoc,
                                                   kCellSizeDoc, kMinThresholdDoc, kThresholdStepDoc),
                                       true);
        const SIFTFeatureDetector d;
        m_sift.def(py::init([assignAdaptive](double contrastThreshold, int numFeatures, int numOctaveLayers,
                                             double edgeThreshold, double sigma, bool adaptThreshold, int cell,
                                             double minimum, double step) {
                       auto detector = std::make_shared<SIFTFeatureDetector>();
                       detector->p_contrastThreshold = contrastThreshold;
                       detector->p_numFeatures = numFeatures;
                       detector->p_numOctaveLayers = numOctaveLayers;
                       detector->p_edgeThreshold = edgeThreshold;
                       detector->p_sigma = sigma;
                       assignAdaptive(*detector, adaptThreshold, cell, minimum, step);
                       return detector;
                   }),
                   "contrast_threshold"_a = d.p_contrastThreshold.value(), "num_features"_a = d.p_numFeatures.value(),
                   "num_octave_layers"_a = d.p_numOctaveLayers.value(),
                   "edge_threshold"_a = d.p_edgeThreshold.value(), "sigma"_a = d.p_sigma.value(),
                   "adapt_threshold"_a = d.p_iterativelyAdaptThreshold.value(),
                   "cell_size"_a = d.p_gridCellSize.value(), "min_threshold"_a = d.p_minimumThreshold.value(),
                   "threshold_step"_a = d.p_thresholdStep.value(), doc.c_str());
        using D = SIFTFeatureDetector;
        defParameter(m_sift, "contrast_threshold", &D::p_contrastThreshold, dedent(kContrastThresholdDoc, true));
        defParameter(m_sift, "num_features", &D::p_numFeatures, dedent(kMaxFeaturesDoc, true));
        defParameter(m_sift, "num_octave_layers", &D::p_numOctaveLayers, dedent(kNumOctaveLayersDoc, true));
        defParameter(m_sift, "edge_threshold", &D::p_edgeThreshold, dedent(kSiftEdgeThresholdDoc, true));
        defParameter(m_sift, "sigma", &D::p_sigma, dedent(kSigmaDoc, true));
        m_sift.def("__repr__", [](const D& o) {
            return fmt::format("{}(num_features={}, edge_threshold={:g}, sigma={:g})", o.name(),
                               o.p_numFeatures.value(), o.p_edgeThreshold.value(), o.p_sigma.value());
        });
    }

    {
        const std::string doc = dedent(fmt::format(kShiTomasiTemplate, kMaxFeaturesDoc, kBlockSizeDoc,
                                                   kGradientSizeDoc, kQualityLevelDoc, kMinDistDoc, kKDoc,
                                                   kUseHarrisDoc),
                                       true);
        const ShiTomasiFeatureDetector d;
        m_shiTomasi.def(py::init([](int numFeatures, int blockSize, int gradientSize, double qualityLevel,
                                    double minDist, double k, bool useHarris) {
                            auto detector = std::make_shared<ShiTomasiFeatureDetector>();
                            detector->p_numFeatures = numFeatures;
                            detector->p_blockSize = blockSize;
                            detector->p_gradientSize = gradientSize;
                            detector->p_qualityLevel = qualityLevel;
                            detector->p_minDist = minDist;
                            detector->p_k = k;
                            detector->p_useHarrisDetector = useHarris;
                            return detector;
                        }),
                        "num_features"_a = d.p_numFeatures.value(), "block_size"_a = d.p_blockSize.value(),
                        "gradient_size"_a = d.p_gradientSize.value(), "quality_level"_a = d.p_qualityLevel.value(),
                        "min_dist"_a = d.p_minDist.value(), "free_param"_a = d.p_k.value(),
                        "use_harris_detector"_a = d.p_useHarrisDetector.value(), doc.c_str());
        using D = ShiTomasiFeatureDetector;
        defParameter(m_shiTomasi, "num_features", &D::p_numFeatures, dedent(kMaxFeaturesDoc, true));
        defParameter(m_shiTomasi, "block_size", &D::p_blockSize, dedent(kBlockSizeDoc, true));
        defParameter(m_shiTomasi, "gradient_size", &D::p_gradientSize, dedent(kGradientSizeDoc, true));
        defParameter(m_shiTomasi, "quality_level", &D::p_qualityLevel, dedent(kQualityLevelDoc, true));
        defParameter(m_shiTomasi, "min_dist", &D::p_minDist, dedent(kMinDistDoc, true));
        defParameter(m_shiTomasi, "k", &D::p_k, dedent(kKDoc, true));
        defParameter(m_shiTomasi, "use_harris_detector", &D::p_useHarrisDetector, dedent(kUseHarrisDoc, true));
        m_shiTomasi.def("__repr__", [](const D& o) {
            return fmt::format("{}(num_features={}, quality={:g}, min_dist={:g})", o.name(), o.p_numFeatures.value(),
                               o.p_qualityLevel.value(), o.p_minDist.value());
        });
    }

    {
        const std::string doc = dedent(
            fmt::format(kRideTemplate, kMaxFeaturesDoc, kRotationInvariantizeDoc, kDenseNmsDoc, kNmsRadiusDoc), true);
        const RIDEFeatureDetector d;
        m_ride.def(py::init([](int maxFeatures, bool rotationInvariantize, bool applyDenseNms, int nmsRadius) {
                       auto detector = std::make_shared<RIDEFeatureDetector>();
                       detector->p_maxFeatures = maxFeatures;
                       detector->p_rotationInvariantize = rotationInvariantize;
                       detector->p_applyDenseNMS = applyDenseNms;
                       detector->p_nmsRadius = nmsRadius;
                       return detector;
                   }),
                   "max_features"_a = d.p_maxFeatures.value(),
                   "rotation_invariantize"_a = d.p_rotationInvariantize.value(),
                   "apply_dense_nms"_a = d.p_applyDenseNMS.value(), "nms_radius"_a = d.p_nmsRadius.value(),
                   doc.c_str());
        using D = RIDEFeatureDetector;
        defParameter(m_ride, "max_features", &D::p_maxFeatures, dedent(kMaxFeaturesDoc, true));
        defParameter(m_ride, "rotation_invariantize", &D::p_rotationInvariantize,
                     dedent(kRotationInvariantizeDoc, true));
        defParameter(m_ride, "apply_dense_nms", &D::p_applyDenseNMS, dedent(kDenseNmsDoc, true));
        defParameter(m_ride, "nms_radius", &D::p_nmsRadius, dedent(kNmsRadiusDoc, true));
        m_ride.def("__repr__", [](const D& o) {
            return fmt::format("{}(max_features={}, invariantize={})", o.name(), o.p_maxFeatures.value(),
                               o.p_rotationInvariantize.value());
        });
    }
}

}  // namespace Tervalon::VisionPython
