// Binds platform/vision/features/FeatureSamplers.h and FeatureMatchers.h: NMSSampler, BruteForceMatcher, GridBasedMatcher.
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
using Norm = BruteForceMatcher::Norm;

const char* const kRadiusDoc = "defines the minimum allowable distance between two features.";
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
const char* const kGridNormDoc =
    "selects the norm used for distance computation. The ``DOT_PRODUCT`` norm is not supported for this matcher.";
const char* const kWindowDoc = "radius of the search area.";
const char* const kOrientationDoc = "if True, keypoint orientation is taken into account during matching.";

const char* const kBruteForceTemplate = R"(
				Uses nearest neighbourhood algorithm.

				Parameters:
					norm: {}
					cross_check: {}
					ratio_threshold: {}
					)";

const char* const kGridTemplate = R"(
				Searches for the best match within the radius.

				Parameters:
					norm: {}
					window_size: {}
					check_orientation: {}
					)";

void refuseDotProduct(Norm norm) {
    if (norm == Norm::DOT_PRODUCT) throw py::value_error("GridBasedMatcher does not support 'DotProduct' norm");
}

}  // namespace

void FeatureDetectionBindings::bindSampler() {
    const std::string doc = dedent(fmt::format(kSamplerTemplate, kRadiusDoc), true);
    const NMSSampler d;
    m_nmsSampler.def(py::init([](double radius) {
                         auto sampler = std::make_shared<NMSSampler>();
                         sampler->p_radius = radius;
                         return sampler;
                     }),
                     "radius"_a = d.p_radius.value(), doc.c_str());
    defParameter(m_nmsSampler, "radius", &NMSSampler::p_radius, dedent(kRadiusDoc, true));
    m_nmsSampler.def("__repr__", [](const NMSSampler& s) {
        return fmt::format("{}(radius={:g})", s.name(), s.p_radius.value());
    });
}

void FeatureDetectionBindings::bindMatchers() {
    m_matcher.attr("__doc__") = dedent(kMatcherDoc, true);
    m_matcher.def_property_readonly(
        "name", [](const FeatureMatcher& matcher) { return matcher.name(); }, "Name of the matcher.");

    m_matcherNorm.value("L1", Norm::L1)
        .value("L2", Norm::L2)
        .value("HAMMING", Norm::HAMMING)
        .value("HAMMING2", Norm::HAMMING2)
        .value("DOT_PRODUCT", Norm::DOT_PRODUCT);

    {
        const std::string doc = dedent(fmt::format(kBruteForceTemplate, kNormDoc, kCrossCheckDoc, kRatioDoc), true);
        const BruteForceMatcher d;
        const std::string normDoc = dedent(kNormDoc, true), crossCheckDoc = dedent(kCrossCheckDoc, true),
                          ratioDoc = dedent(kRatioDoc, true);
        m_bruteForceMatcher.def(py::init([](Norm norm, bool crossCheck, double ratio) {
                                    auto matcher = std::make_shared<BruteForceMatcher>();
                                    matcher->p_norm = norm;
                                    matcher->p_crossCheck = crossCheck;
                                    matcher->p_ratioThreshold = ratio;
                                    return matcher;
                                }),
                                "norm"_a = d.p_norm.value(), "cross_check"_a = d.p_crossCheck.value(),
                                "ratio_threshold"_a = d.p_ratioThreshold.value(), doc.c_str());
        defParameter(m_bruteForceMatcher, "norm", &BruteForceMatcher::p_norm, normDoc);
        defParameter(m_bruteForceMatcher, "cross_check", &BruteForceMatcher::p_crossCheck, crossCheckDoc);
        defParameter(m_bruteForceMatcher, "ratio_threshold", &BruteForceMatcher::p_ratioThreshold, ratioDoc);
        m_bruteForceMatcher.def("__repr__", [](const BruteForceMatcher& m) {
            return fmt::format("BruteForceMatcher(cross_check={}, ratio_threshold={:g})", m.p_crossCheck.value(),
                               m.p_ratioThreshold.value());
        });
    }

    {
        const std::string doc = dedent(fmt::format(kGridTemplate, kGridNormDoc, kWindowDoc, kOrientationDoc), true);
        const GridBasedMatcher d;
        const std::string normDoc = dedent(kGridNormDoc, true);
        m_gridBasedMatcher.def(py::init([](Norm norm, int windowSize, bool checkOrientation) {
                                   refuseDotProduct(norm);
                                   auto matcher = std::make_shared<GridBasedMatcher>();
                                   matcher->p_norm = norm;
                                   matcher->p_windowSize = windowSize;
                                   matcher->p_checkOrientation = checkOrientation;
                                   return matcher;
                               }),
                               "norm"_a = d.p_norm.value(), "window_size"_a = d.p_windowSize.value(),
                               "check_orientation"_a = d.p_checkOrientation.value(), doc.c_str());
        m_gridBasedMatcher.def_property(
            "norm", [](const GridBasedMatcher& m) { return m.p_norm.value(); },
            [](GridBasedMatcher& m, Norm norm) {
                refuseDotProduct(norm);
                m.p_norm = norm;
            },
            normDoc.c_str());
        defParameter(m_gridBasedMatcher, "window_size", &GridBasedMatcher::p_windowSize, dedent(kWindowDoc, true));
        defParameter(m_gridBasedMatcher, "check_orientation", &GridBasedMatcher::p_checkOrientation,
                     dedent(kOrientationDoc, true));
        m_gridBasedMatcher.def("__repr__", [](const GridBasedMatcher& m) {
            return fmt::format("{}(window_size={}, check_orientation={})", m.name(), m.p_windowSize.value(),
                               m.p_checkOrientation.value());
        });
    }
}

}  // namespace Tervalon::VisionPython
