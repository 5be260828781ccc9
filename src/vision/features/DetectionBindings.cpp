// Binds platform/vision/features/FeatureDetectionAlgorithm.h and Keypoint.h: Detection, Keypoint, FeatureMatch.
#include "vision/features/FeatureDetectionBindings.h"
#include "platform/data/LibraryFailure.h"

#include "base/InputWarnings.h"
#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/core/Log.h"
#include "platform/core/Properties.h"
#include "platform/core/PropertiesIO.h"
#include "platform/data/DataList.h"
#include "platform/data/SharedImageSet.h"
#include "vision/marker_configuration/MatrixPair.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"
#include "vision/module/ConfigurationLog.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace Tervalon::VisionPython {

/// Keypoint lists made in Python already: extract_keypoints' result, shown in signatures as
/// the nested list it is.
struct KeypointLists {
    // Owns one reference to the outer list; the caster below hands that reference on to Python.
    py::list lists;
};

}  // namespace Tervalon::VisionPython

namespace pybind11::detail {
template <>
struct type_caster<Tervalon::VisionPython::KeypointLists> {
    // The declared name only shapes signatures and docstrings: List[List[Keypoint]], built from
    // Keypoint's own caster name.
    PYBIND11_TYPE_CASTER(Tervalon::VisionPython::KeypointLists,
                         _("List[List[") + make_caster<Tervalon::Keypoint>::name + _("]]"));
    // Loading always fails, so the type can be returned from a binding but is never accepted as an
    // argument.
    bool load(handle, bool) { return false; }
    static handle cast(Tervalon::VisionPython::KeypointLists source, return_value_policy, handle) {
        // release() gives up ownership without dropping the reference, so Python receives the
        // list's reference and the emptied source drops nothing when it is destroyed.
        return source.lists.release();
    }
};
}  // namespace pybind11::detail

namespace Tervalon::VisionPython {

namespace {

using BaseBindings::withInputWarnings;
using PyBridgeTools::AlgorithmExecutionError;
using PyBridgeTools::dedent;

const char* const kKeypointDoc = "Keypoint used for feature detection.";
const char* const kFeatureMatchDoc = "Correspondence between two images.";

const char* const kDetectionInitDoc = R"(
	Runs feature detection and matching on the input images.

	Parameters:
		detector_type: the keypoint detector, one of :class:`~tervalon.vision.features.ORB`,
			:class:`~tervalon.vision.features.SIFT`, :class:`~tervalon.vision.features.ShiTomasi` or
			:class:`~tervalon.vision.features.RIDE`.
		sampler: an optional :class:`~tervalon.vision.features.NMSSampler` that thins out the keypoints of each image.
		matcher: the keypoint matcher, a :class:`~tervalon.vision.features.BruteForceMatcher` or a
			:class:`~tervalon.vision.features.GridBasedMatcher`, whose norm suits the descriptors of the detector
			(``HAMMING`` for ORB and ShiTomasi, ``L1``, ``L2`` or ``DOT_PRODUCT`` for SIFT).
		pruner: an optional :class:`~tervalon.vision.features.MatchPruner` that removes wrong matches.

	Example:

	>>> images = tervalon.io.load("sequence.tvl")[0]  # doctest: +SKIP
	>>> detection = features.Detection(images, detector_type=features.SIFT(num_features=3000),
	...                                sampler=features.NMSSampler(radius=5),
	...                                matcher=features.BruteForceMatcher(norm=features.MatcherNorm.L2),
	...                                pruner=features.AutomaticMatchPruner(inlier_threshold=9.99))  # doctest: +SKIP
	>>> keypoints = detection.extract_keypoints()  # doctest: +SKIP
	>>> for src, dst in [(1, 5), (5, 11), (11, 16)]:  # doctest: +SKIP
	...     matches = detection.detect_matches(src, dst)
	...     drawn = cv2.drawMatches(images[src].numpy(), [cv2.KeyPoint(*k.location, 1) for k in keypoints[src]],
	...                             images[dst].numpy(), [cv2.KeyPoint(*k.location, 1) for k in keypoints[dst]],
	...                             [cv2.DMatch(m.sourceIndex, m.targetIndex, m.score) for m in matches], None)
	...     cv2.imwrite(f"matches_{src}_{dst}.png", drawn)
	)";

const char* const kExtractDoc = R"(
	Finds the keypoints across all images, and sample them, using the provided detector and sampler.

	Returns:
		the detected keypoints, one list per image.
	)";

const char* const kDetectMatchesDoc = R"(
	Matches detected keypoints between two images, and then prunes the result, using the provided matcher and pruner.

	Parameters:
		src: index of the source image.
		dst: index of the destination image.

	Returns:
		a list of good matches.
	)";

// Tolerance that keypointText uses to treat angle as -1 and response as 0.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Builds the str() form and leaves out fields at their plain values. Location (3, 4) with scale 1,
// angle -1 and response 0 gives "Keypoint: [(3, 4)]"; scale 2, angle 90 and response 0.5 give
// "Keypoint: [(3, 4), s:2, a:90, r:0.5]".
std::string keypointText(const Keypoint& k) {
    std::string text = fmt::format("Keypoint: [({:g}, {:g})", k.location.x(), k.location.y());
    if (k.scale != 1) text += fmt::format(", s:{}", k.scale);
    // An angle of -1 means no orientation, per the angle attribute's doc, and is not printed.
    if (std::fabs(k.angle + 1.0) > kEpsilon) text += fmt::format(", a:{:g}", k.angle);
    if (std::fabs(k.response) > kEpsilon) text += fmt::format(", r:{:g}", k.response);
    return text + "]";
}

/// The algorithm borrows its image set; the Python object holds this subclass, which keeps
/// the set alive for as long as the algorithm lives.
class DetectionKeepingImages : public FeatureDetectionAlgorithm {
public:
    // The base class is built first and receives images.get() while the parameter still holds the
    // pointer; only afterwards is the pointer moved into m_keptImages.
    explicit DetectionKeepingImages(std::shared_ptr<SharedImageSet> images)
        : FeatureDetectionAlgorithm(images.get()), m_keptImages(std::move(images)) {}

private:
    std::shared_ptr<SharedImageSet> m_keptImages;
};

// Returns the named configuration block by reference, or throws AlgorithmExecutionError when
// subProperties yields null.
Properties& requireBlock(Properties& configuration, const std::string& name) {
    Properties* block = configuration.subProperties(name, false);
    if (!block)
        throw AlgorithmExecutionError(fmt::format("The feature detection has no configuration block \"{}\"", name));
    return *block;
}

// Backs the Detection constructor. It checks the inputs and names the chosen components on the
// algorithm. Each component then writes its parameters into its block, and the algorithm is
// configured from the result and returned with its image set kept alive.
std::unique_ptr<FeatureDetectionAlgorithm> makeDetection(const std::shared_ptr<SharedImageSet>& images,
                                                         const std::shared_ptr<FeatureDetector>& detector,
                                                         const std::shared_ptr<NMSSampler>& sampler,
                                                         const std::shared_ptr<FeatureMatcher>& matcher,
                                                         const std::shared_ptr<FeatureMatchPruner>& pruner) {
    requireCompatible<FeatureDetectionAlgorithm>(DataList{images.get()});
    // A Python None arrives here as an empty shared_ptr; sampler and pruner may be empty, but
    // detector and matcher may not.
    if (!detector) throw py::value_error("detector_type must be a feature detector, not None");
    if (!matcher) throw py::value_error("matcher must be a feature matcher, not None");

    auto algorithm = std::make_unique<DetectionKeepingImages>(images);
    algorithm->p_detectorName = detector->name();
    algorithm->p_samplerName = sampler ? sampler->name() : IdentitySampler().name();
    algorithm->p_matcherName = matcher->name();
    // Stands in for a missing pruner below: its name is recorded, and its configuration is written
    // unless that name is "None".
    const auto identityPruner = std::make_shared<IdentityMatchPruner>();
    const std::shared_ptr<FeatureMatchPruner> usedPruner = pruner ? pruner : identityPruner;
    algorithm->p_prunerName = usedPruner->name();
    // Set while configuring. If a step below throws, the unique_ptr destroys the algorithm with
    // the flag still set.
    algorithm->p_configuring = true;

    Properties configuration;
    // The algorithm writes its current configuration, which must hold a block for each named
    // component; requireBlock turns a missing block into an error.
    algorithm->configuration(&configuration);
    detector->configuration(&requireBlock(configuration, detector->name() + " Detector Parameters"));
    if (sampler) sampler->configuration(&requireBlock(configuration, "Sampler Parameters"));
    matcher->configuration(&requireBlock(configuration, "Matcher Parameters"));
    if (usedPruner->name() != "None") usedPruner->configuration(&requireBlock(configuration, "Pruner Parameters"));
    // configure reads the whole set back, including any block a component filled; the block of a
    // skipped sampler or "None" pruner stays as the algorithm wrote it.
    algorithm->configure(&configuration);

    // The dump is built only when the global log level is at least 1, and logged only when the
    // level is exactly 1 and level 1 is accepted.
    if (Log::g_globalLevel >= 1) {
        Properties dump;
        algorithm->configuration(&dump);
        const std::string text = PropertiesIO::saveToString(dump, 1, "");
        if (Log::g_globalLevel <= 1 && Log::isAccepted(1, ""))
            Log::log(1, "", "Feature detection configuration:\n" + text, "", -1);
    }
    algorithm->p_configuring = false;
    return algorithm;
}

/// Runs matching or pruning, which happen outside compute(): OpenCV's exceptions become our
/// execution error; argument and index errors keep their types.
template <class F>
auto runLibraryStep(const char* step, F&& f) {
    try {
        return f();
    } catch (const cv::Exception& e) {
        // libraryFailure(e) supplies the detail after the step name, as in "Feature pruning
        // failed: ...".
        throw AlgorithmExecutionError(fmt::format("Feature {} failed: {}", step, libraryFailure(e)));
    }
}

// Keypoints must already exist for every image. With 4 images and no extract_keypoints call,
// detectedFeatures() has size 0, not 4, and the call fails. With no images, count is 0, this check
// passes, and the range check rejects every index and reports the range [0, -1].
std::vector<FeatureMatch> detectMatches(FeatureDetectionAlgorithm& algorithm, int src, int dst) {
    const auto& keypoints = algorithm.detectedFeatures();
    SharedImageSet* images = algorithm.images();
    const int count = images ? images->size() : 0;
    if (int(keypoints.size()) != count)
        throw AlgorithmExecutionError(
            "keypoints are not extracted yet. Please run 'extract_keypoints' before detecting matches.");
    // With 4 images, (2, 4) raises IndexError naming the range [0, 3]; src may equal dst.
    if (src < 0 || dst < 0 || src >= count || dst >= count)
        throw py::index_error(fmt::format("specified index values ({}, {}) are incorrect, possible ranges [0, {}]", src,
                                          dst, count - 1));
    FeatureMatcher* matcher = algorithm.matcher();
    if (!matcher) throw AlgorithmExecutionError("The feature detection has no matcher");
    // References into the algorithm's stored keypoints, which the matcher and pruner both read.
    const std::vector<Keypoint>& source = keypoints[size_t(src)];
    const std::vector<Keypoint>& target = keypoints[size_t(dst)];
    std::vector<FeatureMatch> matches = runLibraryStep("matching", [&] { return matcher->match(source, target); });
    logAtLevel(2, fmt::format("Matched {} features between image {} and {}", matches.size(), src, dst));

    FeatureMatchPruner* pruner = algorithm.pruner();
    // Without a pruner, or with one named "None", the raw matcher output is returned.
    if (pruner && pruner->name() != "None") {
        const ImageDescriptor sourceImage = images->get(src)->descriptor();
        const ImageDescriptor targetImage = images->get(dst)->descriptor();
        const Eigen::Vector2i sourceSize(sourceImage.width, sourceImage.height);
        const Eigen::Vector2i targetSize(targetImage.width, targetImage.height);
        matches = runLibraryStep("pruning",
                                 [&] { return pruner->prune(source, target, matches, sourceSize, targetSize); });
        logAtLevel(2, fmt::format("{} matches after pruning", matches.size()));
    }
    return matches;
}

/// Python copies of one image's keypoints. The type is looked up once, not once per
/// keypoint (the lookup took as long as the copy), and the descriptor stays behind: Python
/// cannot see it, and matching reads the detection's own keypoints.
py::list keypointList(const std::vector<Keypoint>& keypoints) {
    // The true argument makes pybind11 throw when Keypoint is not registered yet; the static keeps
    // the result for every later call.
    static const py::detail::type_info* type = py::detail::get_type_info(typeid(Keypoint), true);
    // Copy hook given to pybind11 in place of the copy constructor: only location, scale, angle
    // and response are carried over, and the rest of the new Keypoint is default-built.
    const auto copy = [](const void* source) -> void* {
        const Keypoint& original = *static_cast<const Keypoint*>(source);
        auto* seen = new Keypoint;
        seen->location = original.location;
        seen->scale = original.scale;
        seen->angle = original.angle;
        seen->response = original.response;
        return seen;
    };
    // Preallocated at full length. PyList_SET_ITEM then steals each item's reference into its
    // slot, so no decref follows.
    py::list list(keypoints.size());
    for (size_t k = 0; k < keypoints.size(); ++k) {
        py::handle item = py::detail::type_caster_generic::cast(&keypoints[k], py::return_value_policy::copy,
                                                                py::handle(), type, copy, nullptr);
        if (!item) throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), py::ssize_t(k), item.ptr());
    }
    return list;
}

/// Runs the detection and returns the keypoints as Python lists. Each image's list is made
/// while the other images are still searched, on this thread (it holds the interpreter
/// lock), instead of all of them after the run.
KeypointLists extractKeypoints(FeatureDetectionAlgorithm& algorithm) {
    SharedImageSet* images = algorithm.images();
    py::list lists(images ? size_t(images->size()) : 0);
    size_t handed = 0;
    std::optional<py::error_already_set> conversionError;
    // Called with an image index and its keypoints during the run. Indices outside the list are
    // dropped, and after the first failure further calls do nothing. The Python error is kept
    // rather than thrown through the running algorithm, and is raised once runAlgorithm returns.
    algorithm.setFeaturesHandler([&](int image, const std::vector<Keypoint>& keypoints) {
        if (conversionError || image < 0 || size_t(image) >= lists.size()) return;
        try {
            lists[size_t(image)] = keypointList(keypoints);
            ++handed;
        } catch (py::error_already_set& e) {
            conversionError.emplace(std::move(e));
        }
    });
    // Clears the handler on every exit path, exceptions included, because the handler refers to
    // this function's locals by reference.
    struct Unset {
        FeatureDetectionAlgorithm& algorithm;
        ~Unset() { algorithm.setFeaturesHandler(nullptr); }
    } unset{algorithm};
    runAlgorithm(algorithm);
    if (conversionError) throw std::move(*conversionError);
    const std::vector<std::vector<Keypoint>>& found = algorithm.detectedFeatures();
    // With 3 images, handler calls for 0, 1 and 2 make handed 3; if detectedFeatures() also holds
    // 3 lists, the lists built during the run are returned.
    if (handed == lists.size() && found.size() == lists.size()) return {std::move(lists)};
    // A run that handed nothing on (one the test facility stood in for): what it left.
    py::list left(found.size());
    // The length comes from detectedFeatures(), not from the image count.
    for (size_t i = 0; i < found.size(); ++i) left[i] = keypointList(found[i]);
    return {std::move(left)};
}

}  // namespace

// Fills the Keypoint, FeatureMatch and Detection classes held in m_keypoint, m_featureMatch and
// m_detection. Keypoint must be registered before keypointList first runs, since its type lookup
// throws otherwise.
void FeatureDetectionBindings::bindDetection() {
    m_keypoint.attr("__doc__") = dedent(kKeypointDoc, true);
    // location is read as a read-only copy and changed only by assigning a whole 2-vector; scale,
    // angle and response are plain read-write fields.
    m_keypoint.def_property(
        "location", [](const Keypoint& k) { return ReadOnlyCopy<Eigen::Vector2d>{k.location}; },
        [](Keypoint& k, const Eigen::Vector2d& location) { k.location = location; },
        dedent("Location in pixel coordinates.", true).c_str());
    m_keypoint.def_readwrite("scale", &Keypoint::scale, dedent("Detection scale.", true).c_str());
    m_keypoint.def_readwrite("angle", &Keypoint::angle,
                             dedent("Computed orientation of the keypoint (-1 if not applicable).", true).c_str());
    m_keypoint.def_readwrite("response", &Keypoint::response,
                             dedent("The response by which the most strong keypoints have been selected. Can be used "
                                    "for the further sorting or subsampling.",
                                    true)
                                 .c_str());
    m_keypoint.def("__str__", &keypointText);
    // repr shows only the location, as in Keypoint(location=(3,4)), while str adds any scale,
    // angle and response that differ from their plain values.
    m_keypoint.def("__repr__", [](const Keypoint& k) {
        return fmt::format("Keypoint(location=({:g},{:g}))", k.location.x(), k.location.y());
    });

    m_featureMatch.attr("__doc__") = dedent(kFeatureMatchDoc, true);
    m_featureMatch.def_readwrite("sourceIndex", &FeatureMatch::sourceIndex);
    m_featureMatch.def_readwrite("targetIndex", &FeatureMatch::targetIndex);
    m_featureMatch.def_readwrite("score", &FeatureMatch::score);
    // A match from keypoint 2 in the source to keypoint 7 in the target prints FeatureMatch(src=2,
    // trg=7); the score is not shown.
    m_featureMatch.def("__repr__", [](const FeatureMatch& m) {
        return fmt::format("FeatureMatch(src={}, trg={})", m.sourceIndex, m.targetIndex);
    });

    // The two default components are made once here; every Detection built without them
    // reads these same objects.
    const py::object defaultDetector = py::cast(std::shared_ptr<FeatureDetector>(std::make_shared<ORBFeatureDetector>()));
    const py::object defaultMatcher = py::cast(std::shared_ptr<FeatureMatcher>(std::make_shared<BruteForceMatcher>()));
    // sampler and pruner default to None; makeDetection then records the identity sampler's name
    // and uses the identity pruner.
    m_detection.def(py::init(&makeDetection), "images"_a, "detector_type"_a = defaultDetector,
                    "sampler"_a = py::none(), "matcher"_a = defaultMatcher, "pruner"_a = py::none(),
                    dedent(kDetectionInitDoc, true).c_str());
    // A part of the pipeline that names no component is looked up, and warned of, in these calls.
    m_detection.def(
        "extract_keypoints",
        [](FeatureDetectionAlgorithm& self) { return withInputWarnings([&] { return extractKeypoints(self); }); },
        dedent(kExtractDoc, true).c_str());
    m_detection.def(
        "detect_matches",
        [](FeatureDetectionAlgorithm& self, int src, int dst) {
            return withInputWarnings([&] { return detectMatches(self, src, dst); });
        },
        "src"_a, "dst"_a, dedent(kDetectMatchesDoc, true).c_str());
}

}  // namespace Tervalon::VisionPython
