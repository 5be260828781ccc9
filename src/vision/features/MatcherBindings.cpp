// Binds platform/vision/features/FeatureSamplers.h and FeatureMatchers.h: NMSSampler, BruteForceMatcher, GridBasedMatcher.
#include "vision/features/FeatureDetectionBindings.h"

#include "platform/bindings/Dedent.h"
#include "vision/module/ParameterKeywords.h"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace Tervalon::VisionPython {

namespace {

using PyBridgeTools::dedent;
using Norm = BruteForceMatcher::Norm;

const char* const kRadiusDoc = "defines the minimum allowable distance between two features.";
// Written with explicit \n and \t escapes rather than a raw string, but laid out like the
// raw-string templates: a leading line break, tab-indented lines, and one {} for the radius
// keyword.
const char* const kSamplerTemplate =
    "\n\t\t\t\tFeatures are first sorted by their response. Then for every feature point it is checked whether there "
    "are\n\t\t\t\tother features within the specified Radius. And if so, these features are removed.\n\n\t\t\t\t"
    "Parameters:\n\t\t\t\t\tradius: {}";

const char* const kMatcherDoc = "Base class for feature matching on 2D images.";
const char* const kNormDoc = "selects the norm used for distance computation.";
const char* const kCrossCheckDoc =
    "if True, instead of searching for the k nearest neighbours, it searches for the nearest neighbour for each "
    "keypoints bidirectionally. A match is kept only if the nearest neighbours of both directions agree.";
const char* const kRatioDoc =
    "Lowe's Ratio heuristic. It filters out ambiguous matches by requiring the best match to be significantly better "
    "than the second best. It is used only with the norm "
    ":attr:`~tervalon.vision.features.MatcherNorm.DOT_PRODUCT`.";
// Pairs with refuseDotProduct: the text states the restriction that check enforces on
// GridBasedMatcher's norm.
const char* const kGridNormDoc =
    "selects the norm used for distance computation. The ``DOT_PRODUCT`` norm is not supported for this matcher.";
const char* const kWindowDoc = "radius of the search area.";
const char* const kOrientationDoc = "if True, keypoint orientation is taken into account during matching.";

// Three placeholders in the order norm, cross check, ratio threshold, matching the
// BruteForceMatcher keyword tuple in bindMatchers.
const char* const kBruteForceTemplate = R"(
				Uses nearest neighbourhood algorithm.

				Parameters:
					norm: {}
					cross_check: {}
					ratio_threshold: {}
					)";

// Three placeholders in the order norm, window size, orientation check, matching the
// GridBasedMatcher keyword tuple.
const char* const kGridTemplate = R"(
				Searches for the best match within the radius.

				Parameters:
					norm: {}
					window_size: {}
					check_orientation: {}
					)";

// Raises ValueError for DOT_PRODUCT and accepts the other four norms. It is handed to
// checkedKeyword as the check on GridBasedMatcher's norm keyword.
void refuseDotProduct(const Norm& norm) {
    if (norm == Norm::DOT_PRODUCT) throw py::value_error("GridBasedMatcher does not support 'DotProduct' norm");
}

}  // namespace

// NMSSampler has no base class object here, so constructor and properties cover its whole
// parameter list. Both read the same one-entry keyword tuple.
void FeatureDetectionBindings::bindSampler() {
    const auto keywords = std::make_tuple(keyword(&NMSSampler::p_radius, kRadiusDoc));
    defineParameterConstructor<NMSSampler>(m_nmsSampler, kSamplerTemplate, keywords, ParameterListOf<NMSSampler>());
    defineParameterProperties<NMSSampler>(m_nmsSampler, keywords, ParameterListOf<NMSSampler>());
    m_nmsSampler.def("__repr__", [](const NMSSampler& s) {
        // {:g} prints the radius in general format, so 5.0 shows as 5 rather than 5.000000.
        return fmt::format("{}(radius={:g})", s.name(), s.p_radius.value());
    });
}

// Fills the Matcher base first, then the norm enum that both concrete matchers take, then each
// matcher's constructor, properties and repr.
void FeatureDetectionBindings::bindMatchers() {
    m_matcher.attr("__doc__") = dedent(kMatcherDoc, true);
    m_matcher.def_property_readonly(
        "name", [](const FeatureMatcher& matcher) { return matcher.name(); }, "Name of the matcher.");

    // These are the Python names of the five norms. kRatioDoc refers to DOT_PRODUCT by its Python
    // path, so renaming the value breaks that reference.
    m_matcherNorm.value("L1", Norm::L1)
        .value("L2", Norm::L2)
        .value("HAMMING", Norm::HAMMING)
        .value("HAMMING2", Norm::HAMMING2)
        .value("DOT_PRODUCT", Norm::DOT_PRODUCT);

    {
        using M = BruteForceMatcher;
        const auto keywords = std::make_tuple(keyword(&M::p_norm, kNormDoc), keyword(&M::p_crossCheck, kCrossCheckDoc),
                                              keyword(&M::p_ratioThreshold, kRatioDoc));
        defineParameterConstructor<M>(m_bruteForceMatcher, kBruteForceTemplate, keywords, ParameterListOf<M>());
        defineParameterProperties<M>(m_bruteForceMatcher, keywords, ParameterListOf<M>());
        m_bruteForceMatcher.def("__repr__", [](const M& m) {
            // Starts with the fixed text BruteForceMatcher rather than name(), which the other
            // reprs use.
            return fmt::format("BruteForceMatcher(cross_check={}, ratio_threshold={:g})", m.p_crossCheck.value(),
                               m.p_ratioThreshold.value());
        });
    }

    {
        using M = GridBasedMatcher;
        // Only the norm keyword carries a check here. The window size and orientation flag are
        // taken as given.
        const auto keywords = std::make_tuple(checkedKeyword(&M::p_norm, kGridNormDoc, refuseDotProduct),
                                              keyword(&M::p_windowSize, kWindowDoc),
                                              keyword(&M::p_checkOrientation, kOrientationDoc));
        defineParameterConstructor<M>(m_gridBasedMatcher, kGridTemplate, keywords, ParameterListOf<M>());
        defineParameterProperties<M>(m_gridBasedMatcher, keywords, ParameterListOf<M>());
        m_gridBasedMatcher.def("__repr__", [](const M& m) {
            return fmt::format("{}(window_size={}, check_orientation={})", m.name(), m.p_windowSize.value(),
                               m.p_checkOrientation.value());
        });
    }
}

}  // namespace Tervalon::VisionPython
